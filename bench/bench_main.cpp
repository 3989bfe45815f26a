// ostrel_bench: the daemon side by side with the smallest programs that do
// the same work, in one run, each figure against its goal.
//
// Runs as root in a private IPC namespace (its queues are its own) and a
// private mount namespace in which the daemon's fixture directory is a fresh
// tmpfs and /dev is a small tmpfs whose /dev/log a thread drains, as a system
// log would. Rounds are interleaved (A B A B ...) after one warm-up pair; a
// figure is the median with min and max, and a ratio is taken per pair.
//
// Usage: ostrel_bench [--rounds N] [--config production|bare|both]
//                     [--only
//                     trivial|sudo|cancel|metrics|rate|wait|waitcpu|bigjournal|waiters|startup|idle|syncs|syscalls]
//                     [--wrap 'COMMAND'] [--polling-syslog]
// --wrap puts COMMAND before the daemon in the request and rate rounds (for a
// profiler); --polling-syslog makes the stand-in system log poll, so that the
// daemon's log lines wake nobody.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "sandbox.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* bench_dir = OSTREL_BENCH_DIR;
constexpr const char* daemon_path = OSTREL_BENCH_DAEMON;
constexpr const char* daemon_sudo_path = OSTREL_BENCH_DAEMON_SUDO;
constexpr const char* direct_path = OSTREL_BENCH_DIRECT;
constexpr const char* raw_path = OSTREL_BENCH_RAW;
constexpr const char* minimal_path = OSTREL_BENCH_MINIMAL;  // empty without a C compiler
constexpr const char* minimal_cxx_path = OSTREL_BENCH_MINIMAL_CXX;
constexpr const char* stamp_path = OSTREL_BENCH_STAMP;
constexpr const char* client_path = OSTREL_BENCH_CLIENT;
constexpr const char* key_file_path = OSTREL_BENCH_DIR "/ostrelkey.json";
constexpr const char* script_path = OSTREL_BENCH_DIR "/upgradeapache2.sh";
constexpr const char* tool_path = OSTREL_BENCH_DIR "/sudo";
constexpr const char* conf_file_path = OSTREL_BENCH_DIR "/delay0.conf";
constexpr const char* output_path = OSTREL_BENCH_DIR "/upgrade.out";
constexpr const char* pid_file_path = OSTREL_BENCH_DIR "/ostreld.pid";
constexpr const char* log_fifo_path = OSTREL_BENCH_DIR "/log.fifo";
// The daemon's state directory, as the service's runtime directory.
constexpr const char* state_dir_path = OSTREL_BENCH_DIR "/state";
constexpr const char* host_dev_path = OSTREL_BENCH_DIR "/.host-dev";
constexpr const char* real_sudo_path = "/usr/bin/sudo";

constexpr int queue_project_id = 71;
constexpr long syscall_msgrcv = SYS_msgrcv;
constexpr auto wait_limit = std::chrono::seconds(120);
// How often the benchmark's own threads look for work: short against a
// round, long enough to cost the observer CPU little.
constexpr auto poll_interval = std::chrono::microseconds(50);

constexpr long trivial_requests = 250;
constexpr long sudo_requests = 30;
constexpr long rate_messages = 20000;
constexpr int idle_seconds = 10;
constexpr int startup_rounds = 21;
// Requests per round of the wait figure.
constexpr int wait_requests_per_round = 3;

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  (void)std::fputs("ostrel_bench: ", stderr);
  (void)std::vfprintf(stderr, format, arguments);
  (void)std::fputc('\n', stderr);
  va_end(arguments);
  std::exit(EXIT_FAILURE);
}

void check(bool ok, const char* what) {
  if (!ok) {
    fail("%s: %s", what, std::strerror(errno));
  }
}

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check(fd >= 0, path.c_str());
  check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), path.c_str());
  ::close(fd);
}

// ---- namespaces and the fixture

// The benchmark's own threads (the sender, the log stream reader, the system
// log) run on one CPU and what is measured on the others, so that a wake-up
// of ours never queues on the CPU the daemon or its child is using.
bool polling_system_log = false;
cpu_set_t observer_cpus;
cpu_set_t measured_cpus;
bool split_cpus = false;

void choose_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  check(::sched_getaffinity(0, sizeof allowed, &allowed) == 0, "sched_getaffinity");
  measured_cpus = allowed;
  CPU_ZERO(&observer_cpus);
  if (CPU_COUNT(&allowed) < 2) {
    observer_cpus = allowed;
    return;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &observer_cpus);
      CPU_CLR(cpu, &measured_cpus);
      break;
    }
  }
  split_cpus = true;
}

void run_on(const cpu_set_t& cpus) {
  if (split_cpus) {
    check(::sched_setaffinity(0, sizeof cpus, &cpus) == 0, "sched_setaffinity");
  }
}

// A system log that takes every datagram and keeps nothing.
void start_system_log() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  check(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind /dev/log");
  ::chmod("/dev/log", 0666);
  std::thread([fd] {
    run_on(observer_cpus);
    char entry[8192];
    for (;;) {
      if (polling_system_log) {
        while (::recv(fd, entry, sizeof entry, MSG_DONTWAIT) >= 0) {
        }
        std::this_thread::sleep_for(poll_interval);
      } else {
        (void)::recv(fd, entry, sizeof entry, 0);
      }
    }
  }).detach();
}

// The production configuration, as under the unit: NOTIFY_SOCKET names a
// socket that a thread drains, as the service manager reads it, and
// journald's socket is one of ours, drained too, on a tmpfs over
// /run/systemd. The bare configuration has neither: the journal socket is
// renamed aside and the variable unset.
constexpr const char* notify_socket_path = "/run/systemd/ostrel-bench-notify";
constexpr const char* journald_socket_path = "/run/systemd/journal/socket";
constexpr const char* journal_socket_aside = "/run/systemd/journal/socket.bare";
const char* configuration_name = "bare";

void drain_socket_at(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  check(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, path);
  const int buffer_bytes = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  std::thread([fd] {
    run_on(observer_cpus);
    char entry[65536];
    for (;;) {
      (void)::recv(fd, entry, sizeof entry, 0);
    }
  }).detach();
}

void set_up_production_sockets() {
  struct stat run_systemd = {};
  // A tmpfs of our own where the host has the directory; else over /run.
  const char* mount_point = ::stat("/run/systemd", &run_systemd) == 0 ? "/run/systemd" : "/run";
  check(::mount("tmpfs", mount_point, "tmpfs", 0, "mode=0755") == 0, "tmpfs over /run/systemd");
  (void)::mkdir("/run/systemd", 0755);
  check(::mkdir("/run/systemd/journal", 0755) == 0, "journal directory");
  drain_socket_at(notify_socket_path);
  drain_socket_at(journal_socket_aside);
}

void use_configuration(bool production) {
  configuration_name = production ? "production" : "bare";
  if (production) {
    check(::setenv("NOTIFY_SOCKET", notify_socket_path, 1) == 0, "setenv");
    check(::rename(journal_socket_aside, journald_socket_path) == 0, "journal socket in place");
  } else {
    check(::unsetenv("NOTIFY_SOCKET") == 0, "unsetenv");
    struct stat in_place = {};
    if (::stat(journald_socket_path, &in_place) == 0) {
      check(::rename(journald_socket_path, journal_socket_aside) == 0, "journal socket aside");
    }
  }
}

void enter_bench_namespaces() {
  if (::geteuid() != 0) {
    std::puts("skipped: the benchmark runs as root (private IPC and mount namespaces)");
    std::exit(EXIT_SUCCESS);
  }
  check(::unshare(CLONE_NEWIPC | CLONE_NEWNS) == 0, "unshare");
  choose_cpus();
  run_on(observer_cpus);
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  check(::mount("tmpfs", bench_dir, "tmpfs", 0, "mode=0755") == 0, "tmpfs fixture");
  try {
    ostrel_sandbox::lay_out_dev(host_dev_path);
  } catch (const std::runtime_error& error) {
    fail("%s", error.what());
  }
  start_system_log();
  set_up_production_sockets();
  // A detached daemon becomes our child, so we can wait for it.
  check(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "subreaper");

  write_file(key_file_path, "{}\n");
  write_file(script_path, "exit 0\n", 0755);
  write_file(conf_file_path, "0\n");
  check(::mkdir(state_dir_path, 0755) == 0, "state directory");
  check(::symlink("/usr/bin/true", tool_path) == 0, "tool link");
}

// ---- processes

struct child_io {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: ours
};

// cpus: where the child runs (and what it starts), the measured CPUs by default.
pid_t spawn(const std::vector<std::string>& arguments, child_io io = {}, const cpu_set_t* cpus = nullptr) {
  ostrel_support::child_setup setup;
  setup.program = arguments.front();
  setup.argv = arguments;
  setup.in = io.in >= 0 ? io.in : ostrel_support::null_stream;
  setup.out = io.out >= 0 ? io.out : ostrel_support::null_stream;
  setup.err = io.err >= 0 ? io.err : ostrel_support::inherit_stream;
  run_on(cpus != nullptr ? *cpus : measured_cpus);
  pid_t pid = -1;
  try {
    pid = ostrel_support::start_child(setup);
  } catch (const std::runtime_error& error) {
    fail("%s", error.what());
  }
  run_on(observer_cpus);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    check(errno == EINTR, "waitpid");
  }
  return status;
}

