#include "daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "config.hpp"
#include "detach.hpp"
#include "host_paths.hpp"
#include "journal.hpp"
#include "log_stream.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "request_queue.hpp"
#include "service_loop.hpp"
#include "service_manager.hpp"
#include "signals.hpp"
#include "state.hpp"
#include "systemd_protocols.hpp"

namespace ostrel {
namespace {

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

void choose_log_stream(daemon_state& state) {
  if (!state.options.log_file_name) {
    return;
  }
  const std::string& path = *state.options.log_file_name;
  if (const int error = state.log_stream.open(path); error != 0) {
    // Not fatal, but whoever started the daemon must learn that the lines
    // go to stdout, which is /dev/null in daemon mode.
    log_and_print_failure(error, "Can not open log file: %s", path.c_str());
  }
}

}  // namespace

int daemon_main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return 1;
  }
  init_reporting(argv[0]);
  ignore_signals_from_the_start();
  ensure_standard_descriptors();
  option_reading outcome = read_options(argc, argv);
  if (outcome.exit_now) {
    return outcome.conf_to_test ? test_conf_file(outcome.conf_to_test->c_str()) : outcome.exit_status;
  }
  daemon_state state{.app_name = argv[0], .options = std::move(outcome.options)};
  if (state.options.run_as_daemon == 1) {
    state.pid_file = daemonize(state.options);
  }
  state.read_script_stderr = state.options.run_as_daemon == 1 ||
                             systemd::names_descriptor(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  open_system_log();
  log_info("Started %s", state.app_name);
  install_signal_handlers();
  choose_log_stream(state);
  state.held_files = own_files(state.pid_file.descriptor(), state.log_stream.file_descriptor());
  apply_conf_file(state, conf_read::at_start);
  state.running = true;
  // One daemon per state directory: a second one changes nothing, neither
  // the journal nor the queue.
  if (state.journal.take_lock() == EAGAIN) {
    exit_with_error("Can not start: another daemon serves the state directory %s", state_dir_path);
  }
  const opened_queue queue = open_request_queue();
  state.served_key = queue.key;
  // Ready once the queue is open: requests sent from here on wait in it.
  // The journal's read, its repair, its move from the old state directory
  // and any compaction come after, before the first request is served (the
  // start-up figure), and fail nothing fatally. The lock came first.
  notify_launcher_ready();
  service_manager::ready();
  state.journal.start(::getpid(), process_start_time(::getpid()).value_or(0), old_state_dir_path);
  if (const int error = state.cancels.open(state_dir_path); error != 0) {
    log_failure(error, "Can not open cancel directory %s/cancel, requests can not be cancelled",
                state_dir_path);
  }
  if (const int error = state.waiters.open(state_dir_path); error != 0) {
    log_failure(error, "Can not open waiting directory %s/waiting, waiters look at the journal on their own",
                state_dir_path);
  } else {
    state.journal.mark_waking();
  }
  int status = serve_requests(state, queue.id);
  service_manager::stopping();
  state.journal.stopped();

  // The stop goes on whatever the last flush gives, but a stop notice lost
  // on a full disk is a failed log stream.
  const std::string log_stream_name = state.log_stream.name();
  if (const int error = state.log_stream.close(); error != 0) {
    on_log_stream_failure(state, log_stream_name.c_str(), {error, true});
  }
  if (state.log_stream_failed) {
    status = 1;
  }
  log_info("Stopped %s", state.app_name);
  close_system_log();
  return status;
}

}  // namespace ostrel
