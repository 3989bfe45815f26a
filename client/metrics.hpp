#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon_status.hpp"
#include "journal.hpp"

// "ostrelctl metrics": the run journal's figures in Prometheus's text format,
// for node_exporter's textfile collector. The counters come from the
// journal alone (the totals line of a compacted file and every ended line
// after it), so they never go back while the journal lives, whichever
// process reads it and however often.
namespace ostrelctl {

struct run_metrics {
  std::vector<ostrel::outcome_count> runs;  // every known outcome, in the enum's order
  std::uint64_t succeeded = 0;
  std::optional<ostrel::epoch_ms> last_success;
  std::optional<ostrel::journal_run> last_run;
};

// Folds a journal read from its start. Only a totals line that comes first
// counts: after a compaction the reader hands out the new file's head again,
// and its totals hold runs already counted.
class metrics_fold {
 public:
  metrics_fold();
  void apply(const ostrel::journal_event& event);
  [[nodiscard]] const run_metrics& metrics() const { return metrics_; }
  [[nodiscard]] const ostrel::journal_fold& fold() const { return fold_; }

 private:
  void add(ostrel::run_outcome outcome, std::uint64_t runs);

  run_metrics metrics_;
  ostrel::journal_fold fold_{1};
  bool first_event_ = true;
};

// The journal in state_dir_path read from its start into fold: 0, or the
// errno of journal_reader. A read that more than one compaction overtook
// (the reader was told it missed runs) is done again from the start.
int read_metrics(const std::string& state_dir_path, metrics_fold& fold);

// What the metrics are made of: the journal's reading and fold, whether the
// daemon serves, and the queue's depth when it could be read.
struct metrics_input {
  journal_source source = journal_source::no_file;
  run_metrics runs;
  bool serving = false;
  std::optional<unsigned long> queue_messages;
};

// The exposition text: HELP and TYPE lines, then the samples. A figure that
// does not exist yet (no run, no success) has no sample.
std::string format_metrics(const metrics_input& input);

}  // namespace ostrelctl
