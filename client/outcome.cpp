#include "outcome.hpp"

#include <cstring>

#include "command_line.hpp"

namespace ostrelctl {
namespace {

std::string with_reason(std::string text, const std::string& reason) {
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace

int wait_exit_status(const ostrel::run_record& run) {
  switch (run.outcome) {
    case ostrel::run_outcome::exited:
      return run.code;
    case ostrel::run_outcome::killed:
      return exit_signal_base + run.code;
    case ostrel::run_outcome::timed_out:
      return exit_timed_out;
    case ostrel::run_outcome::refused:
    case ostrel::run_outcome::not_started:
    case ostrel::run_outcome::interrupted:
      break;
  }
  return exit_no_outcome;
}

std::string outcome_cell(const ostrel::run_record& run) {
  switch (run.outcome) {
    case ostrel::run_outcome::exited:
      return "exited " + std::to_string(run.code);
    case ostrel::run_outcome::killed:
      return "killed " + std::to_string(run.code);
    case ostrel::run_outcome::timed_out:
      return "timed-out";
    case ostrel::run_outcome::refused:
      return with_reason("refused", run.reason);
    case ostrel::run_outcome::not_started:
      return with_reason("not-started", run.reason);
    case ostrel::run_outcome::interrupted:
      return with_reason("interrupted", run.reason);
  }
  return {};
}

std::string outcome_sentence(const ostrel::run_record& run) {
  switch (run.outcome) {
    case ostrel::run_outcome::exited:
      return "exited with status " + std::to_string(run.code);
    case ostrel::run_outcome::killed: {
      std::string text = "killed by signal " + std::to_string(run.code);
      if (const char* name = ::sigabbrev_np(run.code)) {
        text += std::string(" (SIG") + name + ")";
      }
      return text;
    }
    case ostrel::run_outcome::timed_out:
      return "timed out";
    case ostrel::run_outcome::refused:
      return with_reason("output file refused", run.reason);
    case ostrel::run_outcome::not_started:
      return with_reason("script not started", run.reason);
    case ostrel::run_outcome::interrupted:
      return with_reason("interrupted", run.reason);
  }
  return {};
}

}  // namespace ostrelctl
