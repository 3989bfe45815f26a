#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "harness.hpp"
#include "journal.hpp"

// The fixture daemon's run journal as the tests read it (defined in
// harness.cpp). Apart from harness.hpp, so that only the tests that read the
// journal compile against its format.
namespace ostrel_test {

// The run journal read to its end and folded, with all its runs; nothing
// when there is none, it can't be read or it names no daemon yet.
std::optional<ostrel::journal_daemon> current_journal();
// Waits until the journal tells a record that done accepts; that record, or
// nothing if none came in time.
std::optional<ostrel::journal_daemon> wait_for_journal(
    const std::function<bool(const ostrel::journal_daemon&)>& done, duration limit = wait_limit);
// Waits until the journal holds count ended runs and the daemon no longer
// runs a script.
std::optional<ostrel::journal_daemon> wait_for_runs(std::size_t count, duration limit = wait_limit);

}  // namespace ostrel_test
