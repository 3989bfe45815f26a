#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Where a test puts the files it makes. Every path a test makes is its own:
// a directory made by mkdtemp under $TMPDIR (else /tmp), removed with all it
// holds when its owner ends. No test takes a fixed name in a directory that
// other tests or another run of the suite share, and none leaves a file
// behind (scripts/run-tests.sh fails a run that does). The shell tests have
// the same in tests/support/shell_test.sh (temp_dir).
namespace ostrel_support {

// $TMPDIR when it is set and not empty, else /tmp.
std::string temp_root();

class temp_directory {
 public:
  // A new directory, mode 0700, named "ostrel-WHAT.XXXXXX" under temp_root().
  // Throws std::runtime_error, with the cause, when it can't be made.
  explicit temp_directory(std::string_view what = "test");
  temp_directory(const temp_directory&) = delete;
  temp_directory& operator=(const temp_directory&) = delete;
  temp_directory(temp_directory&&) = delete;
  temp_directory& operator=(temp_directory&&) = delete;
  // Removes the directory and everything in it; says on stderr what it
  // could not remove.
  ~temp_directory();

  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of name in the directory (name may hold further directories).
  [[nodiscard]] std::string file(std::string_view name) const;
  // Writes content into the file name, made with mode (or truncated), and
  // returns its path. Throws std::runtime_error, with the cause, when the
  // open, any write or the close fails.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace ostrel_support
