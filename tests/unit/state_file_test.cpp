/*
 * Checks state_file_writer on a real file system: what write() leaves at the state file and at the
 * temporary name beside it, and what it reports through the log callback. The fixture gives each
 * test a directory of its own. The tests of planted entries and of failures run their scenario in
 * a forked child through run_in_child() and compare the one text it returns, because a check made
 * in the child would not reach the parent's test result.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "state_file.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Reads errno when ok is false, so nothing may change errno between the failed call and this one.
// In a child, run_in_child() turns the exception into text that then fails the comparison.
void check(bool ok, const std::string& what) {
  if (!ok) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }
}

// A file that can not be opened gives an empty string, just as an empty file does;
// describe_entry() tells the two apart.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Creates the file or truncates it. The stream is a temporary, so the content is flushed and the
// file closed by the end of the statement.
void write_file(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// "regular 640 'text'", "symlink", "fifo", "directory" or "absent".
std::string describe_entry(const std::string& path) {
  struct stat entry = {};
  // lstat() does not follow a symlink, so a dangling one shows as "symlink" and not as "absent".
  if (::lstat(path.c_str(), &entry) != 0) {
    return "absent";
  }
  if (S_ISLNK(entry.st_mode)) {
    return "symlink";
  }
  if (S_ISFIFO(entry.st_mode)) {
    return "fifo";
  }
  if (!S_ISREG(entry.st_mode)) {
    return "other";
  }
  // The mask 07777 keeps the set-id and sticky bits, so a stray one shows as well; mode 0640
  // prints as 640.
  std::ostringstream text;
  text << "regular " << std::oct << (entry.st_mode & 07777) << " '" << read_file(path) << "'";
  return text.str();
}

// Every report as "P<priority> <line>", one a line.
struct report_log {
  std::string lines;
  // The callback holds this, so the report_log must outlive the writer that is given it and must
  // stay where it is.
  state_file_writer::log_function function() {
    return [this](int priority, const std::string& line) {
      lines += "P" + std::to_string(priority) + " " + line + "\n";
    };
  }
};

// Runs scenario in a forked child and returns the text it gives back, so
// that the namespaces and mounts it makes end with it, and a write that
// blocks shows as "timed out" instead of hanging the test.
std::string run_in_child(const std::function<std::string()>& scenario) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  const pid_t child = ::fork();
  // The child leaves through _exit(), so it neither returns into the tests nor runs exit handlers
  // and stdio flushes that belong to the parent.
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string result;
    // An exception let out here would unwind the child into its own copy of the running test.
    try {
      result = scenario();
    } catch (const std::exception& failure) {
      result = std::string("exception: ") + failure.what();
    }
    // write() may take only part of the text, so the loop goes on from where the last call
    // stopped.
    for (std::size_t at = 0; at < result.size();) {
      const ssize_t written = ::write(pipe_ends[1], result.data() + at, result.size() - at);
      if (written <= 0) {
        break;
      }
      at += static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string result;
  bool timed_out = false;
  if (child < 0) {
    result = std::string("fork: ") + std::strerror(errno);
  } else {
    pollfd reader = {pipe_ends[0], POLLIN, 0};
    char buffer[4096];
    // Reads until end of file, which comes once no write end is open. The parent has closed its
    // own above; otherwise the loop would wait on after the child's end until poll() gave up.
    for (;;) {
      // The child writes only after its scenario has returned, so the 20 seconds cover the whole
      // scenario. Only a time-out gives 0; an error goes on to read().
      if (::poll(&reader, 1, 20000) == 0) {
        timed_out = true;
        break;
      }
      const ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (count <= 0) {
        break;
      }
      result.append(buffer, static_cast<std::size_t>(count));
    }
    if (timed_out) {
      ::kill(child, SIGKILL);
      result = "timed out";
    }
    // The child is waited for after a kill too, so it does not stay behind as a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(pipe_ends[0]);
  return result;
}

class state_file_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the real name over the six X in place, so it needs a string it can change.
    std::string pattern = ::testing::TempDir() + "ostrel_state_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    directory_ = pattern;
  }
  void TearDown() override {
    // With an error_code remove_all() reports a failure there instead of throwing out of the
    // clean-up.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  std::string directory_;
};

TEST_F(state_file_test, replaces_the_content_whole_and_silently) {
  report_log reports;
  state_file_writer writer(directory_, reports.function());
  EXPECT_EQ(writer.path(), directory_ + "/state");
  ASSERT_TRUE(writer.write("ostreld-state 1\nstate waiting\n"));
  struct stat first = {};
  ASSERT_EQ(::stat(writer.path().c_str(), &first), 0);
  // Opened before the second write, so it holds the first file. While it is open that inode stays
  // in use and its number can not go to the new file, which makes the comparison of st_ino below
  // reliable.
  const unique_fd reader(::open(writer.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());

  ASSERT_TRUE(writer.write("ostreld-state 1\nstate running\n"));
  // A reader that opened the old file still reads it whole: the new content
  // came in a new file, not by rewriting the old one in place.
  char old_content[64] = {};
  // One byte is held back, so the zero-filled buffer stays terminated for EXPECT_STREQ.
  EXPECT_GT(::read(reader.get(), old_content, sizeof old_content - 1), 0);
  EXPECT_STREQ(old_content, "ostreld-state 1\nstate waiting\n");
  struct stat second = {};
  ASSERT_EQ(::stat(writer.path().c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(describe_entry(writer.path()), "regular 640 'ostreld-state 1\nstate running\n'");
  EXPECT_EQ(describe_entry(directory_ + "/.state.new"), "absent");

  ASSERT_TRUE(writer.write(""));
  EXPECT_EQ(describe_entry(writer.path()), "regular 640 ''");
  EXPECT_EQ(reports.lines, "");
  EXPECT_FALSE(writer.failing());
}

TEST_F(state_file_test, the_mode_is_0640_whatever_the_umask) {
  state_file_writer writer(directory_, [](int, const std::string&) {});
  // A umask of 0777 strips every bit from the mode given to open(), so that mode alone can not
  // bring about 0640.
  for (const mode_t mask : {0000, 0022, 0077, 0777}) {
    // The umask belongs to the whole process. It is put back before the ASSERT, which would leave
    // the function and skip a later restore.
    const mode_t saved = ::umask(mask);
    const bool written = writer.write("x");
    ::umask(saved);
    ASSERT_TRUE(written) << std::oct << mask;
    EXPECT_EQ(describe_entry(writer.path()), "regular 640 'x'") << std::oct << mask;
  }
}

// Whatever lies at the file's name or at the temporary name is replaced or
// removed, never followed nor opened.
TEST_F(state_file_test, replaces_what_is_planted_without_following_it) {
  struct plant {
    const char* kind;
    void (*make)(const std::string& path, const std::string& directory);
  };
  const plant plants[] = {
      {"symlink to a file",
       [](const std::string& path, const std::string& directory) {
         check(::symlink((directory + "/victim").c_str(), path.c_str()) == 0, "symlink");
       }},
      {"dangling symlink",
       [](const std::string& path, const std::string& directory) {
         check(::symlink((directory + "/nowhere").c_str(), path.c_str()) == 0, "symlink");
       }},
      {"fifo", [](const std::string& path,
                  const std::string&) { check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo"); }},
      {"regular file", [](const std::string& path, const std::string&) { write_file(path, "stale"); }},
  };
  for (const char* name : {"state", ".state.new"}) {
    for (const plant& p : plants) {
      // The pointer difference is the index of the plant, so each pair of name and kind gets its
      // own directory, from state-0 to .state.new-3.
      const std::string directory = directory_ + "/" + name + "-" + std::to_string(&p - plants);
      ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
      write_file(directory + "/victim", "victim");
      p.make(directory + "/" + name, directory);
      // Opening a planted fifo for writing can block until a reader comes. In a child that ends as
      // "timed out".
      const std::string outcome = run_in_child([&directory] {
        report_log reports;
        state_file_writer writer(directory, reports.function());
        const bool written = writer.write("new content");
        return std::string(written ? "written" : "failed") + "; reports: " + reports.lines +
               "; state: " + describe_entry(directory + "/state") +
               "; temp: " + describe_entry(directory + "/.state.new") +
               "; victim: " + read_file(directory + "/victim") +
               "; nowhere: " + describe_entry(directory + "/nowhere");
      });
      // A write through a symlink would change victim or create nowhere, so both are part of the
      // expected text.
      EXPECT_EQ(outcome,
                "written; reports: ; state: regular 640 'new content'; temp: absent; "
                "victim: victim; nowhere: absent")
          << p.kind << " at " << name;
    }
  }
}

// One way for writes to fail. prepare gets the test's base directory before the writer exists;
// break_it and mend get the state directory, before the first and the third write. error is the
// errno whose text the report must carry.
struct failure_case {
  const char* name;
  bool needs_mounts;
  int error;
  // The state directory, below the test's own.
  const char* subdirectory;
  void (*prepare)(const std::string& base);
  void (*break_it)(const std::string& directory);
  void (*mend)(const std::string& directory);
};

// Runs in a child: two writes while the directory is broken, two once it
// is mended, what they reported and what they left.
std::string failure_transcript(const failure_case& c, const std::string& base) {
  if (c.needs_mounts) {
    // Without namespaces the case can not run; the test looks for this prefix and skips.
    if (const std::optional<std::string> why = ostrel_sandbox::enter_namespaces()) {
      return "skipped: " + *why;
    }
    // Where "/" is a shared mount, mounts made here would otherwise spread to the namespace
    // outside.
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  }
  c.prepare(base);
  const std::string directory = base + c.subdirectory;
  report_log reports;
  std::string transcript;
  state_file_writer writer(directory, reports.function());
  const auto write = [&](const char* content) {
    const bool written = writer.write(content);
    // Reports stand before the outcome of the write that made them. Clearing them afterwards shows
    // a repeated report at the write that repeats it.
    transcript += reports.lines + (written ? "written\n" : "failed\n");
    reports.lines.clear();
  };
  c.break_it(directory);
  write("first");
  write("second");
  // Adds a line only when something is left, so a leftover breaks the comparison with the expected
  // transcript.
  if (describe_entry(directory + "/.state.new") != "absent") {
    transcript += "temporary file left\n";
  }
  c.mend(directory);
  write("third");
  write("fourth");
  return transcript + describe_entry(directory + "/state");
}

void nothing(const std::string& /*path*/) {}

