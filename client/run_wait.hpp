#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "outcome_wait.hpp"

// "ostrelctl wait": the wait for a run that another program sent, found by
// its request id (and path) or by its serial, with what upgrade --wait
// tells; and, for both, where a request stands when a wait gives up.
namespace ostrelctl {

struct run_wanted {
  std::string request_id;           // empty with serial
  std::optional<std::string> path;  // absolute, as sent; any path when not given
  std::uint64_t serial = 0;         // 0: by request id
};

// The journal read to its end with the run looked for, and what is known of
// its request; no watch and why when there is nothing to wait for: no
// journal, or a request neither queued nor in the journal. A request not
// in the journal is looked for in the queue, and the journal read again
// after that, so that a run taken meanwhile is not missed.
struct run_wait_opening {
  std::optional<journal_watch> watch;
  std::string failure;
  std::string request_id;  // the run's, when the journal or the queue told it
  std::string path;        // the run's path as sent, when known
};
run_wait_opening open_run_wait(const std::string& key_file_path, const std::string& state_dir_path,
                               const run_wanted& wanted);

// Where a request stands once a wait gave up on it: "it is being served
// (run S, script pid P)" once the journal has it taken; else, looked up in
// the queue by request_id, "the request is still queued at position P", or
// without the right or the kernel to read the queue "the request is still
// queued", or "the request has gone from the queue unserved". The journal
// is read once more before a request not found in the queue is called gone.
struct request_standing {
  std::string text;
  std::optional<std::size_t> queue_position;
};
request_standing where_it_stands(journal_watch& watch, const std::string& key_file_path,
                                 const std::string& request_id, const wait_judgement& judgement);

}  // namespace ostrelctl
