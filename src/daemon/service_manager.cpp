#include "service_manager.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "escaping.hpp"
#include "report.hpp"
#include "systemd_protocols.hpp"

namespace ostrel::service_manager {
namespace {

// The daemon's environment stays as it was started: the upgrade script's
// privilege tool decides what of it the script sees.
systemd::notify_socket& manager() {
  static systemd::notify_socket socket(std::getenv("NOTIFY_SOCKET"));
  return socket;
}

// The manager's view is not worth stopping or holding up a service for: a
// message it does not take is dropped, and only the first failure is
// logged, so that a manager that never reads does not fill the log.
void send(const std::string& message) {
  static bool failure_logged = false;
  const int error = manager().send(message);
  if (error != 0 && !failure_logged) {
    failure_logged = true;
    const char* value = std::getenv("NOTIFY_SOCKET");
    log_failure(error, "Can not notify the service manager at NOTIFY_SOCKET=%s",
                escape_control_characters(value != nullptr ? value : "").c_str());
  }
}

// Without a manager to tell, no text is made.
bool no_manager() { return !manager().wanted(); }

// The status last sent: the manager is told a status only when it changes,
// so a cycle that ends where it began (a type-5 message, a receive
// interrupted) sends nothing (the type-5 rate with NOTIFY_SOCKET set). A
// status whose send failed counts as told: the manager's view is best
// effort, and one that does not read is not sent to at every message.
std::string& last_status() {
  static std::string status;
  return status;
}

void send_status(std::string_view status) {
  if (status == last_status()) {
    return;
  }
  last_status().assign(status);
  send("STATUS=" + last_status());
}

}  // namespace

void ready() { send("READY=1"); }

void waiting() {
  if (no_manager()) {
    return;
  }
  send_status("Waiting for requests");
}

void running(std::string_view path, std::string_view request_id, std::uint64_t serial) {
  if (no_manager()) {
    return;
  }
  std::string status = "Running the upgrade script for ";
  status += path;
  status += " (";
  if (!request_id.empty()) {
    status += "request ";
    status += request_id;
    status += ", ";
  }
  status += "run " + std::to_string(serial) + ")";
  send_status(status);
}

void pausing(std::int32_t seconds) {
  if (no_manager()) {
    return;
  }
  send_status("Pausing for " + std::to_string(seconds) + " s");
}

void reloading() {
  if (no_manager()) {
    return;
  }
  // The manager takes the reload as done at the first READY=1 after this
  // time, so a READY=1 still in flight from before is not mistaken for it.
  timespec now = {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void reloaded() { send("READY=1"); }

void stopping() { send("STOPPING=1"); }

}  // namespace ostrel::service_manager
