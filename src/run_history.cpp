#include "run_history.hpp"

#include <unistd.h>

#include <cstddef>
#include <string>

namespace ostrel {
namespace {

// The keys of a running request mean nothing in any other state.
void set_activity(daemon_record& record, daemon_activity activity, epoch_ms since) {
  record.activity = activity;
  record.since = since;
  record.until.reset();
  record.serial = 0;
  record.request_id.clear();
  record.path.clear();
  record.script_pid = 0;
}

// A failed write is the writer's to report; the daemon serves on.
void write_record(daemon_state& state) {
  const std::string header = format_daemon_record(state.record);
  std::size_t size = header.size();
  for (const std::string& block : state.run_blocks) {
    size += block.size();
  }
  // Made at its full size at once: grown block by block, the text would leave
  // every smaller buffer behind in the heap, up to twice its size.
  std::string text;
  text.reserve(size);
  text += header;
  for (const std::string& block : state.run_blocks) {
    text += block;
  }
  (void)state.record_file.write(text);
}

}  // namespace

void record_start_up(daemon_state& state) {
  state.record.pid = ::getpid();
  set_activity(state.record, daemon_activity::waiting, now_epoch_ms());
  write_record(state);
}

void record_run_started(daemon_state& state, const run_record& run, pid_t script_pid) {
  daemon_record& record = state.record;
  set_activity(record, daemon_activity::running, run.started.value_or(now_epoch_ms()));
  record.serial = run.serial;
  record.request_id = run.request_id;
  record.path = run.path;
  record.script_pid = script_pid;
  write_record(state);
}

void record_run_ended(daemon_state& state, run_record run) {
  daemon_record& record = state.record;
  run.ended = now_epoch_ms();
  const epoch_ms ended = run.ended;
  if (state.run_blocks.size() >= kept_runs) {
    state.run_blocks.resize(kept_runs - 1);
  }
  state.run_blocks.insert(state.run_blocks.begin(), format_run_block(run));
  if (state.delay > 0) {
    set_activity(record, daemon_activity::pausing, ended);
    record.until = ended + epoch_ms{state.delay} * 1000;
  } else {
    set_activity(record, daemon_activity::waiting, ended);
  }
  write_record(state);
}

void record_stop(daemon_state& state) {
  set_activity(state.record, daemon_activity::stopped, now_epoch_ms());
  write_record(state);
}

}  // namespace ostrel
