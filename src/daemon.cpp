#include "daemon.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "config.hpp"
#include "detach.hpp"
#include "report.hpp"
#include "request_service.hpp"
#include "signals.hpp"

namespace ostrel {

const char* app_name = nullptr;
std::optional<std::string> conf_file_name;
std::optional<std::string> pid_file_name;
std::optional<std::string> log_file_name;
int run_as_daemon = 0;
std::FILE* log_stream = nullptr;
std::int32_t delay = 1;
volatile std::sig_atomic_t running = 0;
std::int32_t counter = 0;
unique_fd pid_fd;
bool log_stream_failed = false;

namespace {

// The log file may be written by a daemon whose file-creation mask is 0, so
// its mode is set here rather than left to fopen's 0666.
void choose_log_stream() {
  log_stream = stdout;
  if (!log_file_name) {
    return;
  }
  const char* path = log_file_name->c_str();
  unique_fd fd(::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  std::FILE* file = fd.valid() ? ::fdopen(fd.get(), "a+") : nullptr;
  if (file == nullptr) {
    // Not fatal, but whoever started the daemon must learn that the lines
    // go to stdout, which is /dev/null in daemon mode.
    log_error_and_print("Can not open log file: %s, error: %s", path, std::strerror(errno));
    return;
  }
  (void)fd.release();  // the stream owns it now
  log_stream = file;
}

// A closed standard descriptor would be handed out by the next open() and
// then be written to as stdout or stderr. These three are meant to be
// inherited, so they are not close-on-exec.
void ensure_standard_descriptors() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);  // NOLINT(android-cloexec-open)
    if (fd < 0) {
      return;
    }
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
  }
}

// The detached daemon works in "/", so a relative -c, -l or -p would be
// looked up there. Each is joined to the working directory of the start, as
// text: the files may not exist yet.
void make_paths_absolute() {
  std::string working_dir;
  for (std::optional<std::string>* path : {&conf_file_name, &log_file_name, &pid_file_name}) {
    if (!*path || (*path)->empty() || (*path)->front() == '/') {
      continue;
    }
    if (working_dir.empty()) {
      char buffer[PATH_MAX];
      if (::getcwd(buffer, sizeof buffer) == nullptr) {
        exit_on_failed_call("getcwd", errno, "Can not find the working directory, error: %s",
                            std::strerror(errno));
      }
      working_dir = buffer;
      if (working_dir.back() != '/') {
        working_dir += '/';
      }
    }
    **path = working_dir + **path;
  }
}

// The stop goes on whatever the last flush gives, but a stop notice lost on
// a full disk is a failed log stream.
void close_log_stream() {
  if (log_stream != nullptr && log_stream != stdout) {
    if (std::fclose(log_stream) != 0) {  // NOLINT(cppcoreguidelines-owning-memory): no gsl here
      fail_log_stream(true, errno);
    }
  }
  log_stream = stdout;
}

}  // namespace

void print_help() {
  std::printf("\n Usage: %s [OPTIONS]\n\n", app_name);
  std::printf("  Options:\n");
  std::printf("   -h --help                 Print this help\n");
  std::printf("   -c --conf_file filename   Read configuration from the file\n");
  std::printf("   -t --test_conf filename   Test configuration file\n");
  std::printf("   -l --log_file  filename   Write logs to the file\n");
  std::printf("   -d --daemon               Daemonize this application\n");
  std::printf("   -p --pid_file  filename   PID file used by daemonized app\n");
  std::printf("\n");
}

option_outcome read_options(int argc, char** argv) {
  static const struct option long_options[] = {{"conf_file", required_argument, nullptr, 'c'},
                                               {"test_conf", required_argument, nullptr, 't'},
                                               {"log_file", required_argument, nullptr, 'l'},
                                               {"help", no_argument, nullptr, 'h'},
                                               {"daemon", no_argument, nullptr, 'd'},
                                               {"pid_file", required_argument, nullptr, 'p'},
                                               {nullptr, 0, nullptr, 0}};
  optind = 0;  // glibc: start afresh, also when called again
  int option_index = 0;
  int value = 0;
  while ((value = ::getopt_long(argc, argv, "c:l:t:p:dh", long_options, &option_index)) != -1) {
    switch (value) {
      case 'c':
        conf_file_name = optarg;
        break;
      case 't':
        return {true, test_conf_file(optarg)};
      case 'l':
        log_file_name = optarg;
        break;
      case 'h':
        print_help();
        return {true, 0};
      case 'd':
        run_as_daemon = 1;
        break;
      case 'p':
        pid_file_name = optarg;
        break;
      case '?':
        print_help();
        return {true, 1};
      default:
        break;
    }
  }
  return {false, 0};
}

const char* log_stream_name() {
  if (log_stream == stdout || !log_file_name) {
    return "stdout";
  }
  return log_file_name->c_str();
}

void fail_log_stream(bool in_flush, int error_number) {
  if (!log_stream_failed) {
    if (in_flush) {
      log_error("Can not fflush() log stream: %s, error: %s", log_stream_name(), std::strerror(error_number));
    } else {
      log_error("Can not write to log stream: %s, error: %s", log_stream_name(), std::strerror(error_number));
    }
  }
  log_stream_failed = true;
  running = 0;
}

void write_log_notice(const char* notice) {
  if (std::fputs(notice, log_stream) < 0 || std::fflush(log_stream) != 0) {
    fail_log_stream(true, errno);
  }
}

int daemon_main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return 1;
  }
  app_name = argv[0];
  ignore_broken_pipes();
  ensure_standard_descriptors();
  const option_outcome outcome = read_options(argc, argv);
  if (outcome.exit_now) {
    return outcome.exit_status;
  }
  if (run_as_daemon == 1) {
    make_paths_absolute();
    daemonize();
  }
  open_system_log(argv[0]);
  log_info("Started %s", app_name);
  install_signal_handlers();
  choose_log_stream();
  read_conf_file(0);
  running = 1;
  const int queue_id = open_request_queue();
  notify_launcher_ready();
  int status = serve_requests(queue_id);

  close_log_stream();
  if (log_stream_failed) {
    status = 1;
  }
  log_info("Stopped %s", app_name);
  close_system_log();
  conf_file_name.reset();
  log_file_name.reset();
  pid_file_name.reset();
  return status;
}

}  // namespace ostrel
