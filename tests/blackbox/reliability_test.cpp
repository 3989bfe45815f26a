// Load, faults and the security table: the daemon under many senders, a
// storm of signals, full disks, vanished files and hostile neighbours.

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

constexpr uid_t nobody = 65534;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The served messages in the order stdout shows them: (type, text).
std::vector<std::pair<long, std::string>> shown_messages(const std::string& out) {
  static constexpr std::string_view marker = "Tesing...... Type:";
  std::vector<std::pair<long, std::string>> shown;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind(marker, 0) != 0) {
      continue;
    }
    const std::size_t gap = line.find("      ", marker.size());
    shown.emplace_back(std::stol(line.substr(marker.size(), gap - marker.size())), line.substr(gap + 6));
  }
  return shown;
}

int send_to(int queue, long type, std::string_view text) {
  std::vector<char> record(sizeof(long) + text.size());
  std::memcpy(record.data(), &type, sizeof type);
  std::memcpy(record.data() + sizeof type, text.data(), text.size());
  return ::msgsnd(queue, record.data(), text.size(), IPC_NOWAIT);
}

msqid_ds queue_state() {
  msqid_ds state = {};
  (void)::msgctl(fixture_queue_id(), IPC_STAT, &state);
  return state;
}

// The pid a (detached) daemon wrote into its PID file.
pid_t pid_in(const std::string& pid_path) {
  const std::optional<std::string> line = wait_for_file(pid_path);
  return line ? static_cast<pid_t>(std::stol(*line)) : -1;
}

// The pid holding a lock on the file, or -1.
pid_t lock_holder(const std::string& path) {
  const std::vector<pid_t> holders = lock_holders(path);
  return holders.empty() ? -1 : holders.front();
}

// Whether the process still catches the signal (the SigCgt mask).
bool catches(pid_t pid, int sig) {
  for (const std::string& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1U) != 0;
    }
  }
  return false;
}

class reliability_test : public blackbox_test {
 protected:
  // A configuration file holding value, replaced in one step so that a
  // reload never reads it half written.
  static std::string conf_holding(std::string_view value) {
    const std::string staged = fixture_dir + "/ostreld.conf.new";
    write_file(staged, value);
    EXPECT_EQ(::rename(staged.c_str(), conf_path().c_str()), 0);
    return conf_path();
  }

  static void figure(const std::string& text) { std::cout << "[figures] " << text << std::endl; }

  static std::string conf_path() { return fixture_dir + "/ostreld.conf"; }
  static std::string log_path() { return fixture_dir + "/ostreld.log"; }
  // Where the stand-in script records the output path of each run.
  static std::string record_path() { return fixture_dir + "/script.record"; }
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
  write_script("readlink /proc/$$/fd/1 >> " + record_path() + "\necho served\n");
  process run({"-c", conf_holding("0\n"), "-l", log_path()});
  ASSERT_TRUE(run.wait_receiving());

