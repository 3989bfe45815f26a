#pragma once

#include <cstddef>
#include <string>

// "ostrelctl cancel ID": a queued type-1 request with that id is not run.
// The cancel is a file DIR/cancel/ID, made with O_EXCL; the daemon removes
// it when it takes the request, and ends the request as cancelled. Made,
// the request is looked for again: still queued, the daemon will find the
// file; gone, the file is removed here, and whichever of the two removed
// it decides. So a cancel racing the daemon's take is either a cancelled
// request that never ran or a refusal, never both and never neither.
namespace ostrelctl {

enum class cancel_verdict { cancelled, not_queued, already_pending, failed };

struct cancel_result {
  cancel_verdict verdict = cancel_verdict::failed;
  // cancelled: where the request stood when the cancel was made; 0 when the
  // daemon took it meanwhile.
  std::size_t position = 0;
  // Not cancelled: why ("request ID is not queued: ...").
  std::string reason;
};

// request_id is valid (ostrel::is_cancellable_request_id).
cancel_result cancel_request(const std::string& key_file_path, const std::string& state_dir_path,
                             const std::string& request_id);

// The JSON object of a cancel and a newline: request_id, cancelled,
// position, reason.
std::string format_cancel_json(const std::string& request_id, const cancel_result& result);

}  // namespace ostrelctl
