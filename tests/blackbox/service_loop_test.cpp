#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "harness.hpp"
#include "protocol.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

class service_loop_test : public blackbox_test {
 protected:
  // A configuration file that turns the pause off.
  static std::string no_pause_conf() {
    std::string path = fixture_dir + "/no-pause.conf";
    write_file(path, "0\n");
    return path;
  }

  static std::string cycle(int number, const std::string& shown) {
    std::string text = "Debug: " + std::to_string(number) + "\nreceiving msg..... \n";
    if (!shown.empty()) {
      text += "\nTesing...... " + shown + "\n";
    }
    return text;
  }
};

TEST_F(service_loop_test, shows_each_text_as_received_and_drops_overlong_ones) {
  using namespace std::string_literals;
  const std::string longest(ostrel::request_text_max, 'a');
  const std::string too_long(ostrel::request_text_max + 1, 'b');
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "five");
  send_request(5, "cut\0hidden"s);
  send_request(7, "");
  send_request(5, longest);
  send_request(5, too_long);
  send_request(9, "after the long one");
  ASSERT_TRUE(run.wait_for_out("Debug: 6\n")) << run.out().substr(0, 300);
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_EQ(queued_messages(), 0U);
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);

  const std::string expected = cycle(0, "Type:5      five") + cycle(1, "Type:5      cut") +
                               cycle(2, "Type:7      ") + cycle(3, "Type:5      " + longest) + cycle(4, "") +
                               cycle(5, "Type:9      after the long one") + cycle(6, "") +
                               "Debug: stopping daemon ...\n";
  EXPECT_EQ(run.out(), expected);
  const auto dropped = system_log.wait_for("message dropped");
  ASSERT_TRUE(dropped) << system_log.dump();
  EXPECT_EQ(dropped->text, "Can not receive message of type 5: text longer than 8191 bytes, message dropped");
  EXPECT_EQ(dropped->severity, severity_err);
  // Only type 1 runs anything.
  EXPECT_TRUE(read_file(sudo_args_path).empty());
  EXPECT_TRUE(system_log.matching("Running upgrade script").empty()) << system_log.dump();
}

TEST_F(service_loop_test, serves_queued_messages_in_order_with_a_pause_between) {
  ASSERT_GE(::msgget(ostrel::derive_queue_key(key_file_path.c_str()), IPC_CREAT | 0660), 0);
  send_request(5, "first");
  send_request(5, "second");
  process run({});
  // The second message waits out the pause that follows the first.
  ASSERT_TRUE(run.wait_pausing());
  EXPECT_EQ(queued_messages(), 1U);
  ASSERT_TRUE(run.wait_for_out("Debug: 2\n"));
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out(), cycle(0, "Type:5      first") + cycle(1, "Type:5      second") + cycle(2, "") +
                           "Debug: stopping daemon ...\n");
}

TEST_F(service_loop_test, stdout_to_a_pipe_without_reader_stops_in_order_with_status_1) {
  const std::string fifo = fixture_dir + "/stdout.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<ostrel::unique_fd> reader;
  reader.emplace(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader->valid());
  process run({"-c", "exec \"$0\" -c \"$1\" > \"$2\"", daemon_path, no_pause_conf(), fifo}, "/bin/sh");
  ASSERT_TRUE(run.wait_receiving());
  reader.reset();  // the reader goes; the next heartbeat has nowhere to go
  send_request(5, "into the void");
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  const auto failure = system_log.wait_for("log stream");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->text, "Can not fflush() log stream: stdout, error: Broken pipe");
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
}

TEST_F(service_loop_test, a_log_stream_that_fails_stops_in_order_with_status_1) {
  process run({"-l", "/dev/full"});
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  const auto failure = system_log.wait_for("log stream");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->text, "Can not fflush() log stream: /dev/full, error: No space left on device");
  EXPECT_EQ(failure->severity, severity_err);
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
}

}  // namespace
}  // namespace ostrel_test
