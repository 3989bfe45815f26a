/*
 * Replaces real files in a temporary directory through file_replacement and looks at what is left
 * under each name. A replacement goes through three steps: begin or begin_beside opens a temporary
 * file, the caller writes to fd(), and commit gives it its mode and puts it at the target's name.
 * If the commit fails or never comes, the old name must be untouched and the temporary file gone.
 * The parameterized tests run once for each way of naming the temporary file, and two plain tests
 * cover what is special to one of them.
 */
#include "replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "temp_directory.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, which differs from the contents the tests
// expect.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in the directory: a replacement that ended, whichever way,
// leaves nothing of its own there.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted for comparison with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Restores the umask a test set.
struct umask_scope {
  // umask(2) sets the new mask and returns the one before it. The mask belongs to the whole
  // process, so leaving it changed would affect later tests.
  explicit umask_scope(mode_t mask) : old(::umask(mask)) {}
  ~umask_scope() { (void)::umask(old); }
  umask_scope(const umask_scope&) = delete;
  umask_scope& operator=(const umask_scope&) = delete;
  umask_scope(umask_scope&&) = delete;
  umask_scope& operator=(umask_scope&&) = delete;
  mode_t old;
};

// Both ways of naming the temporary file, through one commit.
struct begin_case {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool beside;
};

class replace_file_test : public ::testing::TestWithParam<begin_case> {
 protected:
  // Picks the naming under test. The fixed name lies in the target's own directory, as rename(2)
  // can't move a file to another file system.
  int begin(file_replacement& replacement, const std::string& path, int flags = 0) {
    return GetParam().beside ? replacement.begin_beside(path, flags)
                             : replacement.begin(path, dir.file(".target.new"), flags);
  }
  ostrel_support::temp_directory dir{"replace-file"};
};