const failure_case failure_cases[] = {
    {"missing_directory", false, ENOENT, "/missing", nothing, nothing,
     [](const std::string& directory) { check(::mkdir(directory.c_str(), 0755) == 0, "mkdir"); }},
    {"directory_at_the_file_name", false, EISDIR, "", nothing,
     [](const std::string& directory) {
       // rename() can not put a file over a directory and fails with EISDIR. With sub inside,
       // rmdir() could not clear the way either.
       check(::mkdir((directory + "/state").c_str(), 0755) == 0 &&
                 ::mkdir((directory + "/state/sub").c_str(), 0755) == 0,
             "mkdir");
     },
     [](const std::string& directory) { fs::remove_all(directory + "/state"); }},
    {"read_only_directory", true, EROFS, "", nothing,
     [](const std::string& directory) {
       // Binding the directory onto itself makes it a mount of its own, which can then be
       // read-only without touching the rest. It takes two calls, as Linux ignores MS_RDONLY on
       // the bind itself.
       check(::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind");
       check(::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
             "read-only remount");
     },
     [](const std::string& directory) { check(::umount2(directory.c_str(), 0) == 0, "umount"); }},
    {"full_file_system", true, ENOSPC, "",
     [](const std::string& base) {
       // Kept small so that it fills fast: 64k is 16 blocks of 4096 bytes.
       check(::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0, "tmpfs");
     },
     [](const std::string& directory) {
       const int filler = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       check(filler >= 0, "filler");
       const std::string block(4096, 'f');
       while (::write(filler, block.data(), block.size()) > 0) {
       }
       // close() may change errno, so the value is saved before it and put back for check() to
       // report.
       const int full = errno;
       ::close(filler);
       errno = full;
       check(full == ENOSPC, "fill");
     },
     [](const std::string& directory) { check(::unlink((directory + "/filler").c_str()) == 0, "unlink"); }},
};

class state_file_failure_test : public state_file_test, public ::testing::WithParamInterface<failure_case> {};

// Each change of state is reported at its first write only: an error line, failed, failed, then an
// info line, written, written.
TEST_P(state_file_failure_test, reports_a_failure_once_and_the_recovery_once) {
  const failure_case& c = GetParam();
  const std::string transcript = run_in_child([&] { return failure_transcript(c, directory_); });
  // rfind() from position 0 can match only at the very start of the transcript.
  if (transcript.rfind("skipped: ", 0) == 0) {
    GTEST_SKIP() << transcript;
  }
  const std::string path = directory_ + c.subdirectory + "/state";
  EXPECT_EQ(transcript, "P" + std::to_string(LOG_ERR) + " Can not write state file: " + path + ", error: " +
                            std::strerror(c.error) + "\nfailed\nfailed\nP" + std::to_string(LOG_INFO) +
                            " State file " + path + " written again\nwritten\nwritten\nregular 640 'fourth'");
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must not repeat.
INSTANTIATE_TEST_SUITE_P(cases, state_file_failure_test, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel
