// Load and faults: the daemon under many senders, a storm of signals, a
// stop at the worst moment, full disks and vanished files.

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "protocol.hpp"
#include "unique_fd.hpp"

namespace ostrel_test {
namespace {

// Whether the process still catches the signal (the SigCgt mask).
bool catches(pid_t pid, int sig) {
  for (const std::string& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // The mask is hexadecimal with signal n at bit n - 1. For SIGINT, which is 2, the shift is
      // 1, so a mask ending in 2 gives true and one ending in 1 gives false.
      return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1U) != 0;
    }
  }
  // Without a SigCgt line the answer is false, so false alone does not prove that the process is
  // still alive.
  return false;
}

class reliability_test : public blackbox_test {
 protected:
  // A configuration file holding value, replaced in one step so that a
  // reload never reads it half written.
  static std::string conf_holding(std::string_view value) {
    const std::string staged = fixture_dir + "/ostreld.conf.new";
    write_file(staged, value);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string.
    EXPECT_EQ(::rename(staged.c_str(), conf_path().c_str()), 0);
    return conf_path();
  }

  static void figure(const std::string& text) { std::cout << "[figures] " << text << std::endl; }

  static std::string conf_path() { return fixture_dir + "/ostreld.conf"; }
  static std::string log_path() { return fixture_dir + "/ostreld.log"; }
  // Where the stand-in script records the output path of each run.
  static std::string script_log_path() { return fixture_dir + "/script.record"; }
  // Not created here: a test that sends output there makes the directory before its first request.
  static std::string out_dir() { return fixture_dir + "/out"; }
  static std::string out_file(const std::string& name) {
    std::string path = out_dir();
    path += '/';
    path += name;
    return path;
  }
};

// ---- load

