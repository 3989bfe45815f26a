/*
 * Drives a running daemon through its message queue and checks what it prints, in which order it
 * serves, and how it ends when its log stream fails. The tests wait until the daemon is receiving
 * or pausing before they act on that state, since a signal or message sent earlier could meet it
 * elsewhere. Standard output is compared whole, built from numbered cycles and the stop line, and
 * failures are looked up in the system log. The stream cases share one queue key and one system
 * log, so each removes its queue and counts its log lines by case.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include "harness.hpp"
#include "protocol.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

using service_loop_test = blackbox_test;

TEST_F(service_loop_test, shows_each_text_as_received_and_drops_overlong_ones) {
  using namespace std::string_literals;
  // The two texts straddle the limit: 8191 bytes must be shown whole, 8192 must be dropped.
  const std::string longest(ostrel::request_text_max, 'a');
  const std::string too_long(ostrel::request_text_max + 1, 'b');
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "five");
  // The s suffix keeps all ten bytes, the NUL included; a plain literal would end at "cut" before
  // it was even sent. The daemon shows only the part before the NUL.
  send_request(5, "cut\0hidden"s);
  send_request(7, "");
  send_request(5, longest);
  send_request(5, too_long);
  send_request(9, "after the long one");
  // Six messages were sent, and the dropped one counts too. The failure text is cut to 300
  // characters because the output holds the 8191-byte one.
  ASSERT_TRUE(run.wait_for_out("Debug: 6\n")) << run.out().substr(0, 300);
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_EQ(queued_messages(), 0U);
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);

  // Cycle 4 is the dropped message, with no Type line at all, unlike cycle 2, whose empty text
  // still shows its type. Cycle 6 is the wait that SIGINT ends.
  const std::string expected = cycle(0, "Type:5      five") + cycle(1, "Type:5      cut") +
                               cycle(2, "Type:7      ") + cycle(3, "Type:5      " + longest) + cycle(4, "") +
                               cycle(5, "Type:9      after the long one") + cycle(6) + stop_line;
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
  // The queue is made before the daemon starts, so both messages are already waiting when it first
  // receives.
  ASSERT_GE(::msgget(ostrel::derive_queue_key(key_file_path.c_str()), IPC_CREAT | 0660), 0);
  send_request(5, "first");
  send_request(5, "second");
  process run({});
  // The second message waits out the pause that follows the first.
  ASSERT_TRUE(run.wait_pausing());
  // One message left during the pause shows that the daemon did not take both at once.
  EXPECT_EQ(queued_messages(), 1U);
  ASSERT_TRUE(run.wait_for_out("Debug: 2\n"));
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(run.out(), cycle(0, "Type:5      first") + cycle(1, "Type:5      second") + cycle(2) + stop_line);
}

// However the log stream fails, the daemon logs why and stops in order.
TEST_F(service_loop_test, a_log_stream_that_fails_stops_in_order_with_status_1) {
  struct stream_case {
    const char* name;
    // Starts the daemon; afterwards the stream must fail.
    std::function<std::unique_ptr<process>()> start;
    std::string logged;
  };
  const std::string fifo = fixture_dir + "/stdout.fifo";
  const std::string small_dir = fixture_dir + "/small";
  const std::string small_log = small_dir + "/ostreld.log";
  const std::vector<stream_case> cases = {
      {"stdout on a pipe whose reader goes",
       [&] {
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         std::optional<ostrel::unique_fd> reader;
         // A reader must exist before the shell opens the FIFO for writing, or that open would
         // block. O_NONBLOCK lets this end open without a writer.
         reader.emplace(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         EXPECT_TRUE(reader->valid());
         // The shell gets the daemon's path as $0, the configuration as $1 and the FIFO as $2. Its
         // exec keeps the same process, so waits and exit status are the daemon's own.
         auto run = std::make_unique<process>(std::vector<std::string>{"-c", "exec \"$0\" -c \"$1\" > \"$2\"",
                                                                       daemon_path, no_pause_conf(), fifo},
                                              "/bin/sh");
         EXPECT_TRUE(run->wait_receiving());
         reader.reset();  // the next heartbeat has nowhere to go
         send_request(5, "into the void");
         return run;
       },
       "Can not fflush() log stream: stdout, error: Broken pipe"},
      {"a log file on a full device",
       [] {
         // Writes to /dev/full fail with ENOSPC, so this case needs no message to bring the
         // failure about.
         return std::make_unique<process>(std::vector<std::string>{"-l", "/dev/full"});
       },
       "Can not fflush() log stream: /dev/full, error: No space left on device"},
      {"a log file on a filesystem that fills up",
       [&] {
         EXPECT_EQ(::mkdir(small_dir.c_str(), 0755), 0);
         EXPECT_EQ(::mount("tmpfs", small_dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
         // A log already close to the end of its page; the next heartbeats
         // need a new one, which the full filesystem no longer has.
         write_file(small_log, std::string(4070, '#'), 0640);
         auto run =
             std::make_unique<process>(std::vector<std::string>{"-c", no_pause_conf(), "-l", small_log});
         EXPECT_TRUE(run->wait_receiving());
         // The filling waits until the daemon is receiving, so its start and first heartbeat still
         // find room.
         fill_up(small_dir + "/fill");
         send_request(5, "still fits");
         EXPECT_TRUE(poll_until(
             wait_limit, [&] { return read_file(small_log).find("Debug: 1\n") != std::string::npos; }));
         EXPECT_TRUE(run->wait_receiving());
         // A heartbeat such as "Debug: 1" takes 9 bytes with its newline. With 4096-byte pages,
         // 4070 + 9 + 9 = 4088 still fits, and the third would reach 4097.
         send_request(5, "crosses into the next page");
         return run;
       },
       "Can not fflush() log stream: " + small_log + ", error: No space left on device"},
  };
  std::size_t nth = 0;
  for (const stream_case& stream : cases) {
    SCOPED_TRACE(stream.name);
    const std::unique_ptr<process> run = stream.start();
    // The start functions return a value, so they can only use EXPECT checks, which do not stop
    // the test; a failed setup is caught here.
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(exit_code(run->wait_exit()), 1);
    ++nth;
    // The system log keeps the lines of earlier cases, so case n waits for the nth match, and the
    // last match is then its own.
    const auto failure = system_log.wait_for("log stream", nth);
    ASSERT_TRUE(failure) << system_log.dump();
    EXPECT_EQ(system_log.matching("log stream").back().text, stream.logged);
    EXPECT_EQ(system_log.matching("log stream").back().severity, severity_err);
    EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path, nth)) << system_log.dump();
    ::msgctl(fixture_queue_id(), IPC_RMID, nullptr);
  }
  (void)::umount2(small_dir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace ostrel_test