// Asks a process to stop with sig, and kills it if it has not ended in time.
// A detached daemon that is not (yet) our child is watched with kill.
void stop(pid_t pid, int sig) {
  ::kill(pid, sig);
  const auto deadline = clock_type::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && ::kill(pid, 0) != 0)) {
      return;
    }
    if (clock_type::now() > deadline) {
      ::kill(pid, SIGKILL);
      wait_exit(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct proc_status {
  long hwm_kb = -1;
  long rss_anon_kb = -1;
  long voluntary = -1;
  long involuntary = -1;
};

proc_status read_status(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  proc_status status;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    long value = -1;
    fields >> name >> value;
    if (name == "VmHWM:") {
      status.hwm_kb = value;
    } else if (name == "RssAnon:") {
      status.rss_anon_kb = value;
    } else if (name == "voluntary_ctxt_switches:") {
      status.voluntary = value;
    } else if (name == "nonvoluntary_ctxt_switches:") {
      status.involuntary = value;
    }
  }
  return status;
}

// Time on a CPU and time waiting for one, in seconds.
struct cpu_times {
  double running = 0;
  double waiting = 0;
};

cpu_times read_cpu_times(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  double running = 0;
  double waiting = 0;
  file >> running >> waiting;
  return {running * 1e-9, waiting * 1e-9};
}

long current_syscall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

void wait_for_syscall(pid_t pid, long number) {
  const auto deadline = clock_type::now() + wait_limit;
  while (current_syscall(pid) != number) {
    if (clock_type::now() > deadline) {
      fail("process %d never blocked in system call %ld", static_cast<int>(pid), number);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reaps what a detached start left to us (the intermediate child).
void reap_orphans() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// The pid in the PID file of a daemon that has said it is ready.
pid_t pid_from_file() {
  std::ifstream pid_file(pid_file_path);
  long pid = -1;
  pid_file >> pid;
  if (pid <= 0) {
    fail("no PID file after the launcher returned");
  }
  return static_cast<pid_t>(pid);
}

// Starts program detached, as the service runs it (so a script's stderr is
// the pipe the daemon reads), with -p and the benchmark's configuration
// before more; the daemon's pid once its launcher has returned.
pid_t start_detached(const std::string& program, const std::vector<std::string>& more = {},
                     const cpu_set_t* cpus = nullptr) {
  std::vector<std::string> command = {program, "-d", "-p", pid_file_path, "-c", conf_file_path};
  command.insert(command.end(), more.begin(), more.end());
  const int status = wait_exit(spawn(command, {}, cpus));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the daemon did not start (launcher status %d)", status);
  }
  reap_orphans();
  return pid_from_file();
}

char read_byte(int fd) {
  char byte = 0;
  ssize_t count = 0;
  while ((count = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (count != 1) {
    fail("a helper ended early");
  }
  return byte;
}

// ---- the log stream as a FIFO: the heartbeat line tells exactly when a
// cycle has ended

// Held open for reading and writing, so the writer never sees a FIFO without
// a reader and we never see an end of file. Read by polling: a reader
// blocked in read() would be woken by every heartbeat, and that cross-CPU
// wake-up would be charged to the daemon's cycle.
int make_fifo(const std::string& path) {
  ::unlink(path.c_str());
  check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  check(fd >= 0, "open FIFO");
  return fd;
}

class heartbeat_reader {
 public:
  explicit heartbeat_reader(std::string path) : path_(std::move(path)), fd_(make_fifo(path_)) {
    thread_ = std::thread([this] {
      run_on(observer_cpus);
      drain();
    });
  }
  heartbeat_reader(const heartbeat_reader&) = delete;
  heartbeat_reader& operator=(const heartbeat_reader&) = delete;
  heartbeat_reader(heartbeat_reader&&) = delete;
  heartbeat_reader& operator=(heartbeat_reader&&) = delete;
  ~heartbeat_reader() {
    const char end = end_byte;
    (void)::write(fd_, &end, 1);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  [[nodiscard]] const std::string& path() const { return path_; }

  // Waits until count lines have come; returns when the last of them was read.
  clock_type::time_point wait_lines(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    reached_.reset();
    if (lines_ >= count) {
      target_ = 0;
      return clock_type::now();
    }
    target_ = count;
    if (!changed_.wait_for(lock, wait_limit, [&] { return reached_.has_value(); })) {
      fail("the log stream stopped after %llu of %llu lines", static_cast<unsigned long long>(lines_),
           static_cast<unsigned long long>(count));
    }
    const clock_type::time_point when = *reached_;
    reached_.reset();
    return when;
  }

 private:
  static constexpr char end_byte = '\x04';

  void drain() {
    char chunk[65536];
    for (;;) {
      const ssize_t count = ::read(fd_, chunk, sizeof chunk);
      if (count <= 0) {
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
          std::this_thread::sleep_for(poll_interval);
          continue;
        }
        return;
      }
      const auto when = clock_type::now();
      const char* const begin = chunk;
      const char* const end = chunk + count;
      const std::uint64_t new_lines = static_cast<std::uint64_t>(std::count(begin, end, '\n'));
      const bool ended = std::find(begin, end, end_byte) != end;
      {
        const std::lock_guard lock(mutex_);
        lines_ += new_lines;
        if (target_ != 0 && lines_ >= target_) {
          target_ = 0;
          reached_ = when;
          changed_.notify_all();
        }
      }
      if (ended) {
        return;
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t lines_ = 0;
  std::uint64_t target_ = 0;
  std::optional<clock_type::time_point> reached_;
};

// ---- queue rounds: a receiver (the daemon or the raw loop) is sent count
// messages and timed from the first send to the heartbeat that follows the
// last cycle

struct round_result {
  double seconds = 0;
  proc_status status;
  cpu_times cpu;
};

enum class receiver_kind { daemon, raw_loop };

void send_all(int queue_id, long type, const std::string& text, long count) {
  struct {
    long mtype;
    char mtext[8192];
  } message = {};
  message.mtype = type;
  std::memcpy(message.mtext, text.data(), text.size());
  // A sender blocked in msgsnd would be woken by every receive; a real
  // sender puts its request and goes. So the queue is refilled by polling.
  for (long i = 0; i < count; ++i) {
    while (::msgsnd(queue_id, &message, text.size(), IPC_NOWAIT) != 0) {
      check(errno == EINTR || errno == EAGAIN, "msgsnd");
      std::this_thread::sleep_for(poll_interval);
    }
  }
}

// Words put before the daemon's command line (--wrap), e.g. a profiler.
std::vector<std::string> daemon_wrapper;

round_result queue_round(receiver_kind kind, const std::string& program, long type, const std::string& text,
                         long count) {
  heartbeat_reader heartbeat(log_fifo_path);
  pid_t pid = -1;
  if (kind == receiver_kind::daemon && daemon_wrapper.empty()) {
    pid = start_detached(program, {"-l", heartbeat.path()});
  } else if (kind == receiver_kind::daemon) {
    // A profiler follows the foreground daemon more easily than a detached one.
    std::vector<std::string> command = daemon_wrapper;
    command.insert(command.end(), {program, "-c", conf_file_path, "-l", heartbeat.path()});
    pid = spawn(command);
  } else {
    pid = spawn({program, key_file_path, heartbeat.path()});
  }
  heartbeat.wait_lines(1);
  const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
  check(queue_id >= 0, "msgget");

  const cpu_times cpu_before = read_cpu_times(pid);
  const auto start = clock_type::now();
  send_all(queue_id, type, text, count);
  const auto end = heartbeat.wait_lines(static_cast<std::uint64_t>(count) + 1);

  round_result result;
  result.seconds = seconds_between(start, end);
  result.status = read_status(pid);
  const cpu_times cpu_after = read_cpu_times(pid);
  result.cpu = {cpu_after.running - cpu_before.running, cpu_after.waiting - cpu_before.waiting};
  stop(pid, kind == receiver_kind::daemon ? SIGINT : SIGKILL);
  check(::msgctl(queue_id, IPC_RMID, nullptr) == 0, "remove queue");
  return result;
}

// same_work: the loop also reads the child's stderr from a pipe and appends
// the run's journal lines, as the daemon must.
round_result direct_round(const std::string& tool, long count, bool same_work) {
  int to_child[2];
  int from_child[2];
  check(::pipe2(to_child, O_CLOEXEC) == 0 && ::pipe2(from_child, O_CLOEXEC) == 0, "pipe");
  std::vector<std::string> argv = {direct_path, std::to_string(count), tool, script_path, output_path};
  if (same_work) {
    argv.emplace_back(state_dir_path);
  }
  const pid_t pid = spawn(argv, {to_child[0], from_child[1]});
  ::close(to_child[0]);
  ::close(from_child[1]);
  read_byte(from_child[0]);
  const cpu_times cpu_before = read_cpu_times(pid);
  const auto start = clock_type::now();
  check(::write(to_child[1], "g", 1) == 1, "start the direct loop");
  read_byte(from_child[0]);
  const auto end = clock_type::now();
  const cpu_times cpu_after = read_cpu_times(pid);
  ::close(to_child[1]);
  ::close(from_child[0]);
  if (const int status = wait_exit(pid); !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the direct loop failed");
  }
  round_result result;
  result.seconds = seconds_between(start, end);
  result.cpu = {cpu_after.running - cpu_before.running, cpu_after.waiting - cpu_before.waiting};
  return result;
}

// ---- statistics and printing

struct summary {
  double median = 0;
  double min = 0;
  double max = 0;
};

summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::vector<std::string> goals_missed;

void print_header() {
  std::printf("%-46s %12s %12s %12s  %-14s %s\n", "figure", "median", "min", "max", "goal", "result");
}

void print_figure(const std::string& name, const summary& s, double scale, const char* unit) {
  char median[32];
  char min[32];
  char max[32];
  (void)std::snprintf(median, sizeof median, "%.3f %s", s.median * scale, unit);
  (void)std::snprintf(min, sizeof min, "%.3f %s", s.min * scale, unit);
  (void)std::snprintf(max, sizeof max, "%.3f %s", s.max * scale, unit);
  std::printf("%-46s %12s %12s %12s\n", name.c_str(), median, min, max);
}

void print_goal(const std::string& name, const summary& s, const char* format, const char* goal_text,
                bool met) {
  char median[32];
  char min[32];
  char max[32];
  (void)std::snprintf(median, sizeof median, format, s.median);
  (void)std::snprintf(min, sizeof min, format, s.min);
  (void)std::snprintf(max, sizeof max, format, s.max);
  std::printf("%-46s %12s %12s %12s  %-14s %s\n", name.c_str(), median, min, max, goal_text,
              met ? "met" : "NOT MET");
  if (!met) {
    goals_missed.push_back(std::string(configuration_name) + ":" + name);
  }
  (void)std::fflush(stdout);
}

void print_count(const std::string& name, double count) {
  std::printf("%-46s %12.0f\n", name.c_str(), count);
}

void print_skipped(const std::string& name, const std::string& goal_text, const std::string& why) {
  std::printf("%-46s %12s %12s %12s  %-14s skipped: %s\n", name.c_str(), "-", "-", "-", goal_text.c_str(),
              why.c_str());
  (void)std::fflush(stdout);
}

// Runs rounds pairs of a and b, interleaved, after one warm-up pair; each is
// told whether its round counts (false in the warm-up pair).
void interleave(int rounds, const std::function<void(bool)>& a, const std::function<void(bool)>& b) {
  a(false);
  b(false);
  for (int i = 0; i < rounds; ++i) {
    a(true);
    b(true);
  }
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> result;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    result.push_back(a[i] / b[i]);
  }
  return result;
}

// ---- the figures

std::vector<double> rss_anon_serving;
std::vector<double> hwm_serving;

void per_request(const std::string& label, const std::string& daemon, const std::string& tool, long count,
                 int rounds, double goal) {
  std::vector<double> daemon_times;
  std::vector<double> direct_times;
  std::vector<double> daemon_cpu;
  std::vector<double> direct_cpu;
  std::vector<double> daemon_wait;
  std::vector<double> direct_wait;
  std::vector<double> same_work_times;
  std::vector<double> same_work_cpu;
  const auto n = static_cast<double>(count);
  interleave(
      rounds,
      [&](bool warm) {
        const round_result r = queue_round(receiver_kind::daemon, daemon, 1, output_path, count);
        if (warm) {
          daemon_times.push_back(r.seconds / n);
          daemon_cpu.push_back(r.cpu.running / n);
          daemon_wait.push_back(r.cpu.waiting / n);
          rss_anon_serving.push_back(static_cast<double>(r.status.rss_anon_kb));
          hwm_serving.push_back(static_cast<double>(r.status.hwm_kb));
        }
      },
      [&](bool warm) {
        const round_result r = direct_round(tool, count, false);
        const round_result same_work = direct_round(tool, count, true);
        if (warm) {
          direct_times.push_back(r.seconds / n);
          direct_cpu.push_back(r.cpu.running / n);
          direct_wait.push_back(r.cpu.waiting / n);
          same_work_times.push_back(same_work.seconds / n);
          same_work_cpu.push_back(same_work.cpu.running / n);
        }
      });
  std::printf("per request, %s (N=%ld)\n", label.c_str(), count);
  print_figure("  daemon", summarize(daemon_times), 1e3, "ms");
  print_figure("  direct loop", summarize(direct_times), 1e3, "ms");
  print_figure("  daemon's own CPU time", summarize(daemon_cpu), 1e6, "us");
  print_figure("  direct loop's own CPU time", summarize(direct_cpu), 1e6, "us");
  std::vector<double> added_cpu;
  for (std::size_t i = 0; i < daemon_cpu.size() && i < direct_cpu.size(); ++i) {
    added_cpu.push_back(daemon_cpu[i] - direct_cpu[i]);
  }
  print_figure("  CPU time the daemon adds (per pair)", summarize(added_cpu), 1e6, "us");
  print_figure("  daemon's wait for a CPU", summarize(daemon_wait), 1e6, "us");
  print_figure("  direct loop's wait for a CPU", summarize(direct_wait), 1e6, "us");
  const summary ratio = summarize(ratios(daemon_times, direct_times));
  char goal_text[32];
  (void)std::snprintf(goal_text, sizeof goal_text, "<= %.2f", goal);
  print_goal("  daemon/direct", ratio, "%.4f", goal_text, ratio.median <= goal);
  // The same loop doing what a served request must cost besides the spawn:
  // what is left of the ratio is the daemon's own.
  print_figure("  same-work loop (stderr pipe, journal)", summarize(same_work_times), 1e3, "ms");
  print_figure("  same-work loop's own CPU time", summarize(same_work_cpu), 1e6, "us");
  print_figure("  daemon/same-work loop", summarize(ratios(daemon_times, same_work_times)), 1, "");
}

// What the cancel check costs a type-1 request: the daemon serving requests
// with a request id, whose cancel it looks for (one fstatat that finds
// none), beside the same daemon serving the same requests without an id.
void cancel_check(int rounds) {
  std::vector<double> with_id_times;
  std::vector<double> without_id_times;
  std::vector<double> with_id_cpu;
  std::vector<double> without_id_cpu;
  const std::string with_id = std::string(output_path) + '\0' + "request-id=bench-1";
  const auto n = static_cast<double>(trivial_requests);
  interleave(
      rounds,
      [&](bool warm) {
        const round_result r = queue_round(receiver_kind::daemon, daemon_path, 1, with_id, trivial_requests);
        if (warm) {
          with_id_times.push_back(r.seconds / n);
          with_id_cpu.push_back(r.cpu.running / n);
        }
      },
      [&](bool warm) {
        const round_result r =
            queue_round(receiver_kind::daemon, daemon_path, 1, output_path, trivial_requests);
        if (warm) {
          without_id_times.push_back(r.seconds / n);
          without_id_cpu.push_back(r.cpu.running / n);
        }
      });
  std::printf("cancel check, per request, trivial child (N=%ld)\n", trivial_requests);
  print_figure("  daemon, requests with an id", summarize(with_id_times), 1e3, "ms");
  print_figure("  daemon, requests without", summarize(without_id_times), 1e3, "ms");
  std::vector<double> added_cpu;
  for (std::size_t i = 0; i < with_id_cpu.size() && i < without_id_cpu.size(); ++i) {
    added_cpu.push_back(with_id_cpu[i] - without_id_cpu[i]);
  }
  print_figure("  CPU time an id adds (per pair)", summarize(added_cpu), 1e6, "us");
  const summary ratio = summarize(ratios(with_id_times, without_id_times));
  print_goal("  with id/without", ratio, "%.4f", "<= 1.02", ratio.median <= 1.02);
}

void message_rate(int rounds) {
  std::vector<double> daemon_rates;
  std::vector<double> raw_rates;
  const std::string text = "bench";
  interleave(
      rounds,
      [&](bool warm) {
        const round_result r = queue_round(receiver_kind::daemon, daemon_path, 5, text, rate_messages);
        if (warm) {
          daemon_rates.push_back(static_cast<double>(rate_messages) / r.seconds);
          rss_anon_serving.push_back(static_cast<double>(r.status.rss_anon_kb));
          hwm_serving.push_back(static_cast<double>(r.status.hwm_kb));
        }
      },
      [&](bool warm) {
        const round_result r = queue_round(receiver_kind::raw_loop, raw_path, 5, text, rate_messages);
        if (warm) {
          raw_rates.push_back(static_cast<double>(rate_messages) / r.seconds);
        }
      });
  std::printf("type-5 message rate (N=%ld)\n", rate_messages);
  print_figure("  daemon", summarize(daemon_rates), 1e-3, "k/s");
  print_figure("  raw loop", summarize(raw_rates), 1e-3, "k/s");
  const summary ratio = summarize(ratios(daemon_rates, raw_rates));
  print_goal("  daemon/raw loop", ratio, "%.4f", ">= 0.80", ratio.median >= 0.8);
}

struct floor_program {
  std::string name;
  std::string path;
  pid_t pid = -1;
  proc_status before;
  proc_status after;
};

pid_t start_floor(const std::string& path) {
  int from_child[2];
  check(::pipe2(from_child, O_CLOEXEC) == 0, "pipe");
  const pid_t pid = spawn({path}, {-1, from_child[1]});
  ::close(from_child[1]);
  read_byte(from_child[0]);
  ::close(from_child[0]);
  wait_for_syscall(pid, syscall_msgrcv);
  return pid;
}

// The idle daemon (after it has served requests of both kinds) and the
// floors, side by side over the same seconds.
void idle_and_memory() {
  heartbeat_reader heartbeat(log_fifo_path);
  const pid_t daemon = start_detached(daemon_path, {"-l", heartbeat.path()});
  heartbeat.wait_lines(1);
  const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
  check(queue_id >= 0, "msgget");
  send_all(queue_id, 1, output_path, 10);
  send_all(queue_id, 5, "bench", 10);
  heartbeat.wait_lines(21);
  wait_for_syscall(daemon, syscall_msgrcv);

  std::vector<floor_program> floors;
  if (*minimal_path != '\0') {
    floors.push_back({"C floor", minimal_path, -1, {}, {}});
  }
  floors.push_back({"C++ floor (libstdc++ loaded)", minimal_cxx_path, -1, {}, {}});
  for (floor_program& floor : floors) {
    floor.pid = start_floor(floor.path);
  }

  const proc_status daemon_before = read_status(daemon);
  for (floor_program& floor : floors) {
    floor.before = read_status(floor.pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const proc_status daemon_after = read_status(daemon);
  for (floor_program& floor : floors) {
    floor.after = read_status(floor.pid);
  }

  const auto single = [](double value) { return summary{value, value, value}; };
  const auto switches = [](const proc_status& before, const proc_status& after) {
    return static_cast<double>((after.voluntary - before.voluntary) +
                               (after.involuntary - before.involuntary));
  };
  std::printf("idle, blocked in msgrcv for %d s\n", idle_seconds);
  const double daemon_switches = switches(daemon_before, daemon_after);
  print_goal("  daemon: context switches", single(daemon_switches), "%.0f", "0", daemon_switches == 0);
  for (const floor_program& floor : floors) {
    print_figure("  " + floor.name + ": context switches", single(switches(floor.before, floor.after)), 1,
                 "");
  }

  std::printf("memory\n");
  if (rss_anon_serving.empty()) {
    print_skipped("  daemon: RssAnon while serving (worst)", "<= 256 kB", "no request rounds ran");
  } else {
    const summary rss = summarize(rss_anon_serving);
    print_figure("  daemon: VmHWM while serving", summarize(hwm_serving), 1, "kB");
    print_goal("  daemon: RssAnon while serving (worst)", rss, "%.0f kB", "<= 256 kB", rss.max <= 256);
  }
  print_figure("  daemon idle after serving: VmHWM", single(static_cast<double>(daemon_after.hwm_kb)), 1,
               "kB");
  print_figure("  daemon idle after serving: RssAnon", single(static_cast<double>(daemon_after.rss_anon_kb)),
               1, "kB");
  for (const floor_program& floor : floors) {
    print_figure("  " + floor.name + ": VmHWM", single(static_cast<double>(floor.after.hwm_kb)), 1, "kB");
    print_figure("  " + floor.name + ": RssAnon", single(static_cast<double>(floor.after.rss_anon_kb)), 1,
                 "kB");
    const double ratio = static_cast<double>(daemon_after.rss_anon_kb) /
                         static_cast<double>(std::max(1L, floor.after.rss_anon_kb));
    print_figure("  daemon/" + floor.name + ": RssAnon", single(ratio), 1, "");
    stop(floor.pid, SIGKILL);
  }
  stop(daemon, SIGINT);
  check(::msgctl(queue_id, IPC_RMID, nullptr) == 0, "remove queue");
}

void startup(int rounds) {
  std::vector<double> daemon_times;
  std::vector<double> floor_times;
  const auto start_daemon = [&](bool warm) {
    const auto start = clock_type::now();
    const pid_t launcher = spawn({daemon_path, "-d", "-p", pid_file_path, "-c", conf_file_path});
    const int status = wait_exit(launcher);
    const auto end = clock_type::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("the daemon did not start (launcher status %d)", status);
    }
    const pid_t daemon = pid_from_file();
    wait_for_syscall(daemon, syscall_msgrcv);
    stop(daemon, SIGINT);
    reap_orphans();
    const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
    if (queue_id >= 0) {
      ::msgctl(queue_id, IPC_RMID, nullptr);
    }
    if (warm) {
      daemon_times.push_back(seconds_between(start, end));
    }
  };
  const auto start_floor = [&](bool warm) {
    if (*minimal_path == '\0') {
      return;
    }
    const auto start = clock_type::now();
    wait_exit(spawn({minimal_path, "--exit"}));
    const auto end = clock_type::now();
    if (warm) {
      floor_times.push_back(seconds_between(start, end));
    }
  };
  interleave(rounds, start_daemon, start_floor);
  std::printf("start-up of -d -p, launcher start to ready (N=%d)\n", rounds);
  const summary daemon = summarize(daemon_times);
  if (!floor_times.empty()) {
    print_figure("  C program, start to exit (floor)", summarize(floor_times), 1e3, "ms");
    const summary ratio = summarize(ratios(daemon_times, floor_times));
    print_goal("  daemon/floor", ratio, "%.2f", "<= 2", ratio.median <= 2);
  }
  print_goal("  daemon", {daemon.median * 1e3, daemon.min * 1e3, daemon.max * 1e3}, "%.3f ms", "<= 5 ms",
             daemon.median <= 0.005);
}

// The system calls of a trivial type-1 request, by strace -f attached to a
// detached daemon (-d, as every other figure runs it) or to one in the
// foreground (as the service unit runs it) for the length of a round: the
// daemon's own, by name, and its child's before the exec of the privilege
// tool (the tool's own start is the direct loop's too, and not counted).
void system_calls_per_request(bool foreground) {
  constexpr long requests = 100;
  constexpr const char* trace_path = OSTREL_BENCH_DIR "/strace.out";
  std::printf("system calls per trivial type-1 request, %s (strace -f, N=%ld)\n",
              foreground
                  ? "in the foreground, as the service unit runs it, but with no journal stream on stderr: "
                    "no stderr pipe (the unit's adds its 4)"
                  : "detached (-d)",
              requests);
  if (::access("/usr/bin/strace", X_OK) != 0) {
    print_skipped("  daemon's own", "<= 24", "no /usr/bin/strace");
    return;
  }
  heartbeat_reader heartbeat(log_fifo_path);
  const pid_t pid = foreground ? spawn({daemon_path, "-c", conf_file_path, "-l", heartbeat.path()})
                               : start_detached(daemon_path, {"-l", heartbeat.path()});
  heartbeat.wait_lines(1);
  wait_for_syscall(pid, syscall_msgrcv);
  const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
  check(queue_id >= 0, "msgget");
  const pid_t tracer = spawn({"/usr/bin/strace", "-f", "-qq", "-o", trace_path, "-p", std::to_string(pid)},
                             {}, &observer_cpus);
  // Attached once the daemon names its tracer.
  const auto deadline = clock_type::now() + wait_limit;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long tracer_pid = 0;
    while (std::getline(status, line)) {
      if (line.rfind("TracerPid:", 0) == 0) {
        tracer_pid = std::strtol(line.c_str() + 10, nullptr, 10);
      }
    }
    if (tracer_pid != 0) {
      break;
    }
    if (clock_type::now() > deadline) {
      fail("strace never attached");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_all(queue_id, 1, output_path, requests);
  heartbeat.wait_lines(static_cast<std::uint64_t>(requests) + 1);
  wait_for_syscall(pid, syscall_msgrcv);
  ::kill(tracer, SIGINT);
  wait_exit(tracer);
  stop(pid, SIGINT);
  check(::msgctl(queue_id, IPC_RMID, nullptr) == 0, "remove queue");

  // "PID name(...": a call; "PID <... name resumed>" continues one already
  // counted. Of a child, the calls up to its execve.
  std::ifstream trace(trace_path);
  std::map<std::string, long> own;
  std::map<std::string, long> child;
  std::set<long> execed;
  long own_total = 0;
  long child_total = 0;
  for (std::string line; std::getline(trace, line);) {
    std::istringstream words(line);
    long caller = 0;
    std::string call;
    words >> caller >> call;
    if (call.empty() || call.rfind("<...", 0) == 0 || call.rfind("---", 0) == 0 ||
        call.rfind("+++", 0) == 0) {
      continue;
    }
    if (const std::size_t paren = call.find('('); paren != std::string::npos) {
      call.resize(paren);
    }
    if (caller == pid) {
      ++own[call];
      ++own_total;
    } else if (!execed.contains(caller)) {
      ++child[call];
      ++child_total;
      if (call == "execve") {
        execed.insert(caller);
      }
    }
  }
  ::unlink(trace_path);
  const auto n = static_cast<double>(requests);
  const double per_request = static_cast<double>(own_total) / n;
  for (const auto& [call, count] : own) {
    if (static_cast<double>(count) / n >= 0.05) {
      std::printf("    %-42s %12.2f\n", call.c_str(), static_cast<double>(count) / n);
    }
  }
  print_goal(foreground ? "  daemon's own, foreground" : "  daemon's own, -d",
             {per_request, per_request, per_request}, "%.2f", "<= 24", per_request <= 24);
  // What one system call costs here: the cheapest, in a loop, on a
  // measured CPU.
  run_on(measured_cpus);
  constexpr int calls = 200000;
  std::vector<double> costs;
  for (int round = 0; round < 9; ++round) {
    const auto start = clock_type::now();
    for (int call = 0; call < calls; ++call) {
      (void)::syscall(SYS_getppid);
    }
    costs.push_back(seconds_between(start, clock_type::now()) / calls);
  }
  run_on(observer_cpus);
  print_figure("  one system call (getppid in a loop)", summarize(costs), 1e9, "ns");
  std::printf("  its child before the exec%20s %12.2f  (", "", static_cast<double>(child_total) / n);
  for (const auto& [call, count] : child) {
    std::printf(" %s %.2f", call.c_str(), static_cast<double>(count) / n);
  }
  std::printf(" )\n");
}

long long monotonic_ns() {
  timespec now = {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// From the script's end to "ostrelctl upgrade --wait" having returned: the
// privilege tool stamps the monotonic clock into the output file as its last
// act, and the client is timed when it has been reaped. In between: the
// script's exit, the daemon's reap, its journal lines, the client's wake-up,
// its read of the journal and its exit.
void wait_latency(int rounds) {
  check(::unlink(tool_path) == 0 && ::symlink(stamp_path, tool_path) == 0, "stamp tool link");
  heartbeat_reader heartbeat(log_fifo_path);
  const pid_t daemon = start_detached(daemon_path, {"-l", heartbeat.path()});
  heartbeat.wait_lines(1);
  std::vector<double> latencies;
  std::vector<double> line_latencies;
  const int requests = 1 + rounds * wait_requests_per_round;
  for (int i = 0; i < requests; ++i) {
    // The outcome line comes through a pipe, so that its time can be told
    // from the time the client has ended.
    int line_pipe[2];
    check(::pipe2(line_pipe, O_CLOEXEC) == 0, "pipe");
    const pid_t client = spawn({client_path, "--key-file", key_file_path, "--state-dir", state_dir_path,
                                "upgrade", "--wait", output_path},
                               {-1, line_pipe[1]});
    ::close(line_pipe[1]);
    char line[4096];
    const bool line_came = ::read(line_pipe[0], line, sizeof line) > 0;
    const long long line_written = monotonic_ns();
    const int status = wait_exit(client);
    const long long returned = monotonic_ns();
    ::close(line_pipe[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !line_came) {
      fail("ostrelctl upgrade --wait ended with status %d", status);
    }
    std::ifstream output(output_path);
    long long ended = 0;
    output >> ended;
    if (ended <= 0) {
      fail("the script left no time stamp");
    }
    if (i > 0) {  // the first one warms up
      latencies.push_back(static_cast<double>(returned - ended) * 1e-9);
      line_latencies.push_back(static_cast<double>(line_written - ended) * 1e-9);
    }
  }
  stop(daemon, SIGINT);
  check(::unlink(tool_path) == 0 && ::symlink("/usr/bin/true", tool_path) == 0, "tool link");
  const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
  check(queue_id >= 0 && ::msgctl(queue_id, IPC_RMID, nullptr) == 0, "remove queue");
  std::printf("outcome wait, script's end to ostrelctl upgrade --wait returned (N=%d)\n", requests - 1);
  print_figure("  its outcome line read from its stdout", summarize(line_latencies), 1e3, "ms");
  const summary waited = summarize(latencies);
  print_goal("  ostrelctl upgrade --wait", {waited.median * 1e3, waited.min * 1e3, waited.max * 1e3},
             "%.3f ms", "<= 1 ms median", waited.median <= 0.001);
}

// ---- many waiters: requests queued at once, each with its own waiter, the
// waiters on one CPU that a busy loop keeps loaded and the daemon on another

constexpr int flood_waiters = 1000;
// Long enough for the last of them on their loaded CPU; a waiter that learns
// nothing in this time counts as missed.
constexpr int flood_wait_timeout_seconds = 60;
constexpr const char* flood_dir_path = OSTREL_BENCH_DIR "/flood";

std::string flood_name(const char* prefix, int index) {
  char name[32];
  (void)std::snprintf(name, sizeof name, "/%s-%04d", prefix, index);
  return flood_dir_path + std::string(name);
}

std::string read_whole(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<std::pair<cpu_set_t, cpu_set_t>> waiter_and_daemon_cpus() {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &measured_cpus) && !CPU_ISSET(cpu, &observer_cpus)) {
      cpus.push_back(cpu);
    }
  }
  if (!split_cpus || cpus.size() < 2) {
    return std::nullopt;
  }
  cpu_set_t waiter;
  cpu_set_t daemon;
  CPU_ZERO(&waiter);
  CPU_ZERO(&daemon);
  CPU_SET(cpus[0], &waiter);
  CPU_SET(cpus[1], &daemon);
  return std::make_pair(waiter, daemon);
}

// The runs taken in a journal file.
long count_runs(const std::string& path) {
  std::ifstream file(path);
  long runs = 0;
  for (std::string line; std::getline(file, line);) {
    runs += line.rfind("taken\t", 0) == 0 ? 1 : 0;
  }
  return runs;
}

long queued_messages(int queue_id) {
  msqid_ds queue_state = {};
  check(::msgctl(queue_id, IPC_STAT, &queue_state) == 0, "msgctl IPC_STAT");
  return static_cast<long>(queue_state.msg_qnum);
}

// The daemon first takes a request whose script waits for a byte from a FIFO
// ("hold": see script_end_stamp.cpp); behind it, each waiter's request is
// queued (the queue's byte limit raised so that all fit), and then the
// script is let go. Each request's script exits with a status of its own and
// stamps its end into its output file; a waiter is right when it exits with
// that status and its outcome line names its own path with it.
void many_waiters() {
  std::printf("%d requests queued at once, each with its own upgrade --wait, the waiters on one loaded CPU\n",
              flood_waiters);
  const auto cpus = waiter_and_daemon_cpus();
  if (!cpus) {
    print_skipped("  missed or wrong outcomes", "0", "needs 3 CPUs");
    return;
  }
  const cpu_set_t waiter_cpu = cpus->first;
  const cpu_set_t daemon_cpu = cpus->second;
  check(::unlink(tool_path) == 0 && ::symlink(stamp_path, tool_path) == 0, "stamp tool link");
  check(::mkdir(flood_dir_path, 0755) == 0 || errno == EEXIST, "flood directory");
  const std::string hold_fifo = std::string(flood_dir_path) + "/hold.fifo";
  (void)::unlink(hold_fifo.c_str());
  check(::mkfifo(hold_fifo.c_str(), 0600) == 0, "mkfifo");
  // Held open for writing too, so that the script's open does not wait for us.
  const int hold_fd = ::open(hold_fifo.c_str(), O_RDWR | O_CLOEXEC);
  check(hold_fd >= 0, "open hold FIFO");

  const pid_t daemon = start_detached(daemon_path, {}, &daemon_cpu);
  const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
  check(queue_id >= 0, "msgget");
  msqid_ds queue_state = {};
  check(::msgctl(queue_id, IPC_STAT, &queue_state) == 0, "msgctl IPC_STAT");
  // Past msgmnb only with CAP_SYS_RESOURCE, which a container's root may
  // lack; msgmnb itself is the private IPC namespace's own.
  constexpr unsigned long flood_queue_bytes = 4UL << 20;
  queue_state.msg_qbytes = flood_queue_bytes;
  if (::msgctl(queue_id, IPC_SET, &queue_state) != 0) {
    check(errno == EPERM, "msgctl IPC_SET msg_qbytes");
    write_file("/proc/sys/kernel/msgmnb", std::to_string(flood_queue_bytes) + "\n");
    check(::msgctl(queue_id, IPC_SET, &queue_state) == 0, "msgctl IPC_SET msg_qbytes");
  }
  // The journal is compacted once it holds more than 2,000 runs, down to
  // the last 1,000: with 1,500 in it, the waiters' runs take it past the
  // bound half way through, and the later half read on across the
  // compaction (with only 1,000, the last run would be the one past it, and
  // the compaction would come after every waiter's end). The requests that
  // fill it are served before the held one is taken.
  const long journal_runs = count_runs(std::string(state_dir_path) + "/journal");
  send_all(queue_id, 1, output_path, std::max(0L, 1500 - journal_runs));
  send_all(queue_id, 1, std::string(flood_dir_path) + "/hold", 1);
  const auto taken_deadline = clock_type::now() + wait_limit;
  while (queued_messages(queue_id) != 0) {
    if (clock_type::now() > taken_deadline) {
      fail("the daemon never took the first request");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::atomic<bool> loading{true};
  std::thread busy_loop([&] {
    check(::sched_setaffinity(0, sizeof waiter_cpu, &waiter_cpu) == 0, "sched_setaffinity");
    while (loading.load(std::memory_order_relaxed)) {
    }
  });

  std::vector<pid_t> waiters(flood_waiters, -1);
  for (int i = 0; i < flood_waiters; ++i) {
    const int out = ::open(flood_name("ctl", i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        ::open((flood_name("ctl", i) + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(out >= 0 && err >= 0, "waiter output");
    waiters[static_cast<std::size_t>(i)] =
        spawn({client_path, "--key-file", key_file_path, "--state-dir", state_dir_path, "upgrade", "--wait",
               "--timeout", std::to_string(flood_wait_timeout_seconds), flood_name("req", i)},
              {-1, out, err}, &waiter_cpu);
    ::close(out);
    ::close(err);
  }
  // Each waiter sends before it waits; then all of them are queued at once.
  const auto queued_deadline = clock_type::now() + wait_limit;
  long queued = 0;
  while ((queued = queued_messages(queue_id)) < flood_waiters && clock_type::now() < queued_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A journal compacted while they wait is a new file at the same name.
  const std::string journal_path = std::string(state_dir_path) + "/journal";
  struct stat journal_before = {};
  check(::stat(journal_path.c_str(), &journal_before) == 0, "stat journal");
  const auto released = clock_type::now();
  const cpu_times daemon_before = read_cpu_times(daemon);
  check(::write(hold_fd, "g", 1) == 1, "release the first request");

  std::vector<long long> returned(flood_waiters, 0);
  std::vector<int> statuses(flood_waiters, -1);
  double waiters_cpu = 0;
  for (int left = flood_waiters; left > 0;) {
    int status = 0;
    rusage usage = {};
    const pid_t pid = ::wait4(-1, &status, 0, &usage);
    const long long now = monotonic_ns();
    if (pid < 0) {
      check(errno == EINTR, "waitpid");
      continue;
    }
    if (pid == daemon) {
      fail("the daemon ended while serving the waiters (status %d)", status);
    }
    const auto found = std::find(waiters.begin(), waiters.end(), pid);
    if (found != waiters.end()) {
      const auto index = static_cast<std::size_t>(found - waiters.begin());
      returned[index] = now;
      statuses[index] = status;
      waiters_cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
      --left;
    }
  }
  const double all_done = seconds_between(released, clock_type::now());
  const double daemon_with_waiters = read_cpu_times(daemon).running - daemon_before.running;
  // The floor beneath each waiter's figure: as many processes of the same
  // program started at once on the same loaded CPU, that only start, print
  // their version and exit.
  std::vector<pid_t> floor_runs(flood_waiters, -1);
  for (pid_t& pid : floor_runs) {
    pid = spawn({client_path, "--version"}, {}, &waiter_cpu);
  }
  double floor_cpu = 0;
  for (const pid_t pid : floor_runs) {
    int status = 0;
    rusage usage = {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
      check(errno == EINTR, "wait4");
    }
    floor_cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  struct stat journal_after = {};
  check(::stat(journal_path.c_str(), &journal_after) == 0, "stat journal");
  const bool compacted = journal_after.st_ino != journal_before.st_ino;
  // The same number of requests, queued the same way, with no one waiting.
  send_all(queue_id, 1, std::string(flood_dir_path) + "/hold", 1);
  while (queued_messages(queue_id) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Each with a request id of its own, as every ostrelctl upgrade sends
  // one, waited for or not: the two sides differ only in who waits.
  for (int i = 0; i < flood_waiters; ++i) {
    send_all(queue_id, 1, flood_name("alone", i) + '\0' + "request-id=alone-" + std::to_string(i), 1);
  }
  const cpu_times alone_before = read_cpu_times(daemon);
  check(::write(hold_fd, "g", 1) == 1, "release the held request");
  while (queued_messages(queue_id) != 0 || current_syscall(daemon) != syscall_msgrcv) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double daemon_alone = read_cpu_times(daemon).running - alone_before.running;
  loading = false;
  busy_loop.join();
  stop(daemon, SIGINT);
  ::close(hold_fd);
  check(::unlink(tool_path) == 0 && ::symlink("/usr/bin/true", tool_path) == 0, "tool link");
  check(::msgctl(queue_id, IPC_RMID, nullptr) == 0, "remove queue");

  int missed = 0;
  int wrong = 0;
  std::vector<double> latencies;
  std::string first_fault;
  for (int i = 0; i < flood_waiters; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const int expected = 3 + i % 100;
    const std::string line = read_whole(flood_name("ctl", i));
    const std::string told =
        ": upgrade of " + flood_name("req", i) + ": exited with status " + std::to_string(expected) + "\n";
    const bool right_status = WIFEXITED(statuses[index]) && WEXITSTATUS(statuses[index]) == expected;
    const bool right_line = line.find(told) != std::string::npos;
    if (right_status && right_line) {
      long long ended = 0;
      std::istringstream(read_whole(flood_name("req", i))) >> ended;
      if (ended <= 0) {
        fail("request %d's script left no time stamp", i);
      }
      latencies.push_back(static_cast<double>(returned[index] - ended) * 1e-9);
      continue;
    }
    const bool no_outcome = WIFEXITED(statuses[index]) && WEXITSTATUS(statuses[index]) == 125 && line.empty();
    ++(no_outcome ? missed : wrong);
    if (first_fault.empty()) {
      first_fault = "waiter " + std::to_string(i) + " (status " + std::to_string(statuses[index]) +
                    "): " + line + read_whole(flood_name("ctl", i) + ".err");
    }
  }
  const auto single = [](double value) { return summary{value, value, value}; };
  print_count("  queued at once when let go", static_cast<double>(queued));
  print_figure("  let go to the last waiter's return", single(all_done), 1, "s");
  std::printf("%-46s %12s\n", "  journal compacted while they waited", compacted ? "yes" : "no");
  print_count("  missed (no outcome)", missed);
  print_count("  wrong (status or outcome line)", wrong);
  print_goal("  missed or wrong outcomes", single(missed + wrong), "%.0f", "0", missed + wrong == 0);
  if (!first_fault.empty()) {
    std::printf("  first: %s", first_fault.c_str());
  }
  if (!latencies.empty()) {
    print_figure("  script's end to its waiter's return", summarize(latencies), 1e3, "ms");
  }
  // One round each: the daemon's CPU per request with the 1,000 waiters
  // and with none, and what the waiters took in all, per request served.
  const double per_request_with = daemon_with_waiters / flood_waiters;
  const double per_request_alone = daemon_alone / flood_waiters;
  print_figure("  daemon's CPU per request, 1000 waiters", single(per_request_with), 1e6, "us");
  print_figure("  daemon's CPU per request, no waiter", single(per_request_alone), 1e6, "us");
  const double ratio = per_request_with / per_request_alone;
  print_goal("  daemon's CPU, 1000 waiters/none", single(ratio), "%.2f", "<= 1.2", ratio <= 1.2);
  const double waiters_per_request = waiters_cpu / flood_waiters;
  print_goal("  waiters' CPU per served request", single(waiters_per_request * 1e3), "%.3f ms", "<= 1 ms",
             waiters_per_request <= 1e-3);
  const double floor_per_process = floor_cpu / flood_waiters;
  print_figure("  ostrelctl --version alone, same CPU (floor)", single(floor_per_process * 1e3), 1, "ms");
  print_figure("  waiters' CPU beyond that floor", single((waiters_per_request - floor_per_process) * 1e3), 1,
               "ms");
  (void)std::fflush(stdout);
}

// "ostrelctl metrics --output FILE" beside the daemon, in a process of its
// own on a CPU of its own (the last one) where there are three or more, as
// a host with a CPU to spare would run it: what is measured is whether the
// loop does anything for it. Either every interval, as ostreld-metrics.timer
// runs it, or at each change in the state directory (inotify), as a path
// unit on the journal would: then every line the daemon writes wakes a
// watcher.
class metrics_writer {
 public:
  explicit metrics_writer(std::optional<std::chrono::milliseconds> interval) : interval_(interval) {
    if (!interval_) {
      fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      check(fd_ >= 0, "inotify_init1");
      check(::inotify_add_watch(fd_, state_dir_path, IN_MODIFY | IN_MOVED_TO | IN_CREATE) >= 0,
            "inotify_add_watch");
    }
    check(::pipe2(stop_, O_CLOEXEC) == 0, "pipe2");
    cpus_ = measured_cpus;
    if (CPU_COUNT(&measured_cpus) >= 2) {
      CPU_ZERO(&cpus_);
      for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &measured_cpus)) {
          CPU_SET(cpu, &cpus_);
          break;
        }
      }
    }
    thread_ = std::thread([this] {
      if (split_cpus) {
        (void)::sched_setaffinity(0, sizeof cpus_, &cpus_);
      }
      run();
    });
  }
  metrics_writer(const metrics_writer&) = delete;
  metrics_writer& operator=(const metrics_writer&) = delete;
  metrics_writer(metrics_writer&&) = delete;
  metrics_writer& operator=(metrics_writer&&) = delete;
  ~metrics_writer() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    if (fd_ >= 0) {
      ::close(fd_);
    }
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  [[nodiscard]] const std::vector<double>& run_seconds() const { return seconds_; }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      const int timeout = interval_ ? static_cast<int>(interval_->count()) : -1;
      if (::poll(fds, fd_ >= 0 ? 2 : 1, timeout) < 0) {
        check(errno == EINTR, "poll");
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        return;
      }
      if (fd_ >= 0) {
        char events[4096];
        while (::read(fd_, events, sizeof events) > 0) {
        }
      }
      const auto start = clock_type::now();
      const pid_t pid = spawn({client_path, "--state-dir", state_dir_path, "--key-file", key_file_path,
                               "metrics", "--output", metrics_path},
                              {}, &cpus_);
      int status = 0;
      pid_t waited = 0;
      while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      // A detached start's reaping may take it first: then its time is unknown.
      if (waited == pid) {
        check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "ostrelctl metrics");
        seconds_.push_back(seconds_between(start, clock_type::now()));
      }
    }
  }

  static constexpr const char* metrics_path = OSTREL_BENCH_DIR "/ostreld.prom";
  std::optional<std::chrono::milliseconds> interval_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  cpu_set_t cpus_{};
  std::thread thread_;
  std::vector<double> seconds_;
};

// The loop alone and with a metrics writer beside it, per request: the time,
// the daemon's own CPU time, and the writer's runs.
void metrics_pair(const char* label, std::optional<std::chrono::milliseconds> interval, int rounds,
                  std::optional<double> goal) {
  std::vector<double> alone_times;
  std::vector<double> alone_cpu;
  std::vector<double> with_times;
  std::vector<double> with_cpu;
  std::vector<double> writes;
  std::vector<double> write_seconds;
  const auto n = static_cast<double>(trivial_requests);
  interleave(
      rounds,
      [&](bool warm) {
        const round_result r =
            queue_round(receiver_kind::daemon, daemon_path, 1, output_path, trivial_requests);
        if (warm) {
          alone_times.push_back(r.seconds / n);
          alone_cpu.push_back(r.cpu.running / n);
        }
      },
      [&](bool warm) {
        std::optional<metrics_writer> writer(std::in_place, interval);
        const round_result r =
            queue_round(receiver_kind::daemon, daemon_path, 1, output_path, trivial_requests);
        const std::vector<double> runs = writer->run_seconds();
        writer.reset();
        if (warm) {
          with_times.push_back(r.seconds / n);
          with_cpu.push_back(r.cpu.running / n);
          writes.push_back(static_cast<double>(runs.size()));
          write_seconds.insert(write_seconds.end(), runs.begin(), runs.end());
        }
      });
  std::printf("per request, trivial child, metrics written %s (N=%ld)\n", label, trivial_requests);
  print_figure("  daemon alone", summarize(alone_times), 1e3, "ms");
  print_figure("  daemon, metrics written beside it", summarize(with_times), 1e3, "ms");
  print_figure("  daemon's own CPU time, alone", summarize(alone_cpu), 1e6, "us");
  print_figure("  daemon's own CPU time, metrics beside it", summarize(with_cpu), 1e6, "us");
  print_figure("  metrics files written per round", summarize(writes), 1, "");
  if (!write_seconds.empty()) {
    print_figure("  one ostrelctl metrics --output", summarize(write_seconds), 1e3, "ms");
  }
  const summary cpu_ratio = summarize(ratios(with_cpu, alone_cpu));
  if (goal) {
    char goal_text[32];
    (void)std::snprintf(goal_text, sizeof goal_text, "<= %.2f", *goal);
    print_goal("  daemon's CPU time, with/alone", cpu_ratio, "%.4f", goal_text, cpu_ratio.median <= *goal);
  } else {
    print_figure("  daemon's CPU time, with/alone", cpu_ratio, 1, "");
  }
  print_figure("  time per request, with/alone", summarize(ratios(with_times, alone_times)), 1, "");
}

// What the package's timer does, far more often than its 15 s, against what
// a path unit on the journal would do.
void metrics_cost(int rounds) {
  metrics_pair("every 50 ms (the timer runs it every 15 s)", std::chrono::milliseconds(50), rounds, 1.05);
  metrics_pair("at each change of the journal (inotify)", std::nullopt, rounds, std::nullopt);
}

std::optional<std::string> sudo_unusable() {
  if (::access(real_sudo_path, X_OK) != 0) {
    return std::string(real_sudo_path) + " is not installed";
  }
  const int status = wait_exit(spawn({real_sudo_path, "-n", "bash", script_path}));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "sudo -n bash <script> fails here as root";
  }
  return std::nullopt;
}

// The CPU time of one ostrelctl upgrade --wait (user and system, from
// wait4) with the daemon's journal at about 2,000 runs, against one of a few
// runs, in pairs of rounds of wait_requests_per_round waits each. The state
// directory of each is bound over the daemon's for its rounds.
void wait_cpu(int rounds) {
  const std::string long_dir = std::string(bench_dir) + "/state-long";
  const std::string short_dir = std::string(bench_dir) + "/state-short";
  for (const std::string& dir : {long_dir, short_dir}) {
    check(::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, "state directory");
  }
  const auto with_state = [](const std::string& dir, const std::function<void(pid_t, int)>& body) {
    check(::mount(dir.c_str(), state_dir_path, nullptr, MS_BIND, nullptr) == 0, "bind the state");
    heartbeat_reader heartbeat(log_fifo_path);
    const pid_t daemon = start_detached(daemon_path, {"-l", heartbeat.path()});
    heartbeat.wait_lines(1);
    const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
    check(queue_id >= 0, "msgget");
    body(daemon, queue_id);
    stop(daemon, SIGINT);
    check(::msgctl(queue_id, IPC_RMID, nullptr) == 0, "remove queue");
    check(::umount2(state_dir_path, MNT_DETACH) == 0, "unbind the state");
  };
  // Below the compaction bound (2,000) by more than the rounds add.
  const long long_runs = 2000 - 1 - static_cast<long>(rounds + 1) * wait_requests_per_round;
  const std::string long_journal = long_dir + "/journal";
  // A run before (the other configuration's) left it fuller: it starts again.
  if (count_runs(long_journal) > long_runs) {
    check(::unlink(long_journal.c_str()) == 0, "unlink the long journal");
  }
  if (const long have = count_runs(long_journal); have < long_runs) {
    with_state(long_dir, [&](pid_t daemon, int queue_id) {
      send_all(queue_id, 1, output_path, long_runs - have);
      while (queued_messages(queue_id) != 0 || current_syscall(daemon) != syscall_msgrcv) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const auto waits = [](std::vector<double>& cpu) {
    return [&cpu](pid_t, int) {
      for (int i = 0; i < wait_requests_per_round; ++i) {
        const pid_t client = spawn({client_path, "--key-file", key_file_path, "--state-dir", state_dir_path,
                                    "upgrade", "--wait", output_path});
        int status = 0;
        rusage usage = {};
        while (::wait4(client, &status, 0, &usage) < 0) {
          check(errno == EINTR, "wait4");
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          fail("ostrelctl upgrade --wait ended with status %d", status);
        }
        cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6);
      }
    };
  };
  std::vector<double> long_cpu;
  std::vector<double> short_cpu;
  std::vector<double> long_rounds;
  std::vector<double> short_rounds;
  interleave(
      rounds,
      [&](bool warm) {
        std::vector<double> cpu;
        with_state(long_dir, waits(cpu));
        if (warm) {
          long_cpu.insert(long_cpu.end(), cpu.begin(), cpu.end());
          long_rounds.push_back(summarize(cpu).median);
        }
      },
      [&](bool warm) {
        std::vector<double> cpu;
        with_state(short_dir, waits(cpu));
        if (warm) {
          short_cpu.insert(short_cpu.end(), cpu.begin(), cpu.end());
          short_rounds.push_back(summarize(cpu).median);
        }
      });
  std::printf("CPU time of one ostrelctl upgrade --wait (N=%zu each)\n", long_cpu.size());
  print_count("  runs in the long journal at the end", static_cast<double>(count_runs(long_journal)));
  print_count("  runs in the short journal at the end",
              static_cast<double>(count_runs(short_dir + "/journal")));
  print_figure("  long journal", summarize(long_cpu), 1e3, "ms");
  print_figure("  short journal", summarize(short_cpu), 1e3, "ms");
  const summary ratio = summarize(ratios(long_rounds, short_rounds));
  print_goal("  long/short (per pair of rounds)", ratio, "%.3f", "<= 1.2", ratio.median <= 1.2);
}

// The CPU time (user and system, from wait4) of one ostrelctl command,
// which must exit 0.
double client_cpu(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {client_path, "--key-file", key_file_path, "--state-dir",
                                      state_dir_path};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t client = spawn(command);
  int status = 0;
  rusage usage = {};
  while (::wait4(client, &status, 0, &usage) < 0) {
    check(errno == EINTR, "wait4");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("ostrelctl %s ended with status %d", arguments.front().c_str(), status);
  }
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// A journal of 50 MB that holds no runs, as another version may leave one,
// against a normal one of a few runs, each made anew before its round: the
// launcher's time to ready, the daemon's peak memory and the journal it
// leaves once it serves, and then the CPU of a --wait and of a status.
// Also the same start with a last line of 50 MB that has no newline.
void big_journal(int rounds) {
  constexpr std::size_t big_bytes = std::size_t{50} * 1024 * 1024;
  constexpr std::uint64_t bound_bytes = std::uint64_t{16} * 1024 * 1024;
  const std::string state_copy = std::string(bench_dir) + "/state-big";
  check(::mkdir(state_copy.c_str(), 0755) == 0 || errno == EEXIST, "state directory");
  std::string normal = "ostreld-journal 1\ndaemon\t1.000\tpid=1\tstart-time=1\nwaiting\t1.000\n";
  for (int serial = 1; serial <= 10; ++serial) {
    const std::string s = std::to_string(serial);
    normal.append("taken\t2.000\tserial=").append(s).append("\tpath=").append(output_path);
    normal.append("\nstarted\t2.001\tserial=").append(s).append("\tscript-pid=2\nended\t2.500\tserial=");
    normal.append(s).append("\toutcome=exited\tcode=0\tduration=0.499\nwaiting\t2.500\n");
  }
  std::string not_runs;
  const std::string line = "upgraded\t3.000\tnote=" + std::string(180, 'n') + "\n";
  while (not_runs.size() < big_bytes) {
    not_runs += line;
  }
  const std::string unended(big_bytes, 'x');
  struct journal_kind {
    const char* name;
    std::string text;
    std::vector<double> ready;
    std::vector<double> serving;
    std::vector<double> hwm;
    std::vector<double> size_after;
    std::vector<double> wait;
    std::vector<double> status;
  };
  journal_kind kinds[] = {{"normal", normal, {}, {}, {}, {}, {}, {}},
                          {"50 MB not runs", normal + not_runs, {}, {}, {}, {}, {}, {}},
                          {"50 MB last line", normal + unended, {}, {}, {}, {}, {}, {}}};
  const auto round_of = [&](journal_kind& kind, bool warm) {
    for (const char* name : {"journal", "lock", ".journal.new"}) {
      (void)::unlink((state_copy + "/" + name).c_str());
    }
    write_file(state_copy + "/journal", kind.text, 0640);
    check(::mount(state_copy.c_str(), state_dir_path, nullptr, MS_BIND, nullptr) == 0, "bind the state");
    const auto start = clock_type::now();
    const int launched = wait_exit(spawn({daemon_path, "-d", "-p", pid_file_path, "-c", conf_file_path}));
    const auto ready = clock_type::now();
    if (!WIFEXITED(launched) || WEXITSTATUS(launched) != 0) {
      fail("the daemon did not start (launcher status %d)", launched);
    }
    reap_orphans();
    const pid_t daemon = pid_from_file();
    wait_for_syscall(daemon, syscall_msgrcv);
    const auto serving = clock_type::now();
    const proc_status memory = read_status(daemon);
    struct stat journal = {};
    check(::stat((std::string(state_dir_path) + "/journal").c_str(), &journal) == 0, "stat the journal");
    std::vector<double> wait_cpu_times;
    std::vector<double> status_cpu_times;
    for (int i = 0; i < wait_requests_per_round; ++i) {
      wait_cpu_times.push_back(client_cpu({"upgrade", "--wait", output_path}));
      status_cpu_times.push_back(client_cpu({"status"}));
    }
    stop(daemon, SIGINT);
    const int queue_id = ::msgget(::ftok(key_file_path, queue_project_id), 0);
    if (queue_id >= 0) {
      ::msgctl(queue_id, IPC_RMID, nullptr);
    }
    check(::umount2(state_dir_path, MNT_DETACH) == 0, "unbind the state");
    if (warm) {
      kind.ready.push_back(seconds_between(start, ready));
      kind.serving.push_back(seconds_between(start, serving));
      kind.hwm.push_back(static_cast<double>(memory.hwm_kb));
      kind.size_after.push_back(static_cast<double>(journal.st_size));
      kind.wait.push_back(summarize(wait_cpu_times).median);
      kind.status.push_back(summarize(status_cpu_times).median);
    }
  };
  round_of(kinds[0], false);
  round_of(kinds[1], false);
  round_of(kinds[2], false);
  for (int i = 0; i < rounds; ++i) {
    for (journal_kind& kind : kinds) {
      round_of(kind, true);
    }
  }
  std::printf(
      "a journal of 50 MB, made anew before each round, against a normal one of 10 runs (N=%d each; "
      "not runs: lines of another version; last line: 50 MB without a newline)\n",
      rounds);
  for (const journal_kind& kind : kinds) {
    const std::string name = std::string("  ") + kind.name;
    const summary ready = summarize(kind.ready);
    print_goal(name + ": launcher to ready", {ready.median * 1e3, ready.min * 1e3, ready.max * 1e3},
               "%.3f ms", "<= 5 ms", ready.median <= 0.005);
    print_figure(name + ": launcher to msgrcv", summarize(kind.serving), 1e3, "ms");
    print_figure(name + ": daemon VmHWM", summarize(kind.hwm), 1, "kB");
    const summary size = summarize(kind.size_after);
    print_goal(name + ": journal at msgrcv", {size.median / 1024, size.min / 1024, size.max / 1024},
               "%.0f KiB", "<= 16 MiB", size.max <= static_cast<double>(bound_bytes));
    print_figure(name + ": upgrade --wait CPU", summarize(kind.wait), 1e3, "ms");
    print_figure(name + ": status CPU", summarize(kind.status), 1e3, "ms");
  }
  for (std::size_t big = 1; big < std::size(kinds); ++big) {
    const std::string name = std::string("  ") + kinds[big].name + "/normal";
    const summary wait = summarize(ratios(kinds[big].wait, kinds[0].wait));
    print_goal(name + ": --wait CPU", wait, "%.3f", "<= 1.2", wait.median <= 1.2);
    const summary status = summarize(ratios(kinds[big].status, kinds[0].status));
    print_goal(name + ": status CPU", status, "%.3f", "<= 1.2", status.median <= 1.2);
  }
}

void print_machine() {
  utsname system = {};
  ::uname(&system);
  const std::time_t now = std::time(nullptr);
  char date[64];
  (void)std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("ostrel benchmark: %ld cores, %s %s, %s, build type %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              system.sysname, system.release, date,
              std::strlen(OSTREL_BENCH_BUILD_TYPE) != 0 ? OSTREL_BENCH_BUILD_TYPE : "(none)");
}

}  // namespace

// What the journal's syncs cost: the daemon serving the trivial child's
// requests with its state directory on the tmpfs, as in every other figure,
// and on disk (a private directory of /var/tmp bound over it), in pairs.
void journal_syncs(int rounds) {
  std::string disk = "/var/tmp/ostrel-bench-state-XXXXXX";
  check(::mkdtemp(disk.data()) != nullptr, "mkdtemp in /var/tmp");
  check(::chmod(disk.c_str(), 0755) == 0, "chmod the disk state directory");
  struct statfs disk_fs = {};
  check(::statfs(disk.c_str(), &disk_fs) == 0, "statfs");
  std::vector<double> on_tmpfs;
  std::vector<double> on_disk;
  const auto n = static_cast<double>(trivial_requests);
  interleave(
      rounds,
      [&](bool warm) {
        const round_result r =
            queue_round(receiver_kind::daemon, daemon_path, 1, output_path, trivial_requests);
        if (warm) {
          on_tmpfs.push_back(r.seconds / n);
        }
      },
      [&](bool warm) {
        check(::mount(disk.c_str(), state_dir_path, nullptr, MS_BIND, nullptr) == 0, "bind the disk state");
        const round_result r =
            queue_round(receiver_kind::daemon, daemon_path, 1, output_path, trivial_requests);
        check(::umount2(state_dir_path, MNT_DETACH) == 0, "unbind the disk state");
        if (warm) {
          on_disk.push_back(r.seconds / n);
        }
      });
  for (const char* name : {"journal", "lock"}) {
    (void)::unlink((disk + "/" + name).c_str());
  }
  (void)::rmdir(disk.c_str());
  char label[96];
  (void)std::snprintf(label, sizeof label, "  state on disk (%s, f_type 0x%lx)", disk.c_str(),
                      static_cast<unsigned long>(disk_fs.f_type));
  std::printf("journal syncs, per request, trivial child (N=%ld; fdatasync after taken and ended)\n",
              trivial_requests);
  print_figure("  state on tmpfs", summarize(on_tmpfs), 1e3, "ms");
  print_figure(label, summarize(on_disk), 1e3, "ms");
  std::vector<double> added;
  for (std::size_t i = 0; i < on_tmpfs.size() && i < on_disk.size(); ++i) {
    added.push_back(on_disk[i] - on_tmpfs[i]);
  }
  print_figure("  what the disk adds (per pair)", summarize(added), 1e3, "ms");
}

int main(int argc, char** argv) {
  int rounds = 15;
  std::string only;
  std::string configuration = "both";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--wrap") == 0 && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string word; words >> word;) {
        daemon_wrapper.push_back(word);
      }
    } else if (std::strcmp(argv[i], "--polling-syslog") == 0) {
      polling_system_log = true;
    } else if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configuration = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      (void)std::fputs(
          "usage: ostrel_bench [--rounds N] [--config production|bare|both] [--only "
          "trivial|sudo|cancel|metrics|rate|wait|waitcpu|bigjournal|waiters|startup|idle|syncs|syscalls] "
          "[--wrap "
          "'COMMAND'] "
          "[--polling-syslog]\n",
          stderr);
      return 2;
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  enter_bench_namespaces();
  print_machine();
  std::printf("rounds: %d per side, interleaved A B A B after one warm-up pair; ratios per pair\n\n", rounds);
  print_header();
  (void)std::fflush(stdout);

  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  for (const bool production : {true, false}) {
    if (configuration != (production ? "bare" : "production")) {
      use_configuration(production);
    } else {
      continue;
    }
    std::printf("\n== %s configuration: %s\n", configuration_name,
                production ? "NOTIFY_SOCKET set to a socket the benchmark drains, and a journal socket"
                           : "no NOTIFY_SOCKET, no journal socket");
    (void)std::fflush(stdout);
    rss_anon_serving.clear();
    hwm_serving.clear();
    if (wanted("trivial")) {
      per_request("trivial child (tool: /usr/bin/true)", daemon_path, tool_path, trivial_requests, rounds,
                  1.05);
    }
    if (!wanted("sudo")) {
    } else if (const std::optional<std::string> why = sudo_unusable()) {
      std::printf("per request, real sudo\n");
      print_skipped("  daemon/direct", "<= 1.02", *why);
    } else {
      per_request(std::string("real sudo (") + real_sudo_path + ")", daemon_sudo_path, real_sudo_path,
                  sudo_requests, std::max(3, rounds * 3 / 5), 1.02);
    }
    if (wanted("cancel")) {
      cancel_check(rounds);
    }
    if (wanted("metrics")) {
      metrics_cost(rounds);
    }
    if (wanted("rate")) {
      message_rate(rounds);
    }
    if (wanted("wait")) {
      wait_latency(rounds);
    }
    if (wanted("waitcpu")) {
      wait_cpu(rounds);
    }
    if (wanted("bigjournal")) {
      big_journal(rounds);
    }
    if (wanted("waiters")) {
      many_waiters();
    }
    if (wanted("startup")) {
      startup(startup_rounds);
    }
    if (wanted("idle")) {
      idle_and_memory();
    }
    if (wanted("syncs")) {
      journal_syncs(std::max(3, rounds / 3));
    }
    if (wanted("syscalls")) {
      system_calls_per_request(false);
      system_calls_per_request(true);
    }
  }

  std::printf("\n%s\n", goals_missed.empty() ? "all goals met" : "goals not met:");
  for (const std::string& name : goals_missed) {
    std::printf("  %s\n", name.c_str());
  }
  return EXIT_SUCCESS;
}