TEST_F(reliability_test, eight_senders_at_once_are_each_served_exactly_once_and_in_order) {
  constexpr int senders = 8;
  constexpr int per_sender = 1000;
  ASSERT_EQ(::mkdir(out_dir().c_str(), 0755), 0);
  // Each run writes the output path it was given (its stdout) to the record.
  write_script("readlink /proc/$$/fd/1 >> " + script_log_path() + "\necho served\n");
  process run({"-c", no_pause_conf(), "-l", log_path()});
  ASSERT_TRUE(run.wait_receiving());

  // The text carries its origin, so the checks can recover it: "s3-17" is read back as sender 3,
  // sequence 17.
  const auto text_of = [](int sender, int sequence) {
    return "s" + std::to_string(sender) + "-" + std::to_string(sequence);
  };
  // Sequences 0, 4, 8 up to 996 are upgrade requests: 250 for each sender, 2,000 in all.
  const auto type_of = [](int sequence) { return sequence % 4 == 0 ? ostrel::upgrade_request_type : 5L; };
  std::atomic<bool> sending = true;
  std::vector<std::thread> threads;
  threads.reserve(senders);
  for (int sender = 0; sender < senders; ++sender) {
    // sender is captured by value because the loop goes on changing it while the threads run. What
    // is captured by reference outlives them, as they are joined below.
    threads.emplace_back([&, sender] {
      for (int sequence = 0; sequence < per_sender; ++sequence) {
        const long type = type_of(sequence);
        const std::string text = text_of(sender, sequence);
        send_request(type, type == ostrel::upgrade_request_type ? out_file(text) : text);
      }
    });
  }
  // The senders must have found the queue full (16384 bytes here).
  const std::size_t queue_limit = queue_state().msg_qbytes;
  std::size_t most_bytes_queued = 0;
  // Samples the fill level every millisecond. Only this thread touches most_bytes_queued until it
  // is joined, so the plain variable needs no lock.
  std::thread watcher([&] {
    while (sending) {
      most_bytes_queued = std::max<std::size_t>(most_bytes_queued, queue_state().msg_cbytes);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The heartbeat shows how many messages were served, so "Debug: 8000" comes only after the last
  // one.
  const std::string last_heartbeat = "Debug: " + std::to_string(senders * per_sender) + "\n";
  // 8,000 messages, a fifth of them runs of a script.
  const bool all_served = poll_until(
      2 * wait_limit, [&] { return read_file(log_path()).find(last_heartbeat) != std::string::npos; }, 10ms);
  // Cleared before the assertion on all_served, which may leave the test: destroying a thread that
  // was not joined would terminate the whole test program.
  sending = false;
  watcher.join();
  ASSERT_TRUE(all_served) << "not all served; queue holds " << queued_messages();
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_EQ(queued_messages(), 0U);
  run.send_signal(SIGINT);
  ASSERT_EQ(exit_code(run.wait_exit()), 0) << run.err();
  // A sender can be blocked while a few bytes are still free, because its message does not fit.
  // With a limit of 16384 a peak of 16321 or more counts as full.
  EXPECT_GT(most_bytes_queued + 64, queue_limit) << "the queue never filled up";

  std::map<int, std::vector<int>> shown_by_sender;
  std::size_t upgrades = 0;
  for (const auto& [type, text] : shown_messages(run.out())) {
    // An upgrade request shows its whole output path; cutting off the directory and the slash
    // leaves the same "s3-8" form as a plain message.
    const std::string name = type == ostrel::upgrade_request_type ? text.substr(out_dir().size() + 1) : text;
    const int sender = std::stoi(name.substr(1));
    const int sequence = std::stoi(name.substr(name.find('-') + 1));
    EXPECT_EQ(type, type_of(sequence)) << text;
    shown_by_sender[sender].push_back(sequence);
    upgrades += type == ostrel::upgrade_request_type ? 1 : 0;
  }
  std::vector<int> in_order(per_sender);
  for (int sequence = 0; sequence < per_sender; ++sequence) {
    in_order[sequence] = sequence;
  }
  ASSERT_EQ(shown_by_sender.size(), static_cast<std::size_t>(senders));
  // Comparing the whole list finds a lost, a doubled and a reordered message alike. Order is
  // checked within one sender only, since the senders run side by side.
  for (const auto& [sender, sequences] : shown_by_sender) {
    EXPECT_EQ(sequences, in_order) << "sender " << sender;
  }
  // One more than the messages: the last receive was announced too, but SIGINT ended it with no
  // message.
  EXPECT_EQ(occurrences(run.out(), "receiving msg..... \n"),
            static_cast<std::size_t>(senders * per_sender + 1));

  // The script's own record: every upgrade ran once, each sender's in order.
  std::map<int, std::vector<int>> run_by_sender;
  const std::vector<std::string> record = lines_of(read_file(script_log_path()));
  for (const std::string& path : record) {
    const std::string name = path.substr(out_dir().size() + 1);
    run_by_sender[std::stoi(name.substr(1))].push_back(std::stoi(name.substr(name.find('-') + 1)));
  }
  EXPECT_EQ(record.size(), upgrades);
  std::vector<int> upgrades_in_order;
  for (int sequence = 0; sequence < per_sender; sequence += 4) {
    upgrades_in_order.push_back(sequence);
  }
  // Sequence 0 is an upgrade request for each sender, so its output file must exist.
  for (int sender = 0; sender < senders; ++sender) {
    EXPECT_EQ(run_by_sender[sender], upgrades_in_order) << "sender " << sender;
    EXPECT_EQ(read_file(out_file(text_of(sender, 0))), "served\n");
  }
  // Waits until enough entries have arrived; the exact count after it then catches any script run
  // too many.
  EXPECT_TRUE(system_log.wait_for("exited with status 0", upgrades)) << "missing script runs";
  EXPECT_EQ(system_log.matching("exited with status 0").size(), upgrades);
  figure("load: " + std::to_string(senders * per_sender) + " messages from " + std::to_string(senders) +
         " senders, " + std::to_string(upgrades) + " script runs, most bytes queued " +
         std::to_string(most_bytes_queued));
}

// ---- signal storm

// Reloads land at every point of the cycle, the instant around the receive
// included; every request must still be served once, in order, and the last
// value in the file is the one in force. A short dense storm, and a long one
// that outlasts the requests.
TEST_F(reliability_test, a_storm_of_sighups_loses_and_doubles_no_message) {
  struct storm_case {
    const char* name;
    int messages;
    int upgrade_every;  // every nth request runs the script
    std::chrono::microseconds interval;
    int least_signals;
  };
  // With 0 as the least number, the short storm stops once its messages are served. The long one
  // goes on to at least 5000 signals, which at 100 microseconds apart takes half a second or more.
  // The upgrade requests number 400 / 20 = 20 and 2000 / 10 = 200.
  const storm_case cases[] = {
      {"short and dense", 400, 20, std::chrono::microseconds(50), 0},
      {"long", 2000, 10, std::chrono::microseconds(100), 5000},
  };
  const std::string reload_line = "Debug: reloading daemon config file ...\n";
  // Each run records the output path it was given (its stdout).
  write_script("readlink /proc/$$/fd/1 >> " + script_log_path() + "\necho upgraded\n");
  ASSERT_EQ(::mkdir(out_dir().c_str(), 0755), 0);
  // The system log is kept across both cases, so the entries of the first are subtracted when the
  // second is counted.
  std::size_t earlier_reloads = 0;
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const storm_case& storm_kind = cases[index];
    SCOPED_TRACE(storm_kind.name);
    ::unlink(script_log_path().c_str());
    process run({"-c", conf_holding("0\n")});
    ASSERT_TRUE(run.wait_receiving());

    std::atomic<bool> served = false;
    std::atomic<int> signals_sent = 0;
    std::thread storm([&] {
      // Both conditions must be met before the storm ends: the requests are served and the least
      // number of signals is out. A failing kill ends it early, and the check on signals_sent then
      // reports that in the long case.
      while (!served || signals_sent < storm_kind.least_signals) {
        if (::kill(run.pid(), SIGHUP) != 0) {
          return;
        }
        ++signals_sent;
        std::this_thread::sleep_for(storm_kind.interval);
      }
    });
    std::string expected;
    std::vector<std::string> expected_runs;
    for (int number = 0; number < storm_kind.messages; ++number) {
      const bool upgrade = number % storm_kind.upgrade_every == 0;
      // The case index is part of the file name, so the second case can't be satisfied by output
      // left from the first.
      const std::string text = upgrade
                                   ? out_file("storm" + std::to_string(index) + "-" + std::to_string(number))
                                   : "message " + std::to_string(number);
      send_request(upgrade ? ostrel::upgrade_request_type : 5L, text);
      // Builds the exact output of a run without reloads, cycle by cycle, for comparison once the
      // reload lines are taken out.
      expected += cycle(number, std::string("Type:") + (upgrade ? "1" : "5") + "      " + text);
      if (upgrade) {
        expected_runs.push_back(text);
      }
    }
    // Up to 2,000 messages, each broken into by SIGHUPs.
    const bool all_served =
        run.wait_for_out("Debug: " + std::to_string(storm_kind.messages) + "\n", 1, 2 * wait_limit);
    // Set even when the wait failed, so that the storm can end and be joined before an assertion
    // leaves the test.
    served = true;
    storm.join();
    ASSERT_TRUE(all_served) << "not all served; queue holds " << queued_messages();
    ASSERT_GE(signals_sent, storm_kind.least_signals) << "the daemon went away during the storm";

    const std::size_t reloads_so_far = system_log.matching("Reloaded configuration file").size();
    // The storm reloaded the value 0 over and over; a pause of 7 seconds afterwards can only come
    // from this later value.
    conf_holding("7\n");
    run.send_signal(SIGHUP);
    ASSERT_TRUE(system_log.wait_for("Reloaded configuration file", reloads_so_far + 1));
    send_request(5, "after the storm");
    ASSERT_TRUE(run.wait_pausing());
    EXPECT_EQ(pause_seconds(run.pid()), 7L);
    run.send_signal(SIGINT);
    ASSERT_EQ(exit_code(run.wait_exit()), 0) << run.err();

    std::string shown = run.out();
    std::size_t reloads = 0;
    // A reload line may stand at any point of the output. After an erase the search goes on from
    // the same position, where the following text has moved up, so two reload lines in a row are
    // both found.
    for (std::size_t at = shown.find(reload_line); at != std::string::npos;
         at = shown.find(reload_line, at)) {
      shown.erase(at, reload_line.size());
      ++reloads;
    }
    expected += cycle(storm_kind.messages, "Type:5      after the storm");
    expected += stop_line;
    EXPECT_EQ(shown, expected);
    // One reload comes from the signal sent after the storm, so it takes a second to show that the
    // storm caused any. The number stays below the signals sent when several arrive while one is
    // pending, since a standard signal is not queued.
    EXPECT_GT(reloads, 1U) << "no reload happened during the storm";
    // "Stopped" comes last: once it is in, every reload entry is too.
    ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path, index + 1)) << system_log.dump();
    const std::size_t logged_reloads = system_log.matching("Reloaded configuration file").size();
    // Each reload shown on the output must have exactly one log entry.
    EXPECT_EQ(logged_reloads - earlier_reloads, reloads);
    earlier_reloads = logged_reloads;
    EXPECT_EQ(lines_of(read_file(script_log_path())), expected_runs);
    for (const std::string& output : expected_runs) {
      EXPECT_EQ(read_file(output), "upgraded\n") << output;
    }
    EXPECT_EQ(queued_messages(), 0U);
    figure(std::string("storm, ") + storm_kind.name + ": " + std::to_string(signals_sent) +
           " SIGHUPs sent, " + std::to_string(reloads) + " reloads done, " +
           std::to_string(storm_kind.messages + 1) + " messages served");
  }
}

