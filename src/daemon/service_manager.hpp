#pragma once

#include <cstdint>
#include <string_view>

// What the service manager is told of the daemon's state (systemd's notify
// protocol: "systemctl status" shows the last status line). The daemon is
// told where to send by NOTIFY_SOCKET (a path, or "@" and an abstract name);
// where that is unset, each call sends nothing. Each message is one datagram,
// sent without waiting: one the manager does not take is dropped. The first
// failure (a bad address, a socket nobody listens on or nobody reads) is
// logged, once: the manager's view is not worth stopping or holding up a
// service for. A STATUS= line is sent only when it differs from the last
// one: a type-5 message sends nothing, a type-1 run two (its run, and the
// waiting or the pause after it).
namespace ostrel::service_manager {

// READY=1: the request queue is open and the daemon serves.
void ready();
// STATUS=Waiting for requests
void waiting();
// STATUS=Running the upgrade script for PATH (request ID, run SERIAL); the
// request part only when the request gave an id. path is already escaped.
void running(std::string_view path, std::string_view request_id, std::uint64_t serial);
// STATUS=Pausing for SECONDS s
void pausing(std::int32_t seconds);
// RELOADING=1 with MONOTONIC_USEC, before the configuration is read again.
void reloading();
// READY=1, once it has been read.
void reloaded();
// STOPPING=1: the orderly stop has begun.
void stopping();

}  // namespace ostrel::service_manager