  const auto text_of = [](int sender, int sequence) {
    return "s" + std::to_string(sender) + "-" + std::to_string(sequence);
  };
  const auto type_of = [](int sequence) { return sequence % 4 == 0 ? ostrel::upgrade_request_type : 5L; };
  std::atomic<bool> sending = true;
  std::vector<std::thread> threads;
  threads.reserve(senders);
  for (int sender = 0; sender < senders; ++sender) {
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
  std::thread watcher([&] {
    while (sending) {
      most_bytes_queued = std::max<std::size_t>(most_bytes_queued, queue_state().msg_cbytes);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::string last_heartbeat = "Debug: " + std::to_string(senders * per_sender) + "\n";
  const bool all_served = poll_until(
      100s, [&] { return read_file(log_path()).find(last_heartbeat) != std::string::npos; }, 10ms);
  sending = false;
  watcher.join();
  ASSERT_TRUE(all_served) << "not all served; queue holds " << queued_messages();
  ASSERT_TRUE(run.wait_receiving());
  EXPECT_EQ(queued_messages(), 0U);
  run.send_signal(SIGINT);
  ASSERT_EQ(exit_code(run.wait_exit()), 0) << run.err();
  EXPECT_GT(most_bytes_queued + 64, queue_limit) << "the queue never filled up";

  std::map<int, std::vector<int>> shown_by_sender;
  std::size_t upgrades = 0;
  for (const auto& [type, text] : shown_messages(run.out())) {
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
  for (const auto& [sender, sequences] : shown_by_sender) {
    EXPECT_EQ(sequences, in_order) << "sender " << sender;
  }
  EXPECT_EQ(occurrences(run.out(), "receiving msg..... \n"),
            static_cast<std::size_t>(senders * per_sender + 1));

  // The script's own record: every upgrade ran once, each sender's in order.
  std::map<int, std::vector<int>> run_by_sender;
  const std::vector<std::string> record = lines_of(read_file(record_path()));
  for (const std::string& path : record) {
    const std::string name = path.substr(out_dir().size() + 1);
    run_by_sender[std::stoi(name.substr(1))].push_back(std::stoi(name.substr(name.find('-') + 1)));
  }
  EXPECT_EQ(record.size(), upgrades);
  std::vector<int> upgrades_in_order;
  for (int sequence = 0; sequence < per_sender; sequence += 4) {
    upgrades_in_order.push_back(sequence);
  }
  for (int sender = 0; sender < senders; ++sender) {
    EXPECT_EQ(run_by_sender[sender], upgrades_in_order) << "sender " << sender;
    EXPECT_EQ(read_file(out_file(text_of(sender, 0))), "served\n");
  }
  EXPECT_TRUE(system_log.wait_for("exited with status 0", upgrades)) << "missing script runs";
  EXPECT_EQ(system_log.matching("exited with status 0").size(), upgrades);
  figure("load: " + std::to_string(senders * per_sender) + " messages from " + std::to_string(senders) +
         " senders, " + std::to_string(upgrades) + " script runs, most bytes queued " +
         std::to_string(most_bytes_queued));
}

// ---- signal storm

TEST_F(reliability_test, a_storm_of_sighups_loses_and_doubles_no_message) {
  constexpr int messages = 2000;
  constexpr int least_signals = 5000;
  write_script("readlink /proc/$$/fd/1 >> " + record_path() + "\n");
  ASSERT_EQ(::mkdir(out_dir().c_str(), 0755), 0);
  process run({"-c", conf_holding("0\n"), "-l", log_path()});
  ASSERT_TRUE(run.wait_receiving());

  std::atomic<bool> served = false;
  std::atomic<int> signals_sent = 0;
  std::thread storm([&] {
    while (!served || signals_sent < least_signals) {
      if (::kill(run.pid(), SIGHUP) != 0) {
        return;
      }
      ++signals_sent;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int sequence = 0; sequence < messages; ++sequence) {
    const bool upgrade = sequence % 10 == 0;
    const std::string text = "m-" + std::to_string(sequence);
    send_request(upgrade ? ostrel::upgrade_request_type : 5L, upgrade ? out_file(text) : text);
  }
  const std::string last_heartbeat = "Debug: " + std::to_string(messages) + "\n";
  served = poll_until(
      100s, [&] { return read_file(log_path()).find(last_heartbeat) != std::string::npos; }, 10ms);
  const bool all_served = served;
  served = true;
  storm.join();
  ASSERT_TRUE(all_served) << "not all served; queue holds " << queued_messages();
  ASSERT_GE(signals_sent, least_signals) << "the daemon went away during the storm";

  // The last value in the file is the one in force.
  const std::size_t reloads = system_log.matching("Reloaded configuration file").size();
  conf_holding("7\n");
  run.send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file", reloads + 1)) << reloads;
  send_request(5, "after the storm");
  ASSERT_TRUE(run.wait_pausing());
  EXPECT_EQ(pause_seconds(run.pid()), 7L);
  run.send_signal(SIGINT);
  ASSERT_EQ(exit_code(run.wait_exit()), 0) << run.err();
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path));

  std::vector<std::string> expected_shown;
  std::vector<std::string> expected_runs;
  for (int sequence = 0; sequence < messages; ++sequence) {
    const std::string text = "m-" + std::to_string(sequence);
    expected_shown.push_back(sequence % 10 == 0 ? out_file(text) : text);
    if (sequence % 10 == 0) {
      expected_runs.push_back(out_file(text));
    }
  }
  expected_shown.emplace_back("after the storm");
  std::vector<std::string> shown;
  for (const auto& message : shown_messages(run.out())) {
    shown.push_back(message.second);
  }
  EXPECT_EQ(shown, expected_shown);
  EXPECT_EQ(lines_of(read_file(record_path())), expected_runs);
  const std::size_t handled = occurrences(read_file(log_path()), "Debug: reloading daemon config file ...\n");
  EXPECT_GT(handled, 0U);
  figure("storm: " + std::to_string(signals_sent) + " SIGHUPs sent, " + std::to_string(handled) +
         " reloads done, " + std::to_string(messages + 1) + " messages served");
}

// ---- SIGINT between a message's receive and its script

// Holds the daemon in its next syslog() call: /dev/log is taken over by a
// socket that is full. Once released, the datagrams the daemon sends to it
// (its connection stays on this socket) are read in a thread, and the
// catcher comes back at /dev/log.
class syslog_jam {
 public:
  syslog_jam(const syslog_jam&) = delete;
  syslog_jam& operator=(const syslog_jam&) = delete;
  syslog_jam(syslog_jam&&) = delete;
  syslog_jam& operator=(syslog_jam&&) = delete;
  explicit syslog_jam(syslog_catcher& catcher) : catcher_(catcher) {}
  ~syslog_jam() { stop(); }

  // Returns false (with errno) if the jam could not be set up.
  bool engage() {
    catcher_.stop();
    if (::unlink("/dev/log") != 0) {
      return false;
    }
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    if (!socket_.valid() ||
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    const ostrel::unique_fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    int filled = 0;
    while (::send(filler.get(), "filler", 6, MSG_DONTWAIT) == 6) {
      ++filled;
    }
    return errno == EAGAIN && filled > 0;
  }

  void release() {
    catcher_.start("/dev/log");
    drainer_ = std::thread([this] {
      while (!stopping_) {
        pollfd readable = {socket_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 20) > 0) {
          read_waiting();
        }
      }
    });
  }

  // Ends the reading; what was sent before is read all the same.
  void stop() {
    stopping_ = true;
    if (drainer_.joinable()) {
      drainer_.join();
    }
    if (socket_.valid()) {
      read_waiting();
    }
  }

  void read_waiting() {
    char datagram[2048];
    for (ssize_t size = 0; (size = ::recv(socket_.get(), datagram, sizeof datagram, MSG_DONTWAIT)) > 0;) {
      const std::lock_guard lock(mutex_);
      held_ += std::string(datagram, static_cast<std::size_t>(size)) + "\n";
    }
  }

  // What reached the jam socket, the fillers included.
  std::string held_entries() {
    const std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  syslog_catcher& catcher_;
  ostrel::unique_fd socket_;
  std::thread drainer_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::string held_;
};

constexpr long syscall_sendto = 44;

TEST_F(reliability_test, sigint_between_the_receive_and_the_script_still_serves_the_message) {
  const std::string output = fixture_dir + "/held.out";
  process run({"-c", conf_holding("0\n"), "-l", log_path()});
  ASSERT_TRUE(run.wait_receiving());
  ASSERT_TRUE(system_log.wait_for("Started"));

  syslog_jam jam(system_log);
  ASSERT_TRUE(jam.engage()) << std::strerror(errno);
  send_request(ostrel::upgrade_request_type, output);
  ASSERT_TRUE(run.wait_for_syscall(syscall_sendto)) << "not held in sendto";
  run.send_signal(SIGINT);
  ASSERT_TRUE(poll_until(wait_limit, [&] { return !catches(run.pid(), SIGINT); })) << "SIGINT not handled";
  EXPECT_TRUE(run.wait_for_syscall(syscall_sendto)) << "the send must go on after the handler";
  EXPECT_FALSE(wait_for_file(output, 100ms)) << "the script ran while held";

  jam.release();
  const std::optional<int> status = run.wait_exit();
  jam.stop();
  EXPECT_EQ(exit_code(status), 0) << run.err();
  const std::string all_entries = jam.held_entries() + system_log.dump();
  EXPECT_EQ(occurrences(all_entries, "Running upgrade script " + script_path + ", output to " + output), 1U)
      << all_entries;
  EXPECT_EQ(occurrences(all_entries, "exited with status 0"), 1U) << all_entries;
  EXPECT_EQ(occurrences(all_entries, "Stopped " + daemon_path), 1U) << all_entries;
  EXPECT_EQ(read_file(output), "upgraded\n");
  EXPECT_EQ(read_file(log_path()), "Debug: 0\nDebug: stopping daemon ...\n");
  EXPECT_EQ(shown_messages(run.out()).size(), 1U) << run.out();
}

// A SIGINT taken before the script starts already asked for the stop; the
// next one must end the daemon at once even though a script now runs.
TEST_F(reliability_test, a_second_sigint_after_one_before_the_script_ends_the_daemon_at_once) {
  const std::string started = fixture_dir + "/started";
  // The script's pid, to end it; it holds the daemon's stderr open.
  write_script("echo $$ > " + started + "\nexec sleep 3600\n");
  process run({"-c", conf_holding("0\n"), "-l", log_path()});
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
  kill_at_teardown(static_cast<pid_t>(std::stol(*script_pid)));
  ASSERT_TRUE(run.wait_running_script());
  run.send_signal(SIGINT);
  EXPECT_TRUE(wait_gone(run.pid())) << "a second SIGINT must end the daemon while its script runs";
  ::kill(static_cast<pid_t>(std::stol(*script_pid)), SIGKILL);
  const std::optional<int> status = run.wait_exit();
  jam.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
}

// ---- faults

TEST_F(reliability_test, a_log_file_on_a_filesystem_that_fills_up_stops_in_order_with_status_1) {
  const std::string small_dir = fixture_dir + "/small";
  ASSERT_EQ(::mkdir(small_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", small_dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const std::string small_log = small_dir + "/ostreld.log";
  // A log already close to the end of its page; the next heartbeats need a
  // new one, which the full filesystem no longer has.
  write_file(small_log, std::string(4070, '#'), 0640);
  process run({"-c", conf_holding("0\n"), "-l", small_log});
  ASSERT_TRUE(run.wait_receiving());
  fill_up(small_dir + "/fill");
  send_request(5, "still fits");
  ASSERT_TRUE(
      poll_until(wait_limit, [&] { return read_file(small_log).find("Debug: 1\n") != std::string::npos; }));
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "crosses into the next page");
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  const auto failure = system_log.wait_for("log stream");
  ASSERT_TRUE(failure) << system_log.dump();
  EXPECT_EQ(failure->text, "Can not fflush() log stream: " + small_log + ", error: No space left on device");
  EXPECT_EQ(failure->severity, severity_err);
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
  (void)::umount2(small_dir.c_str(), MNT_DETACH);
}

TEST_F(reliability_test, output_files_on_a_full_filesystem_fail_alone) {
  const std::string small_dir = fixture_dir + "/small";
  ASSERT_EQ(::mkdir(small_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", small_dir.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8"), 0)
      << std::strerror(errno);
  // Emptying a file gives its blocks back, so the existing one is empty.
  const std::string existing = small_dir + "/existing.out";
  write_file(existing, "", 0640);
  fill_up(small_dir + "/fill");
  for (int spare = 0;; ++spare) {
    const int fd =
        ::open((small_dir + "/inode" + std::to_string(spare)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  process run({"-c", conf_holding("0\n")});
  ASSERT_TRUE(run.wait_receiving());

  // The file opens, but the script can't write into it.
  send_request(ostrel::upgrade_request_type, existing);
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

  const std::string elsewhere = fixture_dir + "/elsewhere.out";
  send_request(ostrel::upgrade_request_type, elsewhere);
  ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  EXPECT_EQ(read_file(elsewhere), "upgraded\n");
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  (void)::umount2(small_dir.c_str(), MNT_DETACH);
}

TEST_F(reliability_test, the_queue_removed_during_the_pause_ends_with_status_1) {
  process run({});
  ASSERT_TRUE(run.wait_receiving());
  send_request(5, "then the queue goes");
  ASSERT_TRUE(run.wait_pausing());
  ASSERT_EQ(::msgctl(fixture_queue_id(), IPC_RMID, nullptr), 0);
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "msgrcv: Invalid argument\n");
  EXPECT_TRUE(system_log.wait_for("Can not receive message, error: Invalid argument")) << system_log.dump();
  EXPECT_TRUE(system_log.matching("Stopped").empty());
}

TEST_F(reliability_test, the_key_file_removed_after_start_up_changes_nothing) {
  process run({"-c", conf_holding("0\n")});
  ASSERT_TRUE(run.wait_receiving());
  const int queue = fixture_queue_id();
  ASSERT_GE(queue, 0);
  ASSERT_EQ(::unlink(key_file_path.c_str()), 0);
  run.send_signal(SIGHUP);
  ASSERT_TRUE(system_log.wait_for("Reloaded configuration file"));
  const std::string output = fixture_dir + "/after-unlink.out";
  ASSERT_EQ(send_to(queue, 5, "still here"), 0);
  ASSERT_EQ(send_to(queue, ostrel::upgrade_request_type, output), 0);
  ASSERT_TRUE(run.wait_for_out("Debug: 2\n"));
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  const auto shown = shown_messages(run.out());
  ASSERT_EQ(shown.size(), 2U) << run.out();
  EXPECT_EQ(shown[0].second, "still here");
  EXPECT_EQ(shown[1].second, output);
  EXPECT_EQ(read_file(output), "upgraded\n");
}

TEST_F(reliability_test, a_daemon_killed_with_sigkill_leaves_a_pid_file_the_next_one_reuses) {
  const std::string pid_path = fixture_dir + "/ostreld.pid";
  process first_launch({"-d", "-p", pid_path, "-c", conf_holding("0\n")});
  ASSERT_EQ(exit_code(first_launch.wait_exit()), 0) << first_launch.err();
  const pid_t killed = pid_in(pid_path);
  ASSERT_GT(killed, 0);
  kill_at_teardown(killed);
  ASSERT_TRUE(wait_for_syscall(killed, syscall_msgrcv));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(wait_gone(killed));
  ASSERT_EQ(read_file(pid_path), std::to_string(killed) + "\n") << "SIGKILL leaves the file behind";
  ASSERT_EQ(lock_holder(pid_path), -1);

  process second_launch({"-d", "-p", pid_path, "-c", conf_path()});
  ASSERT_EQ(exit_code(second_launch.wait_exit()), 0) << second_launch.err();
  const std::optional<std::string> line = wait_for_file(pid_path);
  ASSERT_TRUE(line);
  const pid_t restarted = static_cast<pid_t>(std::stol(*line));
  kill_at_teardown(restarted);
  EXPECT_NE(restarted, killed);
  EXPECT_EQ(*line, std::to_string(restarted) + "\n");
  EXPECT_EQ(lock_holder(pid_path), restarted);
  ASSERT_TRUE(wait_for_syscall(restarted, syscall_msgrcv));
  send_request(ostrel::upgrade_request_type, fixture_dir + "/restarted.out");
  EXPECT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  ASSERT_EQ(::kill(restarted, SIGINT), 0);
  ASSERT_TRUE(wait_gone(restarted));
  EXPECT_TRUE(read_file(pid_path).empty()) << "removed at the orderly stop";
}

TEST_F(reliability_test, a_script_killed_by_a_signal_is_logged_and_the_daemon_goes_on) {
  write_script("echo partial\nkill -KILL $$\necho never\n");
  process run({"-c", conf_holding("0\n")});
  ASSERT_TRUE(run.wait_receiving());
  const std::string output = fixture_dir + "/killed.out";
  send_request(ostrel::upgrade_request_type, output);
  const auto killed = system_log.wait_for("killed by signal");
  ASSERT_TRUE(killed) << system_log.dump();
  EXPECT_EQ(killed->text, "Upgrade script " + script_path + " killed by signal 9");
  EXPECT_EQ(killed->severity, severity_err);
  EXPECT_EQ(read_file(output), "partial\n");
  send_request(5, "next one");
  ASSERT_TRUE(run.wait_for_out("Debug: 2\n"));
  ASSERT_TRUE(run.wait_receiving());
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_NE(run.out().find("Type:5      next one\n"), std::string::npos) << run.out();
}

// ---- security table

class security_test : public reliability_test {
 protected:
  void SetUp() override {
    reliability_test::SetUp();
    if (!IsSkipped() && ::geteuid() != 0) {
      GTEST_SKIP() << "skipped: needs root to act as other users";
    }
  }
};

TEST_F(security_test, only_the_daemons_user_and_group_can_send) {
  process run({"-c", conf_holding("0\n")});
  ASSERT_TRUE(run.wait_receiving());
  const int queue = fixture_queue_id();
  const gid_t daemon_group = ::getegid();
  const auto send_as = [queue](uid_t uid, gid_t gid) {
    return run_as(uid, gid, [queue] { return send_to(queue, 5, "from outside") == 0 ? 0 : errno; });
  };
  EXPECT_EQ(send_as(nobody, nobody), EACCES) << "a stranger";
  EXPECT_EQ(queued_messages(), 0U);
  EXPECT_EQ(send_as(nobody, daemon_group), 0) << "a member of the daemon's group";
  ASSERT_TRUE(run.wait_for_out("Debug: 1\n"));
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  EXPECT_EQ(shown_messages(run.out()).size(), 1U) << run.out();
}

TEST_F(security_test, a_squatted_queue_handed_over_to_root_is_still_refused) {
  // The squatter creates the queue and then gives it to root; only the
  // creator field still tells.
  const key_t key = ostrel::derive_queue_key(key_file_path.c_str());
  ASSERT_EQ(run_as(nobody, nobody,
                   [key] {
                     const int queue = ::msgget(key, IPC_CREAT | IPC_EXCL | 0666);
                     msqid_ds state = {};
                     if (queue < 0 || ::msgctl(queue, IPC_STAT, &state) != 0) {
                       return 1;
                     }
                     state.msg_perm.uid = 0;
                     return ::msgctl(queue, IPC_SET, &state) == 0 ? 0 : 2;
                   }),
            0);
  ASSERT_EQ(queue_state().msg_perm.uid, 0U);
  process run({});
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  EXPECT_EQ(run.err(), "Can not use request queue: it belongs to uid 65534\n");
  EXPECT_EQ(queue_state().msg_perm.mode & 0777U, 0666U) << "a refused queue is left alone";
}

TEST_F(security_test, the_daemons_own_queue_loses_every_right_of_others) {
  struct {
    unsigned mode;
    unsigned restricted;
  } const cases[] = {{0666, 0660}, {0602, 0600}, {0604, 0600}, {0640, 0640}, {0600, 0600}};
  for (const auto& c : cases) {
    const key_t key = ostrel::derive_queue_key(key_file_path.c_str());
    const int queue = ::msgget(key, IPC_CREAT | IPC_EXCL | static_cast<int>(c.mode));
    ASSERT_GE(queue, 0) << std::strerror(errno);
    {
      process run({});
      ASSERT_TRUE(run.wait_receiving());
      EXPECT_EQ(queue_state().msg_perm.mode & 0777U, c.restricted) << std::oct << c.mode;
      EXPECT_EQ(run_as(nobody, nobody, [queue] { return send_to(queue, 5, "x") == 0 ? 0 : errno; }), EACCES);
      run.send_signal(SIGINT);
      EXPECT_EQ(exit_code(run.wait_exit()), 0);
    }
    ASSERT_EQ(::msgctl(queue, IPC_RMID, nullptr), 0);
  }
}

TEST_F(security_test, control_characters_of_any_request_never_reach_the_log_raw) {
  std::string hostile;
  for (int byte = 1; byte < 0x20; ++byte) {
    hostile += static_cast<char>(byte);
  }
  hostile += '\x7f';
  process run({"-c", conf_holding("0\n")});
  ASSERT_TRUE(run.wait_receiving());
  send_request(ostrel::upgrade_request_type, fixture_dir + "/" + hostile + ".out");  // served
  send_request(ostrel::upgrade_request_type, fixture_dir + "/missing/" + hostile);   // refused
  send_request(ostrel::upgrade_request_type, fixture_dir + "/missing/\n<11>Dec 18 ostreld[1]: forged");
  ASSERT_TRUE(system_log.wait_for("Can not open output file", 2)) << system_log.dump();
  ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
  run.send_signal(SIGINT);
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
  ASSERT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
  for (const syslog_entry& entry : system_log.entries()) {
    for (const char c : entry.text) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f)
          << "raw byte " << static_cast<int>(byte) << " in " << entry.text;
    }
    EXPECT_EQ(entry.pid, run.pid()) << entry.text;
  }
  EXPECT_EQ(system_log.matching("forged")[0].text,
            "Can not open output file: " + fixture_dir +
                "/missing/\\012<11>Dec 18 ostreld[1]: forged, error: No such file or directory");
  EXPECT_EQ(read_file(fixture_dir + "/" + hostile + ".out"), "upgraded\n");
}

TEST_F(security_test, every_file_the_daemon_creates_is_0640_or_stricter) {
  const auto mode_of = [](const std::string& path) {
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777U) : 07777U;
  };
  // The foreground daemon inherits whatever mask it is given: here none.
  const mode_t previous_mask = ::umask(0);
  {
    const std::string output = fixture_dir + "/foreground.out";
    process run({"-c", conf_holding("0\n"), "-l", fixture_dir + "/foreground.log"});
    ::umask(previous_mask);
    ASSERT_TRUE(run.wait_receiving());
    send_request(ostrel::upgrade_request_type, output);
    ASSERT_TRUE(system_log.wait_for("exited with status 0")) << system_log.dump();
    run.send_signal(SIGINT);
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
    EXPECT_EQ(mode_of(fixture_dir + "/foreground.log"), 0640U);
    EXPECT_EQ(mode_of(output), 0640U);
  }
  {
    const std::string pid_path = fixture_dir + "/ostreld.pid";
    const std::string output = fixture_dir + "/daemon.out";
    process launch({"-d", "-p", pid_path, "-c", conf_path(), "-l", fixture_dir + "/daemon.log"});
    ASSERT_EQ(exit_code(launch.wait_exit()), 0) << launch.err();
    const pid_t daemon = pid_in(pid_path);
    kill_at_teardown(daemon);
    ASSERT_TRUE(wait_for_syscall(daemon, syscall_msgrcv));
    send_request(ostrel::upgrade_request_type, output);
    ASSERT_TRUE(system_log.wait_for("exited with status 0", 2)) << system_log.dump();
    EXPECT_EQ(mode_of(pid_path), 0640U);
    EXPECT_EQ(mode_of(fixture_dir + "/daemon.log"), 0640U);
    EXPECT_EQ(mode_of(output), 0640U);
    ASSERT_EQ(::kill(daemon, SIGINT), 0);
    EXPECT_TRUE(wait_gone(daemon));
  }
}

TEST_F(security_test, a_pid_file_that_another_instance_took_over_is_never_removed) {
  // The first instance's file is deleted under it and a second instance
  // takes the name; stopping the first must leave the second's file alone.
  const std::string pid_path = fixture_dir + "/ostreld.pid";
  process first_launch({"-d", "-p", pid_path, "-c", conf_holding("0\n")});
  ASSERT_EQ(exit_code(first_launch.wait_exit()), 0) << first_launch.err();
  const pid_t first = pid_in(pid_path);
  kill_at_teardown(first);
  ASSERT_TRUE(wait_for_syscall(first, syscall_msgrcv));
  ASSERT_EQ(::unlink(pid_path.c_str()), 0);

  process second_launch({"-d", "-p", pid_path, "-c", conf_path()});
  ASSERT_EQ(exit_code(second_launch.wait_exit()), 0) << second_launch.err();
  const pid_t second = pid_in(pid_path);
  kill_at_teardown(second);
  ASSERT_NE(first, second);
  ASSERT_TRUE(wait_for_syscall(second, syscall_msgrcv));

  ASSERT_EQ(::kill(first, SIGINT), 0);
  ASSERT_TRUE(wait_gone(first));
  EXPECT_EQ(read_file(pid_path), std::to_string(second) + "\n");
  EXPECT_EQ(lock_holder(pid_path), second);
  ASSERT_EQ(::kill(second, SIGINT), 0);
  ASSERT_TRUE(wait_gone(second));
  struct stat status = {};
  EXPECT_NE(::stat(pid_path.c_str(), &status), 0) << "the holder removes its own file";
}

// ---- memory and descriptors under valgrind

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif
#else
constexpr bool sanitizer_build = false;
#endif

class memcheck_test : public reliability_test {
 protected:
  void SetUp() override {
    if (sanitizer_build) {
      GTEST_SKIP() << "skipped: valgrind can't run a sanitizer build";
    }
    if (::access(valgrind_path, X_OK) != 0) {
      GTEST_SKIP() << "skipped: no " << valgrind_path;
    }
    reliability_test::SetUp();
    // The script lists its own descriptors into its output file.
    write_script("ls /proc/$$/fd\n");
  }

  static std::vector<std::string> under_valgrind(const std::vector<std::string>& daemon_arguments) {
    std::vector<std::string> arguments{"--track-fds=yes", "--leak-check=full", "--error-exitcode=1",
                                       "--log-file=" + fixture_dir + "/valgrind.%p.log", daemon_path};
    arguments.insert(arguments.end(), daemon_arguments.begin(), daemon_arguments.end());
    return arguments;
  }

  static std::string valgrind_log(pid_t pid) {
    return read_file(fixture_dir + "/valgrind." + std::to_string(pid) + ".log");
  }

  // Serves a type-5 and a type-1 request, reloads, and checks what the
  // script inherited. The daemon has stopped waiting when this returns.
  void serve_representative_requests(pid_t daemon, std::size_t nth_run) {
    ASSERT_TRUE(wait_for_syscall(daemon, syscall_msgrcv));
    send_request(5, "shown only");
    const std::string output = fixture_dir + "/fds" + std::to_string(nth_run) + ".out";
    send_request(ostrel::upgrade_request_type, output);
    ASSERT_TRUE(system_log.wait_for("exited with status 0", nth_run, 60s)) << system_log.dump();
    EXPECT_EQ(lines_of(read_file(output)), (std::vector<std::string>{"0", "1", "2", "255"}))
        << "descriptors the script inherited";
    ASSERT_EQ(::kill(daemon, SIGHUP), 0);
    ASSERT_TRUE(system_log.wait_for("Reloaded configuration file", nth_run, 60s)) << system_log.dump();
    ASSERT_TRUE(wait_for_syscall(daemon, syscall_msgrcv, 60s));
    ASSERT_EQ(::kill(daemon, SIGINT), 0);
  }

  // Beyond 0, 1 and 2, only valgrind's own log may be open at the exit.
  static void expect_clean(const std::string& log, bool check_descriptors) {
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    if (!check_descriptors) {
      return;
    }
    EXPECT_NE(log.find("FILE DESCRIPTORS: "), std::string::npos) << log;
    for (const std::string& line : lines_of(log)) {
      if (line.find("Open file descriptor") != std::string::npos) {
        EXPECT_NE(line.find(fixture_dir + "/valgrind."), std::string::npos) << log;
      }
    }
  }

  static constexpr const char* valgrind_path = "/usr/bin/valgrind";
};

TEST_F(memcheck_test, a_foreground_run_leaks_no_memory_and_no_descriptor) {
  process run(under_valgrind({"-c", conf_holding("0\n"), "-l", log_path()}), valgrind_path);
  serve_representative_requests(run.pid(), 1);
  const std::optional<int> status = run.wait_exit(60s);
  EXPECT_EQ(exit_code(status), 0) << run.err() << valgrind_log(run.pid());
  expect_clean(valgrind_log(run.pid()), true);
  EXPECT_TRUE(system_log.wait_for("Stopped " + daemon_path)) << system_log.dump();
}

TEST_F(memcheck_test, a_detached_run_leaks_no_memory_and_no_descriptor) {
  const std::string pid_path = fixture_dir + "/ostreld.pid";
  process launch(under_valgrind({"-d", "-p", pid_path, "-c", conf_holding("0\n"), "-l", log_path()}),
                 valgrind_path);
  ASSERT_EQ(exit_code(launch.wait_exit(60s)), 0) << launch.err();
  const pid_t daemon = pid_in(pid_path);
  ASSERT_GT(daemon, 0);
  kill_at_teardown(daemon);
  serve_representative_requests(daemon, 1);
  ASSERT_TRUE(wait_gone(daemon, 60s));
  ASSERT_TRUE(poll_until(wait_limit,
                         [&] { return valgrind_log(daemon).find("ERROR SUMMARY") != std::string::npos; }));
  expect_clean(valgrind_log(daemon), true);
  EXPECT_TRUE(read_file(pid_path).empty());
  // The launcher and the first child end at once without cleaning up; only
  // their memory verdict counts. (The script's child of the daemon leaves a
  // log without a verdict: it execs a program that valgrind doesn't follow.)
  std::size_t verdicts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir)) {
    if (entry.path().filename().string().rfind("valgrind.", 0) != 0) {
      continue;
    }
    const std::string log = read_file(entry.path().string());
    if (log.find("ERROR SUMMARY") != std::string::npos) {
      ++verdicts;
      expect_clean(log, false);
    }
  }
  EXPECT_EQ(verdicts, 3U) << "launcher, first child and daemon";
}

}  // namespace
}  // namespace ostrel_test