// ---- SIGINT between a message's receive and its script

TEST_F(reliability_test, sigint_between_the_receive_and_the_script_still_serves_the_message) {
  const std::string output = fixture_dir + "/held.out";
  process run({"-c", no_pause_conf(), "-l", log_path()});
  ASSERT_TRUE(run.wait_receiving());
  // The start entry must be out before the log is jammed, or the daemon could be held there and
  // not at the entry for the request.
  ASSERT_TRUE(system_log.wait_for("Started"));

  syslog_jam jam(system_log);
  ASSERT_TRUE(jam.engage()) << std::strerror(errno);
  send_request(ostrel::upgrade_request_type, output);
  // Held while logging the request: the message has left the queue, but its script has not
  // started. This is the gap the test needs.
  ASSERT_TRUE(run.wait_for_syscall(syscall_sendto)) << "not held in sendto";
  run.send_signal(SIGINT);
  // The daemon stops catching SIGINT once its handler has run, so the cleared bit proves that the
  // signal was taken and is not just pending.
  ASSERT_TRUE(poll_until(wait_limit, [&] { return !catches(run.pid(), SIGINT); })) << "SIGINT not handled";
  EXPECT_TRUE(run.wait_for_syscall(syscall_sendto)) << "the send must go on after the handler";
  EXPECT_FALSE(wait_for_file(output, 100ms)) << "the script ran while held";

  jam.release();
  const std::optional<int> status = run.wait_exit();
  jam.stop();
  EXPECT_EQ(exit_code(status), 0) << run.err();
  // Entries sent during the jam are kept by it and later ones reach the normal log, so the counts
  // need both parts.
  const std::string all_entries = jam.held_entries() + system_log.dump();
  EXPECT_EQ(occurrences(all_entries, "Running upgrade script " + script_path + ", output to " + output), 1U)
      << all_entries;
  EXPECT_EQ(occurrences(all_entries, "exited with status 0"), 1U) << all_entries;
  EXPECT_EQ(occurrences(all_entries, "Stopped " + daemon_path), 1U) << all_entries;
  EXPECT_EQ(read_file(output), "upgraded\n");
  // No "Debug: 1" appears: after serving the held message the daemon stops before another
  // heartbeat.
  EXPECT_EQ(read_file(log_path()), "Debug: 0\nDebug: stopping daemon ...\n");
  EXPECT_EQ(shown_messages(run.out()).size(), 1U) << run.out();
}