TEST_P(replace_file_test, puts_the_new_content_in_place_with_its_mode_whatever_the_umask) {
  // The old file has mode 0600 and the umask below would allow no more than that for a new one, so
  // the 0644 found at the end can only come from commit.
  const std::string path = dir.write("target", "old\n", 0600);
  const umask_scope mask(077);
  file_replacement replacement;
  ASSERT_EQ(begin(replacement, path), 0);
  ASSERT_EQ(write_all(replacement.fd(), "new\n"), 0);
  // Until the commit the name still holds the old file.
  EXPECT_EQ(read_file(path), "old\n");
  ASSERT_EQ(replacement.commit(0644, replace_rule::replace, directory_sync::sync), 0);
  EXPECT_EQ(read_file(path), "new\n");
  struct stat status = {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(status.st_mode & 07777, 0644U);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  // A commit that isn't asked to keep the file open leaves no descriptor behind.
  EXPECT_EQ(replacement.fd(), -1);
}

// The link itself is what the name holds, so the link gives way and the file it pointed to keeps
// its content.
TEST_P(replace_file_test, replaces_a_symbolic_link_instead_of_writing_through_it) {
  const std::string aimed_at = dir.write("aimed-at", "kept\n");
  const std::string path = dir.file("target");
  ASSERT_EQ(::symlink(aimed_at.c_str(), path.c_str()), 0);
  file_replacement replacement;
  ASSERT_EQ(begin(replacement, path), 0);
  ASSERT_EQ(write_all(replacement.fd(), "new\n"), 0);
  ASSERT_EQ(replacement.commit(0640, replace_rule::replace, directory_sync::skip), 0);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(read_file(aimed_at), "kept\n");
}

TEST_P(replace_file_test, no_replace_leaves_an_existing_file_and_no_temporary_one) {
  const std::string path = dir.write("target", "old\n");
  file_replacement replacement;
  ASSERT_EQ(begin(replacement, path), 0);
  ASSERT_EQ(write_all(replacement.fd(), "new\n"), 0);
  EXPECT_EQ(replacement.commit(0640, replace_rule::no_replace, directory_sync::sync), EEXIST);
  EXPECT_EQ(read_file(path), "old\n");
  // The replacement object is still alive here, so the refused commit itself has removed the
  // temporary file, not the destructor.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST_P(replace_file_test, a_failed_or_abandoned_replacement_leaves_the_name_as_it_was) {
  // rename(2) can't put a file over a directory.
  const std::string directory = dir.file("target");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  {
    file_replacement replacement;
    // Beginning succeeds even though the target is a directory; the obstacle shows only at the
    // commit.
    ASSERT_EQ(begin(replacement, directory), 0);
    EXPECT_EQ(replacement.commit(0640, replace_rule::replace, directory_sync::skip), EISDIR);
    EXPECT_EQ(replacement.fd(), -1);
  }
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

  const std::string path = dir.write("file", "old\n");
  {
    file_replacement replacement;
    ASSERT_EQ(begin(replacement, path), 0);
    // The block ends without a commit, which leaves the half-written temporary file to the
    // destructor.
    ASSERT_EQ(write_all(replacement.fd(), "half"), 0);
  }
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_EQ((names_in(dir.path())), (std::vector<std::string>{"file", "target"}));
}

TEST_P(replace_file_test, keep_gives_the_new_file_open_with_the_flags_asked_for) {
  const std::string path = dir.write("target", "old\n");
  file_replacement replacement;
  ASSERT_EQ(begin(replacement, path, O_APPEND), 0);
  ASSERT_EQ(write_all(replacement.fd(), "first\n"), 0);
  // Receives the descriptor from commit, which would otherwise leave nothing open.
  unique_fd kept;
  ASSERT_EQ(replacement.commit(0640, replace_rule::replace, directory_sync::sync, &kept), 0);
  ASSERT_TRUE(kept.valid());
  struct stat at_name = {};
  ASSERT_EQ(::stat(path.c_str(), &at_name), 0);
  // The kept descriptor must be the very file now found at the name, not the one it replaced.
  EXPECT_TRUE(refers_to(kept.get(), at_name));
  EXPECT_NE(::fcntl(kept.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Moves to the start on purpose: with O_APPEND in force the next write still goes to the end. If
  // the flag were lost, "second" would overwrite "first".
  ASSERT_EQ(::lseek(kept.get(), 0, SEEK_SET), 0);
  ASSERT_EQ(write_all(kept.get(), "second\n"), 0);
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

INSTANTIATE_TEST_SUITE_P(both_temporary_names, replace_file_test,
                         ::testing::Values(begin_case{"fixed_temporary_name", false},
                                           begin_case{"temporary_name_of_its_own", true}),
                         [](const ::testing::TestParamInfo<begin_case>& info) { return info.param.name; });

TEST(replace_file_begin, a_file_left_at_the_fixed_temporary_name_is_no_obstacle) {
  const ostrel_support::temp_directory dir("replace-file");
  const std::string path = dir.file("target");
  // Stands where the replacement wants its temporary file, as after a run that ended before its
  // commit.
  const std::string left = dir.write(".target.new", "left by a crash\n");
  file_replacement replacement;
  ASSERT_EQ(replacement.begin(path, left), 0);
  ASSERT_EQ(write_all(replacement.fd(), "new\n"), 0);
  // no_replace concerns the target alone, which doesn't exist yet; the leftover at the temporary
  // name doesn't count as an existing file.
  ASSERT_EQ(replacement.commit(0640, replace_rule::no_replace, directory_sync::sync), 0);
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_FALSE(fs::exists(left));
}

TEST(replace_file_begin, refuses_a_path_that_names_no_file) {
  const ostrel_support::temp_directory dir("replace-file");
  // None of these ends in a part that could name a file: the path is empty, ends in a slash, or
  // ends in "." or "..". Each must be refused before anything is created, so the directory is
  // still empty afterwards.
  for (const std::string& path : {std::string(), dir.path() + "/", dir.path() + "/.", dir.path() + "/.."}) {
    file_replacement replacement;
    EXPECT_EQ(replacement.begin_beside(path), EINVAL) << path;
    EXPECT_EQ(replacement.fd(), -1) << path;
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace ostrel
