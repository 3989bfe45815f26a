#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>

#include "file_io.hpp"
#include "stderr_reader.hpp"
#include "temp_directory.hpp"
#include "unique_fd.hpp"
#include "wait_limit.hpp"

namespace ostrel {
namespace {

// The script's side of a real stderr pipe: the reader holds the read end
// (blocking) and its own write end, as in the daemon; script_end is the
// script's descriptor, and whatever it leaves running.
struct stderr_pipe {
  unique_fd script_end;
  unique_fd read_end;
  unique_fd reader_write_end;

  stderr_pipe() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end.reset(ends[0]);
    reader_write_end.reset(ends[1]);
    script_end.reset(::fcntl(reader_write_end.get(), F_DUPFD_CLOEXEC, 0));
  }

  void write(std::string_view text) const { ASSERT_EQ(write_all(script_end.get(), text), 0); }
};

// Lines go to a file by name, so that the logger, a process of its own
// holding no descriptor of ours, adds to the same list.
class stderr_drain_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write into a pipe without a reader then fails instead of ending the test.
    (void)std::signal(SIGPIPE, SIG_IGN);
  }

  [[nodiscard]] script_stderr_collector::line_callback to_file() const {
    return [path = lines_path_](std::string_view line) {
      const unique_fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      (void)write_all(file.get(), std::string(line) + "\n");
    };
  }

  [[nodiscard]] std::string lines() const {
    std::string text;
    const unique_fd file(::open(lines_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.valid()) {
      (void)read_to_end(file.get(), text, 1 << 20);
    }
    return text;
  }

  // The logger runs on its own: wait until the file holds what it should.
  [[nodiscard]] std::string lines_once(const std::string& expected) const {
    const auto give_up = std::chrono::steady_clock::now() + ostrel_support::wait_limit;
    std::string text = lines();
    while (text != expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      text = lines();
    }
    return text;
  }

  ostrel_support::temp_directory directory_{"stderr-drain"};
  std::string lines_path_ = directory_.file("lines");
};

TEST_F(stderr_drain_test, once_the_script_is_reaped_all_it_wrote_is_read_and_the_pipe_closed) {
  stderr_pipe pipe;
  stderr_reader reader(std::move(pipe.read_end), std::move(pipe.reader_write_end), to_file());
  pipe.write("first\r\n\nsecond\nno newline at the end");
  pipe.script_end.reset();  // the script has ended

  reader.drain();
  EXPECT_EQ(lines(), "first\nsecond\nno newline at the end\n");
  EXPECT_EQ(reader.last_line(), "no newline at the end");
  EXPECT_EQ(reader.descriptor(), -1);
  EXPECT_EQ(reader.write_end(), -1);
}

TEST_F(stderr_drain_test, what_the_script_left_running_is_logged_on_by_the_logger) {
  stderr_pipe pipe;
  stderr_reader reader(std::move(pipe.read_end), std::move(pipe.reader_write_end), to_file());
  pipe.write("from the script\n");
  // script_end stays open: a process the script started still holds it.
  reader.drain();
  EXPECT_EQ(lines(), "from the script\n");
  EXPECT_EQ(reader.last_line(), "from the script");
  // The daemon holds nothing of the pipe any more...
  EXPECT_EQ(reader.descriptor(), -1);
  EXPECT_EQ(reader.write_end(), -1);

  // ...and the leftover's stderr still works: its lines reach the log,
  // escaped, until it closes the pipe.
  pipe.write("from the leftover\x1b[2J\npartial");
  pipe.script_end.reset();
  EXPECT_EQ(lines_once("from the script\nfrom the leftover\\033[2J\npartial\n"),
            "from the script\nfrom the leftover\\033[2J\npartial\n");
}

}  // namespace
}  // namespace ostrel