// A SIGINT taken before the script starts already asked for the stop; the
// next one must end the daemon at once even though a script now runs.
TEST_F(reliability_test, a_second_sigint_after_one_before_the_script_ends_the_daemon_at_once) {
  // The file appears once the script runs and holds its pid. The exec keeps that pid for the
  // sleep, so killing it leaves no child behind.
  const std::string started = fixture_dir + "/started";
  // The script's pid, to end it; it holds the daemon's stderr open.
  write_script("echo $$ > " + started + "\nexec sleep 3600\n");
  process run({"-c", no_pause_conf(), "-l", log_path()});
  ASSERT_TRUE(run.wait_receiving());
  ASSERT_TRUE(system_log.wait_for("Started"));

  syslog_jam jam(system_log);
  ASSERT_TRUE(jam.engage()) << std::strerror(errno);
  send_request(ostrel::upgrade_request_type, fixture_dir + "/held.out");
  ASSERT_TRUE(run.wait_for_syscall(syscall_sendto)) << "not held in sendto";
  run.send_signal(SIGINT);
  ASSERT_TRUE(poll_until(wait_limit, [&] { return !catches(run.pid(), SIGINT); })) << "SIGINT not handled";
  jam.release();
  const std::optional<std::string> script_pid = wait_for_file(started);
  ASSERT_TRUE(script_pid);
  // Registered as soon as the pid is known, so a failed assertion further down does not leave an
  // hour's sleep running.
  kill_at_teardown(static_cast<pid_t>(std::stol(*script_pid)));
  // The second SIGINT has to arrive while the script runs; sent sooner, it would test the gap
  // before the script instead.
  ASSERT_TRUE(run.wait_running_script());
  run.send_signal(SIGINT);
  // Checked while the script is still alive, so the script's end can't be what ended the daemon.
  EXPECT_TRUE(wait_gone(run.pid())) << "a second SIGINT must end the daemon while its script runs";
  ::kill(static_cast<pid_t>(std::stol(*script_pid)), SIGKILL);
  const std::optional<int> status = run.wait_exit();
  jam.stop();
  ASSERT_TRUE(status);
  // With the handler gone, the default action of SIGINT applies, so the wait status shows death by
  // signal and not an exit code.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
}

