#pragma once

#include <chrono>

namespace ostrel_support {

// How long a test waits for what must come (a daemon to serve, an entry in
// a system log, a host of the fleet, a child to end) before it fails. It
// only keeps a broken test from hanging and is never a speed requirement,
// so it is generous: a loaded or CPU-limited machine can't eat it. A test
// that needs longer takes a multiple of it and says what it waits for. The
// shell tests' wait_limit_seconds (tests/support/shell_test.sh) is the same.
inline constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(60);

}  // namespace ostrel_support