// ---- faults

TEST_F(reliability_test, output_files_on_a_full_filesystem_fail_alone) {
  const std::string small_dir = fixture_dir + "/small";
  ASSERT_EQ(::mkdir(small_dir.c_str(), 0755), 0);
  // A small filesystem of its own runs out of both blocks and inodes quickly without touching the
  // real disk. Mounting it needs the matching privilege, and without it the test fails here.
  ASSERT_EQ(::mount("tmpfs", small_dir.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8"), 0)
      << std::strerror(errno);
  // Emptying a file gives its blocks back, so the existing one is empty.
  const std::string existing = small_dir + "/existing.out";
  write_file(existing, "", 0640);
  fill_up(small_dir + "/fill");
  // Each empty file uses up an inode but no data block, until open reports ENOSPC. Any other error
  // fails the test, as the filesystem would not be full in the way the second request needs.
  for (int spare = 0;; ++spare) {
    const int fd =
        ::open((small_dir + "/inode" + std::to_string(spare)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(run.wait_receiving());

  // The file opens, but the script can't write into it.
  send_request(ostrel::upgrade_request_type, existing);
  // The capital U picks the result entry and not the earlier "Running upgrade script".
  const auto failed_run = system_log.wait_for("Upgrade script");
  ASSERT_TRUE(failed_run) << system_log.dump();
  EXPECT_EQ(failed_run->text, "Upgrade script " + script_path + " exited with status 1");
  EXPECT_EQ(failed_run->severity, severity_err);
  EXPECT_EQ(read_file(existing), "");
  // A new file can't even be created.
  const std::string fresh = small_dir + "/fresh.out";
  send_request(ostrel::upgrade_request_type, fresh);
  const auto refused = system_log.wait_for("Can not open output file");
  ASSERT_TRUE(refused) << system_log.dump();
  EXPECT_EQ(refused->text, "Can not open output file: " + fresh + ", error: No space left on device");
  EXPECT_EQ(refused->severity, severity_err);

  // The same daemon must still serve a request whose output lies on another filesystem, which
  // shows that the two failures stayed with their own requests.
  const std::string elsewhere = fixture_dir + "/elsewhere.out";
  send_request(ostrel::upgrade_request_type, elsewhere);
  ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  EXPECT_EQ(read_file(elsewhere), "upgraded\n");
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  (void)::umount2(small_dir.c_str(), MNT_DETACH);
}

TEST_F(reliability_test, the_key_file_removed_after_start_up_changes_nothing) {
  process run({"-c", no_pause_conf()});
  ASSERT_TRUE(run.wait_receiving());
  // Taken before the unlink, since without the file no key can be derived to find the queue again.
  // The messages below are therefore sent by id.
  const int queue = fixture_queue_id();
  ASSERT_GE(queue, 0);
  ASSERT_EQ(::unlink(key_file_path.c_str()), 0);
  run.send_signal(SIGHUP);
  // The reload has to be over before the messages go out, so that they are served by a daemon that
  // has reloaded without its key file.
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file"));
  const std::string output = fixture_dir + "/after-unlink.out";
  ASSERT_EQ(send_to(queue, 5, "still here"), 0);
  ASSERT_EQ(send_to(queue, ostrel::upgrade_request_type, output), 0);
  ASSERT_TRUE(run.wait_for_out("Debug: 2\n"));
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  const auto shown = shown_messages(run.out());
  // ASSERT, because the lines after it index both elements.
  ASSERT_EQ(shown.size(), 2U) << run.out();
  EXPECT_EQ(shown[0].second, "still here");
  EXPECT_EQ(shown[1].second, output);
  EXPECT_EQ(read_file(output), "upgraded\n");
}

}  // namespace
}  // namespace ostrel_test
