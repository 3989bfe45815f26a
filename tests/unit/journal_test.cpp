#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "escaping.hpp"
#include "journal.hpp"
#include "journal_writer.hpp"
#include "sandbox.hpp"
#include "state_lock.hpp"
#include "temp_directory.hpp"
#include "unique_fd.hpp"

// The run journal's module (journal.cpp) and its writer (journal_writer.cpp),
// without a daemon: lines are written and read back, files are made, planted
// and broken in a temporary directory. In this order:
//   helpers: files, entries, reports, a child for scenarios that mount;
//   ---- the line format: each event as written and read, what is refused;
//   ---- the fold: what a reader makes of the events;
//   ---- the writer and the reader: appends, the mode, serials across
//        daemons, compaction (followed by readers, failing, in bytes), the
//        filtered reader, overlong and unfinished lines;
//   ---- reading from the end: the tail read against the whole read,
//        start-up's scan for the serial and the runs left unended, and the
//        bound on a journal of lines that are not runs;
//   what is planted at the journal's names, and a directory that is missing,
//   read-only or full, each failure reported and mended.
namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The keys a daemon adds to a started line for the script pid: its start
// time where /proc shows that pid, and the boot.
std::string script_keys(pid_t pid) {
  const std::optional<std::uint64_t> start = process_start_time(pid);
  return (start ? "\tscript-start-time=" + std::to_string(*start) : std::string()) +
         "\tboot-id=" + current_boot_id();
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }
}

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// "regular 640", "symlink", "fifo", "directory" or "absent".
std::string describe_entry(const std::string& path) {
  struct stat entry = {};
  if (::lstat(path.c_str(), &entry) != 0) {
    return "absent";
  }
  if (S_ISLNK(entry.st_mode)) {
    return "symlink";
  }
  if (S_ISFIFO(entry.st_mode)) {
    return "fifo";
  }
  if (S_ISDIR(entry.st_mode)) {
    return "directory";
  }
  std::ostringstream text;
  text << "regular " << std::oct << (entry.st_mode & 07777);
  return text.str();
}

// Every report as "P<priority> <text>", one a line, and a failure's errno
// after it as " <errno text>": the writer hands the errno to the reporter,
// which alone makes it the ", error: " tail.
struct report_log {
  std::string lines;
  journal_writer::log_function function() {
    return [this](int priority, const std::string& text, int error) {
      lines += "P" + std::to_string(priority) + " " + text;
      if (error != 0) {
        lines += std::string(" <") + std::strerror(error) + ">";
      }
      lines += "\n";
    };
  }
};

// Runs scenario in a forked child and returns the text it gives back, so
// that the namespaces and mounts it makes end with it, and a write that
// blocks shows as "timed out" instead of hanging the test.
std::string run_in_child(const std::function<std::string()>& scenario) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string result;
    try {
      result = scenario();
    } catch (const std::exception& failure) {
      result = std::string("exception: ") + failure.what();
    }
    for (std::size_t at = 0; at < result.size();) {
      const ssize_t written = ::write(pipe_ends[1], result.data() + at, result.size() - at);
      if (written <= 0) {
        break;
      }
      at += static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string result;
  if (child < 0) {
    result = std::string("fork: ") + std::strerror(errno);
  } else {
    pollfd reader = {pipe_ends[0], POLLIN, 0};
    char buffer[4096];
    for (;;) {
      if (::poll(&reader, 1, 20000) == 0) {
        ::kill(child, SIGKILL);
        result = "timed out";
        break;
      }
      const ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (count <= 0) {
        break;
      }
      result.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(pipe_ends[0]);
  return result;
}

// The lines of a file, without the time of each event (the second field)
// and the value of a duration, which depends on the clock (a run's end
// waits for its taken line to reach the disk), so that a transcript can be
// compared whole.
std::vector<std::string> lines_without_times(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      const std::size_t next = line.find('\t', tab + 1);
      line.erase(tab, next == std::string::npos ? std::string::npos : next - tab);
    }
    if (const std::size_t duration = line.find("\tduration="); duration != std::string::npos) {
      const std::size_t value = duration + 10;
      line.erase(value, line.find('\t', value) - value);
    }
    lines.push_back(line);
  }
  return lines;
}

// Takes the durations out of a transcript's ended lines: each becomes
// "duration=D", and the durations, read as milliseconds, are returned. The
// writer measures real time, so a run that straddles a millisecond lasts
// 0.001 s: a test not about time compares the lines without them.
std::vector<long> take_durations(std::vector<std::string>& lines) {
  static constexpr std::string_view key = "\tduration=";
  std::vector<long> durations;
  for (std::string& line : lines) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
      continue;
    }
    const std::size_t value_at = at + key.size();
    const std::size_t end = std::min(line.find('\t', value_at), line.size());
    const std::string value = line.substr(value_at, end - value_at);
    const std::size_t point = value.find('.');
    const bool well_formed = point != std::string::npos && point > 0 && value.size() == point + 4 &&
                             value.find_first_not_of("0123456789.") == std::string::npos &&
                             value.find('.', point + 1) == std::string::npos;
    EXPECT_TRUE(well_formed) << line;
    durations.push_back(
        well_formed ? std::stol(value.substr(0, point)) * 1000 + std::stol(value.substr(point + 1)) : -1);
    line.replace(value_at, end - value_at, "D");
  }
  return durations;
}

// ---- the line format

journal_event event_of(journal_event_kind kind, epoch_ms time) {
  journal_event event;
  event.kind = kind;
  event.time = time;
  return event;
}

struct line_case {
  const char* line;
  std::function<journal_event()> event;
};

TEST(journal_line_test, each_event_reads_as_written_and_writes_as_documented) {
  const line_case cases[] = {
      {"daemon\t1766083200.123\tpid=4242\tstart-time=98765",
       [] {
         journal_event e = event_of(journal_event_kind::daemon, 1766083200123);
         e.pid = 4242;
         e.start_time = 98765;
         return e;
       }},
      {"waiting\t1766083200.124", [] { return event_of(journal_event_kind::waiting, 1766083200124); }},
      // A state line names its daemon, for a reader of the journal's tail.
      {"waiting\t1.000\tpid=4242\tstart-time=98765",
       [] {
         journal_event e = event_of(journal_event_kind::waiting, 1000);
         e.pid = 4242;
         e.start_time = 98765;
         return e;
       }},
      {"pausing\t1.000\tuntil=3.500\tpid=4242\tstart-time=0",
       [] {
         journal_event e = event_of(journal_event_kind::pausing, 1000);
         e.until = 3500;
         e.pid = 4242;
         return e;
       }},
      {"pausing\t1.000\tuntil=3.500",
       [] {
         journal_event e = event_of(journal_event_kind::pausing, 1000);
         e.until = 3500;
         return e;
       }},
      {"taken\t2.001\tserial=7\tpath=/srv/out/a b=c.log\trequest-id=ctl-4242-8812345",
       [] {
         journal_event e = event_of(journal_event_kind::taken, 2001);
         e.serial = 7;
         e.path = "/srv/out/a b=c.log";
         e.request_id = "ctl-4242-8812345";
         return e;
       }},
      {"taken\t2.001\tserial=8\tpath=/p",
       [] {
         journal_event e = event_of(journal_event_kind::taken, 2001);
         e.serial = 8;
         e.path = "/p";
         return e;
       }},
      {"started\t2.002\tserial=7\tscript-pid=4250",
       [] {
         journal_event e = event_of(journal_event_kind::started, 2002);
         e.serial = 7;
         e.script_pid = 4250;
         return e;
       }},
      // What a daemon after a crash needs to tell that the script still runs.
      {"started\t2.002\tserial=7\tscript-pid=4250\tscript-start-time=98770\t"
       "boot-id=91991c80-5a0c-4a62-a0b0-d60e02fd97dd",
       [] {
         journal_event e = event_of(journal_event_kind::started, 2002);
         e.serial = 7;
         e.script_pid = 4250;
         e.script_start_time = 98770;
         e.boot_id = "91991c80-5a0c-4a62-a0b0-d60e02fd97dd";
         return e;
       }},
      {"ended\t3.500\tserial=7\toutcome=exited\tcode=0\tstderr-last=done\\011now\tduration=1.498",
       [] {
         journal_event e = event_of(journal_event_kind::ended, 3500);
         e.serial = 7;
         e.outcome = run_outcome::exited;
         e.stderr_last = "done\\011now";
         e.duration_ms = 1498;
         return e;
       }},
      {"ended\t3.500\tserial=9\toutcome=killed\tcode=9\tduration=0.000",
       [] {
         journal_event e = event_of(journal_event_kind::ended, 3500);
         e.serial = 9;
         e.outcome = run_outcome::killed;
         e.code = 9;
         e.duration_ms = 0;
         return e;
       }},
      {"ended\t3.500\tserial=10\toutcome=timed-out\tduration=60.001",
       [] {
         journal_event e = event_of(journal_event_kind::ended, 3500);
         e.serial = 10;
         e.outcome = run_outcome::timed_out;
         e.duration_ms = 60001;
         return e;
       }},
      {"ended\t3.500\tserial=11\toutcome=refused\treason=Not a regular file\tduration=0.001",
       [] {
         journal_event e = event_of(journal_event_kind::ended, 3500);
         e.serial = 11;
         e.outcome = run_outcome::refused;
         e.reason = "Not a regular file";
         e.duration_ms = 1;
         return e;
       }},
      {"ended\t3.500\tserial=12\toutcome=not-started\treason=No such file or directory\tduration=0.002",
       [] {
         journal_event e = event_of(journal_event_kind::ended, 3500);
         e.serial = 12;
         e.outcome = run_outcome::not_started;
         e.reason = "No such file or directory";
         e.duration_ms = 2;
         return e;
       }},
      {"ended\t3.500\tserial=13\toutcome=interrupted\treason=the daemon serving it (pid 5) ended during the "
       "run",
       [] {
         journal_event e = event_of(journal_event_kind::ended, 3500);
         e.serial = 13;
         e.outcome = run_outcome::interrupted;
         e.reason = "the daemon serving it (pid 5) ended during the run";
         return e;
       }},
      {"ended\t3.500\tserial=14\toutcome=cancelled\tduration=0.000\tcancelled-at=3.250",
       [] {
         journal_event e = event_of(journal_event_kind::ended, 3500);
         e.serial = 14;
         e.outcome = run_outcome::cancelled;
         e.duration_ms = 0;
         e.cancelled_at = 3250;
         return e;
       }},
      {"taken\t2.001\tserial=15\tpath=/p\trequest-id-error=the request id \"a\\040b\" holds a byte",
       [] {
         journal_event e = event_of(journal_event_kind::taken, 2001);
         e.serial = 15;
         e.path = "/p";
         e.request_id_error = "the request id \"a\\040b\" holds a byte";
         return e;
       }},
      {"stopped\t4.000", [] { return event_of(journal_event_kind::stopped, 4000); }},
      {"continued\t4.001", [] { return event_of(journal_event_kind::continued, 4001); }},
      {"totals\t4.002\texited=12\ttimed-out=1\tinterrupted=2\tsucceeded=9\tlast-success=3.900",
       [] {
         journal_event e = event_of(journal_event_kind::totals, 4002);
         e.outcome_totals = {
             {run_outcome::exited, 12}, {run_outcome::timed_out, 1}, {run_outcome::interrupted, 2}};
         e.succeeded = 9;
         e.last_success = 3900;
         return e;
       }},
      {"totals\t4.002\tsucceeded=0", [] { return event_of(journal_event_kind::totals, 4002); }},
      {"totals\t4.002\tsucceeded=0\tlast-serial=77",
       [] {
         journal_event e = event_of(journal_event_kind::totals, 4002);
         e.last_serial = 77;
         return e;
       }},
  };
  for (const line_case& c : cases) {
    const journal_event expected = c.event();
    EXPECT_EQ(format_journal_event(expected), std::string(c.line) + "\n");
    EXPECT_EQ(parse_journal_event(c.line), std::optional<journal_event>(expected)) << c.line;
  }
}

TEST(journal_line_test, reads_fields_in_any_order_passes_over_unknown_keys_and_takes_short_decimals) {
  const std::optional<journal_event> event =
      parse_journal_event("ended\t12.5\tfuture=x=y\tduration=1\toutcome=exited\tserial=3\tcode=255");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->time, 12500);
  EXPECT_EQ(event->serial, 3U);
  EXPECT_EQ(event->code, 255);
  EXPECT_EQ(event->duration_ms, std::optional<std::int64_t>(1000));
  // Outcomes of a later daemon are keys like any other.
  const std::optional<journal_event> totals = parse_journal_event("totals\t1.000\tvanished=4\texited=2");
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->outcome_totals, (std::vector<outcome_count>{{run_outcome::exited, 2}}));
}

TEST(journal_line_test, refuses_what_it_can_not_read) {
  const char* const refused[] = {
      "",
      "waiting",                                            // no time
      "waiting\t",                                          // empty time
      "waiting 1.000",                                      // a blank is no separator
      "resting\t1.000",                                     // unknown event
      "waiting\t-1.000",                                    // negative time
      "waiting\t1.0000",                                    // four decimals
      "waiting\t1.000\t",                                   // empty field
      "waiting\t1.000\tnokey",                              // no '='
      "waiting\t1.000\t=value",                             // no key
      "daemon\t1.000\tpid=0\tstart-time=1",                 // pid 0
      "daemon\t1.000\tpid=5",                               // no start time
      "pausing\t1.000",                                     // no until
      "waiting\t1.000\tpid=4",                              // a pid without its start time
      "waiting\t1.000\tstart-time=4",                       // a start time without its pid
      "taken\t1.000\tpath=/p",                              // no serial
      "taken\t1.000\tserial=0\tpath=/p",                    // serial 0
      "taken\t1.000\tserial=1\tserial=2\tpath=/p",          // a key twice
      "taken\t1.000\tserial=1\tpath=/p\trequest-id=a b",    // bad request id
      "taken\t1.000\tserial=1\tpath=/p\x01q",               // control byte
      "taken\t1.000\tserial=1\tpath=/p\x7f",                // DEL
      "started\t1.000\tserial=1",                           // no script pid
      "started\t1.000\tserial=1\tscript-pid=2\tboot-id=x",  // not a boot id
      "started\t1.000\tserial=1\tscript-pid=2\tscript-start-time=0",
      "ended\t1.000\tserial=1",                            // no outcome
      "ended\t1.000\tserial=1\toutcome=vanished",          // unknown outcome
      "ended\t1.000\tserial=1\toutcome=exited",            // exited without code
      "ended\t1.000\tserial=1\toutcome=exited\tcode=256",  // beyond an exit status
      "ended\t1.000\tserial=1\toutcome=killed\tcode=0",    // signal 0
      "ended\t1.000\tserial=1\toutcome=killed\tcode=128",  // beyond a signal
      "ended\t1.000\tserial=1\toutcome=exited\tcode=+1",   // sign
      "totals\t1.000\texited=x",                           // a count that is no number
      "totals\t1.000\texited=1\texited=2",                 // an outcome twice
      "ended\t1.000\tserial=1\toutcome=timed-out\tduration=x",
      "ended\t1.000\tserial=1\toutcome=cancelled",                   // cancelled without its time
      "ended\t1.000\tserial=1\toutcome=cancelled\tcancelled-at=-1",  // a negative time
  };
  for (const char* line : refused) {
    EXPECT_EQ(parse_journal_event(line), std::nullopt) << line;
  }
}

TEST(journal_line_test, free_text_never_breaks_a_line_or_a_field) {
  EXPECT_EQ(escape_control_characters("a\nb\\c\x7f\x01 d\xc3\xa9\t"),
            "a\\012b\\134c\\177\\001 d\xc3\xa9\\011");
  // Text that was not escaped still can't end its line or forge a field.
  journal_event event = event_of(journal_event_kind::ended, 1000);
  event.serial = 1;
  event.outcome = run_outcome::refused;
  event.reason = "why\nended\t1.000\tserial=99";
  event.stderr_last = "err\r\n\tcode=3";
  const std::string line = format_journal_event(event);
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  const std::optional<journal_event> read = parse_journal_event(line.substr(0, line.size() - 1));
  ASSERT_TRUE(read.has_value()) << line;
  EXPECT_EQ(read->serial, 1U);
  EXPECT_EQ(read->reason, "why\\012ended\\0111.000\\011serial=99");
  EXPECT_EQ(read->stderr_last, "err\\015\\012\\011code=3");
  // A request id that could split the line is not written at all.
  journal_event taken = event_of(journal_event_kind::taken, 1000);
  taken.serial = 2;
  taken.request_id = "x\tserial=5";
  EXPECT_EQ(format_journal_event(taken), "taken\t1.000\tserial=2\n");
}

TEST(journal_line_test, names_times_and_clocks) {
  EXPECT_EQ(run_outcome_name(run_outcome::interrupted), "interrupted");
  EXPECT_EQ(parse_run_outcome("timed-out"), std::optional<run_outcome>(run_outcome::timed_out));
  EXPECT_EQ(parse_run_outcome("timed_out"), std::nullopt);
  EXPECT_EQ(daemon_activity_name(daemon_activity::pausing), "pausing");
  EXPECT_EQ(epoch_seconds_text(1766083200005), "1766083200.005");
  const epoch_ms before = static_cast<epoch_ms>(std::time(nullptr)) * 1000;
  const epoch_ms now = now_epoch_ms();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2000);
  const std::int64_t first = monotonic_ms();
  EXPECT_LE(first, monotonic_ms());
}

TEST(journal_line_test, process_start_time_names_one_process) {
  const std::optional<std::uint64_t> own = process_start_time(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(process_start_time(::getpid()), own);
  // A child started later has a start time no earlier than ours.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const std::optional<std::uint64_t> child_start = process_start_time(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(child_start.has_value());
  EXPECT_GE(*child_start, *own);
  EXPECT_EQ(process_start_time(child), std::nullopt);
  EXPECT_EQ(process_start_time(0), std::nullopt);
  EXPECT_EQ(process_start_time(-1), std::nullopt);
}

// ---- the fold

TEST(journal_fold_test, tells_the_daemon_and_its_runs_newest_first) {
  journal_fold fold(2);
  const std::vector<std::string> lines = {
      "daemon\t1.000\tpid=40\tstart-time=7",
      "waiting\t1.001",
      "taken\t2.000\tserial=1\tpath=/a\trequest-id=r1",
      "started\t2.001\tserial=1\tscript-pid=41",
      "ended\t3.000\tserial=1\toutcome=exited\tcode=3\tduration=0.999",
      "pausing\t3.000\tuntil=4.000",
      "taken\t5.000\tserial=2\tpath=/b",
      "ended\t5.001\tserial=2\toutcome=refused\treason=Not a regular file\tduration=0.001",
      "waiting\t5.001",
      "taken\t6.000\tserial=3\tpath=/c",
      "started\t6.001\tserial=3\tscript-pid=42",
  };
  for (const std::string& line : lines) {
    const std::optional<journal_event> event = parse_journal_event(line);
    ASSERT_TRUE(event.has_value()) << line;
    fold.apply(*event);
  }
  const journal_daemon& record = fold.daemon();
  EXPECT_EQ(record.pid, 40);
  EXPECT_EQ(record.start_time, 7U);
  EXPECT_EQ(record.activity, daemon_activity::running);
  EXPECT_EQ(record.since, 6001);
  EXPECT_EQ(record.serial, 3U);
  EXPECT_EQ(record.path, "/c");
  EXPECT_EQ(record.script_pid, 42);
  ASSERT_EQ(record.runs.size(), 2U);
  EXPECT_EQ(record.runs[0].serial, 2U);
  EXPECT_EQ(record.runs[0].reason, "Not a regular file");
  EXPECT_EQ(record.runs[1].serial, 1U);
  EXPECT_EQ(record.runs[1].request_id, "r1");
  EXPECT_EQ(record.runs[1].started, std::optional<epoch_ms>(2001));
  EXPECT_EQ(record.runs[1].script_pid, 41);
  EXPECT_EQ(record.runs[1].code, 3);
  EXPECT_EQ(record.runs[1].duration_ms, std::optional<std::int64_t>(999));
  ASSERT_NE(fold.pending(3), nullptr);
  EXPECT_EQ(fold.pending(3)->script_pid, 42);

  // A later daemon ends the run it found unended; the run keeps its path.
  fold.apply(*parse_journal_event("daemon\t9.000\tpid=50\tstart-time=8"));
  fold.apply(*parse_journal_event("ended\t9.000\tserial=3\toutcome=interrupted\treason=r"));
  EXPECT_EQ(fold.daemon().pid, 50);
  EXPECT_EQ(fold.daemon().activity, daemon_activity::waiting);
  ASSERT_EQ(fold.daemon().runs.size(), 2U);
  EXPECT_EQ(fold.daemon().runs[0].outcome, run_outcome::interrupted);
  EXPECT_EQ(fold.daemon().runs[0].path, "/c");
  EXPECT_EQ(fold.pending(3), nullptr);
}

// ---- the writer and the reader

class journal_file_test : public ::testing::Test {
 protected:
  [[nodiscard]] std::string journal() const { return directory_ + "/journal"; }

  ostrel_support::temp_directory temp_{"journal-test"};
  std::string directory_ = temp_.path();
};

// Serves one run through the writer as the service loop does.
void serve_one(journal_writer& writer, const std::string& path, const std::string& id, run_outcome outcome,
               int code, pid_t script_pid = 100) {
  (void)writer.taken(path, id);
  if (outcome != run_outcome::refused) {
    writer.started(script_pid, process_start_time(script_pid).value_or(0));
  }
  run_end end;
  end.outcome = outcome;
  end.code = code;
  writer.ended(end);
  writer.waiting();
}

TEST_F(journal_file_test, a_daemon_appends_each_event_as_one_line) {
  report_log reports;
  journal_writer writer(directory_, reports.function());
  EXPECT_EQ(writer.path(), journal());
  EXPECT_EQ(writer.temp_path(), directory_ + "/.journal.new");
  const mode_t saved = ::umask(0077);
  writer.start(4242, 777);
  ::umask(saved);
  EXPECT_EQ(describe_entry(journal()), "regular 640");
  const auto first_taken = std::chrono::steady_clock::now();
  EXPECT_EQ(writer.taken("/out/a", "ctl-1-2"), 1U);
  // A pid beyond pid_max: no process has it, so no start time is recorded.
  writer.started(2147480000, 0);
  run_end end;
  end.outcome = run_outcome::exited;
  end.code = 3;
  end.stderr_last = "last words";
  writer.ended(end);
  writer.pausing(123456);
  EXPECT_EQ(writer.taken("/out/b", ""), 2U);
  end = {};
  end.outcome = run_outcome::refused;
  end.reason = "Not a regular file";
  writer.ended(end);
  writer.waiting();
  writer.stopped();
  const auto finished = std::chrono::steady_clock::now();
  const std::string text = read_file(journal());
  std::vector<std::string> raw_lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    raw_lines.push_back(line);
  }
  // Each run lasted no longer than the test took to write it.
  const long longest = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(finished - first_taken).count());
  const std::vector<long> durations = take_durations(raw_lines);
  EXPECT_EQ(durations.size(), 2U);
  for (const long duration : durations) {
    EXPECT_GE(duration, 0);
    EXPECT_LE(duration, longest + 1);
  }
  EXPECT_EQ(lines_without_times(text),
            (std::vector<std::string>{
                "ostreld-journal 1",
                "daemon\tpid=4242\tstart-time=777",
                "waiting\tpid=4242\tstart-time=777",
                "taken\tserial=1\tpath=/out/a\trequest-id=ctl-1-2",
                "started\tserial=1\tscript-pid=2147480000" + script_keys(2147480000),
                "ended\tserial=1\toutcome=exited\tcode=3\tstderr-last=last words\tduration=",
                "pausing\tuntil=123.456\tpid=4242\tstart-time=777",
                "taken\tserial=2\tpath=/out/b",
                "ended\tserial=2\toutcome=refused\treason=Not a regular file\tduration=",
                "waiting\tpid=4242\tstart-time=777",
                "stopped",
            }));
  EXPECT_EQ(reports.lines, "");
  EXPECT_FALSE(writer.failing());
}

// Made or found, the journal has mode 0640 whatever the umask and whatever
// mode an earlier file had.
TEST_F(journal_file_test, the_mode_is_0640_whatever_the_umask) {
  for (const mode_t mask : {0000, 0022, 0077, 0777}) {
    for (const mode_t earlier : {mode_t{0}, mode_t{0600}, mode_t{0666}}) {
      const std::string directory = directory_ + "/" + std::to_string(mask) + "-" + std::to_string(earlier);
      ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
      if (earlier != 0) {
        write_file(directory + "/journal", "ostreld-journal 1\n");
        ASSERT_EQ(::chmod((directory + "/journal").c_str(), earlier), 0);
      }
      const mode_t saved = ::umask(mask);
      journal_writer writer(directory, [](int, const std::string&, int) {});
      writer.start(1, 2);
      ::umask(saved);
      EXPECT_FALSE(writer.failing());
      EXPECT_EQ(describe_entry(directory + "/journal"), "regular 640") << std::oct << mask << " " << earlier;
    }
  }
}

TEST_F(journal_file_test, a_new_daemon_goes_on_with_the_serials_and_ends_what_an_earlier_one_left) {
  {
    journal_writer first(directory_, [](int, const std::string&, int) {});
    first.start(1000, 1);
    serve_one(first, "/out/1", "a", run_outcome::exited, 0);
    serve_one(first, "/out/2", "b", run_outcome::exited, 0);
    (void)first.taken("/out/3", "c");
    // A pid beyond pid_max, which no process has: the script has gone.
    first.started(2147480001, 0);
    // killed here: no end, no stop
  }
  // A line cut short by the crash was never written.
  write_file(journal(), read_file(journal()) + "ended\t9.000\tserial=3\toutcome=exit");
  report_log reports;
  {
    journal_writer second(directory_, reports.function());
    second.start(2000, 2);
    EXPECT_EQ(reports.lines, "P" + std::to_string(LOG_ERR) +
                                 " Run 3 for /out/3 was interrupted: the daemon serving it (pid 1000) ended "
                                 "during the run\n");
    EXPECT_EQ(second.taken("/out/4", "d"), 4U);
  }
  const std::vector<std::string> lines = lines_without_times(read_file(journal()));
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "ended\tserial=3\toutcome=interrupted\treason=the daemon serving it (pid 1000) ended during "
                "the run",
                "daemon\tpid=2000\tstart-time=2",
                "waiting\tpid=2000\tstart-time=2",
                "taken\tserial=4\tpath=/out/4\trequest-id=d",
            }));
  // A third daemon finds run 4 unended too, and run 3 ended.
  reports.lines.clear();
  journal_writer third(directory_, reports.function());
  third.start(3000, 3);
  EXPECT_EQ(reports.lines, "P" + std::to_string(LOG_ERR) +
                               " Run 4 for /out/4 was interrupted: the daemon serving it (pid 2000) ended "
                               "during the run\n");
  EXPECT_EQ(third.last_serial(), 4U);
}

// A reader that is mid-file when the writer compacts reads the old file to
// its end, then goes on in the new one: every run once, in order.
TEST_F(journal_file_test, a_reader_follows_compaction_missing_and_doubling_no_run) {
  auto writer = std::make_unique<journal_writer>(
      directory_, [](int, const std::string&, int) {},
      journal_limits{.compact_after_runs = 8, .kept_runs = 4});
  writer->start(10, 1);
  journal_reader early;
  ASSERT_EQ(early.open(directory_), 0);
  std::map<std::uint64_t, int> ended_seen;
  std::vector<std::uint64_t> order;
  const auto on_event = [&](const journal_event& event) {
    if (event.kind == journal_event_kind::ended) {
      ++ended_seen[event.serial];
      order.push_back(event.serial);
    }
  };
  for (int run = 1; run <= 40; ++run) {
    serve_one(*writer, "/out/" + std::to_string(run), "id-" + std::to_string(run), run_outcome::exited, 0);
    // Reads now and then, so that it is mid-file at some compactions and
    // several behind at others.
    if (run % 3 == 0) {
      ASSERT_EQ(early.read_new(on_event), 0);
    }
  }
  ASSERT_EQ(early.read_new(on_event), 0);
  EXPECT_FALSE(early.missed_runs());
  ASSERT_EQ(order.size(), 40U);
  for (std::uint64_t serial = 1; serial <= 40; ++serial) {
    EXPECT_EQ(order.at(serial - 1), serial);
    EXPECT_EQ(ended_seen[serial], 1) << serial;
  }
  // The compacted file starts with the format line, keeps at least the last
  // 4 runs, ends with the daemon line and its state, and is no larger than
  // the bound: of the 40 runs it holds at most 9, so it was compacted. (Not
  // told by its inode: the old file's number may be given to the new one.)
  journal_fold fold(100);
  journal_reader fresh;
  ASSERT_EQ(fresh.open(directory_), 0);
  ASSERT_EQ(fresh.read_new([&fold](const journal_event& event) { fold.apply(event); }), 0);
  EXPECT_EQ(fold.daemon().pid, 10);
  EXPECT_EQ(fold.daemon().activity, daemon_activity::waiting);
  ASSERT_GE(fold.daemon().runs.size(), 4U);
  EXPECT_LE(fold.daemon().runs.size(), 9U);
  EXPECT_EQ(fold.daemon().runs.front().serial, 40U);
  EXPECT_EQ(describe_entry(journal()), "regular 640");
  EXPECT_EQ(describe_entry(directory_ + "/.journal.new"), "absent");
  const std::string text = read_file(journal());
  EXPECT_EQ(text.rfind("ostreld-journal 1\n", 0), 0U);
  EXPECT_EQ(text.find("continued"), std::string::npos);
  // A new daemon over the compacted file goes on from 40.
  writer.reset();
  journal_writer next(directory_, [](int, const std::string&, int) {});
  next.start(11, 2);
  EXPECT_EQ(next.taken("/x", ""), 41U);
}

// A compaction that can't be made (here: a directory planted at the
// temporary name, which no replace removes) is logged with its reason at
// each try, and the journal goes on whole; once it can, the next try
// compacts.
TEST_F(journal_file_test, a_compaction_that_fails_is_logged_and_tried_again) {
  report_log reports;
  journal_writer writer(directory_, reports.function(), {.compact_after_runs = 8, .kept_runs = 4});
  writer.start(10, 1);
  const std::string temp = directory_ + "/.journal.new";
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  for (int run = 1; run <= 10; ++run) {
    serve_one(writer, "/out/" + std::to_string(run), "", run_outcome::exited, 0);
  }
  const std::string failure = "P" + std::to_string(LOG_ERR) + " Can not compact run journal: " + journal() +
                              " <" + std::strerror(EEXIST) + ">\n";
  EXPECT_EQ(reports.lines, failure + failure);
  EXPECT_EQ(describe_entry(temp), "directory");
  const auto runs_in_journal = [this] {
    journal_fold fold(100);
    journal_reader reader;
    EXPECT_EQ(reader.open(directory_), 0);
    EXPECT_EQ(reader.read_new([&fold](const journal_event& event) { fold.apply(event); }), 0);
    return fold.daemon().runs.size();
  };
  EXPECT_EQ(runs_in_journal(), 10U);
  ASSERT_EQ(::rmdir(temp.c_str()), 0);
  reports.lines.clear();
  serve_one(writer, "/out/11", "", run_outcome::exited, 0);
  EXPECT_EQ(reports.lines, "");
  EXPECT_EQ(runs_in_journal(), 4U);
  EXPECT_EQ(describe_entry(temp), "absent");
  EXPECT_EQ(describe_entry(journal()), "regular 640");
}

// A reader with a filter hands out the runs and other events it wants, as
// one without does, and passes over the rest; it still follows
// compaction and counts the runs it passed over, so that what it tells of
// the runs missed is the same.
TEST_F(journal_file_test, a_filtered_reader_passes_over_other_runs_and_keeps_its_count) {
  journal_writer writer(directory_, [](int, const std::string&, int) {},
                        {.compact_after_runs = 8, .kept_runs = 4});
  writer.start(10, 1);
  journal_reader whole;
  journal_reader filtered;
  journal_reader whole_slow;
  journal_reader filtered_slow;
  for (journal_reader* reader : {&whole, &filtered, &whole_slow, &filtered_slow}) {
    ASSERT_EQ(reader->open(directory_), 0);
  }
  std::vector<std::string> from_whole;
  std::vector<std::string> from_filtered;
  std::set<std::string> passed_over;
  const auto wanted_run = [](const journal_event& event) {
    return event.serial == 7 || event.serial == 12 || event.serial == 30;
  };
  const auto keep_wanted = [&](const journal_event& event) {
    const bool run_event = event.kind == journal_event_kind::taken ||
                           event.kind == journal_event_kind::started ||
                           event.kind == journal_event_kind::ended;
    if ((!run_event && event.kind != journal_event_kind::waiting) || (run_event && wanted_run(event))) {
      from_whole.push_back(format_journal_event(event));
    }
  };
  const auto keep_all = [&](const journal_event& event) {
    from_filtered.push_back(format_journal_event(event));
  };
  const journal_reader::line_filter filter = [&](journal_event_kind kind, std::uint64_t serial,
                                                 std::string_view request_id) {
    if (serial == 0) {
      // Not a run's line: all but "waiting".
      return kind != journal_event_kind::waiting;
    }
    const bool wanted = serial == 7 || serial == 30 ||
                        (kind == journal_event_kind::taken && request_id == "id-12") ||
                        (kind != journal_event_kind::taken && serial == 12);
    if (!wanted) {
      passed_over.insert(std::to_string(serial));
    }
    return wanted;
  };
  const auto nothing = [](const journal_event&) {};
  const auto pass_all_over = [](journal_event_kind, std::uint64_t, std::string_view) { return false; };
  ASSERT_EQ(whole_slow.read_new(nothing), 0);
  ASSERT_EQ(filtered_slow.read_new(nothing, pass_all_over), 0);
  for (int run = 1; run <= 40; ++run) {
    serve_one(writer, "/out/" + std::to_string(run), "id-" + std::to_string(run), run_outcome::exited, 0);
    if (run % 3 == 0) {
      ASSERT_EQ(whole.read_new(keep_wanted), 0);
      ASSERT_EQ(filtered.read_new(keep_all, filter), 0);
    }
  }
  ASSERT_EQ(whole.read_new(keep_wanted), 0);
  ASSERT_EQ(filtered.read_new(keep_all, filter), 0);
  EXPECT_EQ(from_filtered, from_whole);
  EXPECT_FALSE(filtered.missed_runs());
  EXPECT_EQ(std::count_if(from_filtered.begin(), from_filtered.end(),
                          [](const std::string& line) { return line.rfind("ended\t", 0) == 0; }),
            3);
  EXPECT_EQ(passed_over.size(), 37U);

  // Far behind, past the kept runs: both tell the same runs missed.
  ASSERT_EQ(whole_slow.read_new(nothing), 0);
  ASSERT_EQ(filtered_slow.read_new(nothing, pass_all_over), 0);
  EXPECT_TRUE(whole_slow.missed_runs());
  EXPECT_TRUE(filtered_slow.missed_runs());
  EXPECT_GT(whole_slow.missed_before(), 1U);
  EXPECT_EQ(filtered_slow.missed_before(), whole_slow.missed_before());
}

// A reader far behind, past the kept runs of a second compaction, is told
// that it missed runs.
TEST_F(journal_file_test, a_reader_behind_by_more_than_the_kept_runs_is_told) {
  journal_writer writer(directory_, [](int, const std::string&, int) {},
                        {.compact_after_runs = 4, .kept_runs = 2});
  writer.start(10, 1);
  journal_reader slow;
  ASSERT_EQ(slow.open(directory_), 0);
  ASSERT_EQ(slow.read_new([](const journal_event&) {}), 0);
  for (int run = 1; run <= 20; ++run) {
    serve_one(writer, "/out", "", run_outcome::exited, 0);
  }
  ASSERT_EQ(slow.read_new([](const journal_event&) {}), 0);
  EXPECT_TRUE(slow.missed_runs());
  // The first run of the newest file, which keeps the last few.
  EXPECT_GE(slow.missed_before(), 16U);
  EXPECT_LE(slow.missed_before(), 20U);
}

// Serials never wrap: the run after the last serial the format allows is
// not taken, and a reader learns from the lock why nothing more is written.
TEST_F(journal_file_test, serials_stop_at_the_last_the_format_allows) {
  const std::string last = std::to_string(journal_serial_max - 1);
  write_file(journal(), "ostreld-journal 1\ntaken\t1.000\tserial=" + last +
                            "\tpath=/a\nended\t2.000\tserial=" + last + "\toutcome=exited\tcode=0\n");
  report_log reports;
  journal_writer writer(directory_, reports.function());
  writer.start(1, 2);
  EXPECT_EQ(writer.taken("/b", ""), journal_serial_max);
  writer.ended(run_end{});
  writer.waiting();
  const std::string before = read_file(journal());
  EXPECT_EQ(writer.taken("/c", ""), 0U);
  writer.ended(run_end{});
  writer.waiting();
  EXPECT_NE(
      reports.lines.find("P" + std::to_string(LOG_ERR) + " Run serials of " + journal() + " are used up at " +
                         std::to_string(journal_serial_max) + ": no more runs are taken\n"),
      std::string::npos)
      << reports.lines;
  // Only the state line came after: no run past the last serial.
  EXPECT_EQ(read_file(journal()).find("path=/c"), std::string::npos);
  EXPECT_GT(read_file(journal()).size(), before.size());
  EXPECT_EQ(test_state_lock(directory_).journal_failure, EOVERFLOW);
  EXPECT_EQ(
      parse_journal_event("taken\t1.000\tserial=" + std::to_string(journal_serial_max + 1) + "\tpath=/p"),
      std::nullopt);
}

// A line longer than any the format allows is passed over, by the daemon
// at start-up (and logged) and by a reader, without holding it whole.
TEST_F(journal_file_test, an_overlong_line_is_passed_over) {
  const std::string overlong(3 * journal_line_max, 'x');
  write_file(journal(),
             "ostreld-journal 1\ntaken\t1.000\tserial=1\tpath=/a\n" + overlong +
                 "\nended\t2.000\tserial=1\toutcome=exited\tcode=0\ntaken\t3.000\tserial=2\tpath=/" +
                 overlong + "\nended\t4.000\tserial=2\toutcome=exited\tcode=0\n");
  journal_reader reader;
  ASSERT_EQ(reader.open(directory_), 0);
  journal_fold fold(10);
  ASSERT_EQ(reader.read_new([&fold](const journal_event& event) { fold.apply(event); }), 0);
  EXPECT_EQ(reader.overlong_lines(), 2U);
  ASSERT_EQ(fold.daemon().runs.size(), 2U);
  EXPECT_EQ(fold.daemon().runs[1].path, "/a");
  EXPECT_EQ(fold.daemon().runs[0].path, "") << "its taken line was passed over";

  report_log reports;
  journal_writer writer(directory_, reports.function());
  writer.start(1, 2);
  EXPECT_NE(
      reports.lines.find("2 lines longer than " + std::to_string(journal_line_max) + " bytes passed over"),
      std::string::npos)
      << reports.lines;
  EXPECT_EQ(writer.taken("/b", ""), 3U);
}

// Beside the bound in runs, one in bytes: a journal of large runs is
// compacted once it passes compact_after_bytes, down to the newest runs
// that fit in kept_bytes.
TEST_F(journal_file_test, the_journal_is_bounded_in_bytes) {
  journal_writer writer(
      directory_, [](int, const std::string&, int) {},
      {.compact_after_runs = 2000, .kept_runs = 1000, .compact_after_bytes = 8192, .kept_bytes = 4096});
  writer.start(10, 1);
  const std::string path = "/" + std::string(1000, 'p');
  for (int run = 1; run <= 40; ++run) {
    serve_one(writer, path + std::to_string(run), "", run_outcome::exited, 0);
    EXPECT_LE(fs::file_size(journal()), 8192U + 2000U) << run;
  }
  journal_fold fold(100);
  journal_reader reader;
  ASSERT_EQ(reader.open(directory_), 0);
  ASSERT_EQ(reader.read_new([&fold](const journal_event& event) { fold.apply(event); }), 0);
  ASSERT_GE(fold.daemon().runs.size(), 3U);
  EXPECT_LE(fold.daemon().runs.size(), 8U);
  EXPECT_EQ(fold.daemon().runs.front().serial, 40U);
}

TEST_F(journal_file_test, a_reader_uses_only_complete_lines_and_its_own_format) {
  write_file(journal(), "ostreld-journal 1\nwaiting\t1.000\ntaken\t2.000\tserial=1\tpa");
  journal_reader reader;
  ASSERT_EQ(reader.open(directory_), 0);
  std::vector<journal_event_kind> kinds;
  const auto on_event = [&kinds](const journal_event& event) { kinds.push_back(event.kind); };
  ASSERT_EQ(reader.read_new(on_event), 0);
  EXPECT_EQ(kinds, std::vector<journal_event_kind>{journal_event_kind::waiting});
  std::ofstream(journal(), std::ios::app) << "th=/p\nnonsense line\nstopped\t3.000\n";
  ASSERT_EQ(reader.read_new(on_event), 0);
  EXPECT_EQ(kinds, (std::vector<journal_event_kind>{journal_event_kind::waiting, journal_event_kind::taken,
                                                    journal_event_kind::stopped}));

  write_file(directory_ + "/other", "");
  write_file(journal(), "ostreld-state 1\npid 4\n");
  journal_reader foreign;
  ASSERT_EQ(foreign.open(directory_), 0);
  EXPECT_EQ(foreign.read_new(on_event), EILSEQ);

  fs::remove(journal());
  journal_reader none;
  EXPECT_EQ(none.open(directory_), ENOENT);
  EXPECT_EQ(none.open(directory_ + "/other"), ENOTDIR);
  ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
  EXPECT_EQ(none.open(directory_), EINVAL);
}

// Whatever lies at the journal's name or at the temporary name is replaced
// or removed, never followed nor written.
// ---- reading from the end

// Lines of runs 'from' to 'to', each taken, started and ended, with a
// waiting line after it that names the daemon (or not, as an earlier
// version wrote it).
std::string run_lines(std::uint64_t from, std::uint64_t to, bool named = true) {
  std::string text;
  for (std::uint64_t serial = from; serial <= to; ++serial) {
    const std::string s = std::to_string(serial);
    const std::string t = std::to_string(100 + serial);
    text.append("taken\t").append(t).append(".000\tserial=").append(s).append("\tpath=/out/").append(s);
    text.append("\trequest-id=r").append(s).append("\n");
    text.append("started\t").append(t).append(".001\tserial=").append(s).append("\tscript-pid=");
    text.append(std::to_string(1000 + serial)).append("\n");
    text.append("ended\t").append(t).append(".500\tserial=").append(s).append("\toutcome=exited\tcode=");
    text.append(std::to_string(serial % 3)).append("\tduration=0.499\n");
    text.append("waiting\t")
        .append(t)
        .append(".500")
        .append(named ? "\tpid=40\tstart-time=7" : "")
        .append("\n");
  }
  return text;
}

struct tail_case {
  const char* name;
  std::string text;
};

std::vector<tail_case> tail_cases() {
  const std::string head = "ostreld-journal 1\n";
  const std::string daemon = "daemon\t1.000\tpid=40\tstart-time=7\nwaiting\t1.000\tpid=40\tstart-time=7\n";
  const std::string overlong(3 * journal_line_max, 'x');
  return {
      {"one_daemon_many_runs", head + daemon + run_lines(1, 300)},
      {"an_earlier_version_names_no_daemon_in_its_state_lines",
       head + "daemon\t1.000\tpid=40\tstart-time=7\nwaiting\t1.000\n" + run_lines(1, 80, false)},
      {"compacted_head_with_totals",
       head + "totals\t90.000\texited=88\tinterrupted=1\tsucceeded=60\tlast-success=89.000\n" +
           run_lines(90, 140) +
           "daemon\t300.000\tpid=40\tstart-time=7\nwaiting\t300.000\tpid=40\tstart-time=7\n"},
      {"a_daemon_restarted_mid_file",
       head + "daemon\t1.000\tpid=30\tstart-time=5\nwaiting\t1.000\tpid=30\tstart-time=5\n" +
           run_lines(1, 40) +
           "taken\t200.000\tserial=41\tpath=/out/41\nstarted\t200.001\tserial=41\tscript-pid=77\n"
           "ended\t300.000\tserial=41\toutcome=interrupted\treason=the daemon serving it (pid 30) ended "
           "during "
           "the run\n" +
           daemon + run_lines(42, 60)},
      {"a_run_in_progress", head + daemon + run_lines(1, 50) +
                                "taken\t400.000\tserial=51\tpath=/out/"
                                "51\trequest-id=r51\nstarted\t400.001\tserial=51\tscript-pid=9\n"},
      {"a_run_left_running_by_a_crash_and_ended_by_the_next_daemon",
       head + daemon + run_lines(1, 50) +
           "taken\t400.000\tserial=51\tpath=/out/"
           "51\trequest-id=r51\nstarted\t400.001\tserial=51\tscript-pid=9\n"
           "daemon\t500.000\tpid=41\tstart-time=8\nwaiting\t500.000\tpid=41\tstart-time=8\n"
           "ended\t510.000\tserial=51\toutcome=interrupted\treason=r\nwaiting\t510.000\tpid=41\tstart-time="
           "8\n"},
      {"a_torn_last_line", head + daemon + run_lines(1, 50) + "taken\t400.000\tserial=51\tpa"},
      {"a_pause_and_a_stop", head + daemon + run_lines(1, 50) +
                                 "pausing\t500.000\tuntil=510.000\tpid=40\tstart-time=7\nstopped\t505.000\n"},
      {"overlong_lines",
       head + daemon + run_lines(1, 40) + overlong + "\n" + "taken\t300.000\tserial=41\tpath=/" + overlong +
           "\nended\t300.500\tserial=41\toutcome=exited\tcode=0\n" + run_lines(42, 45) + overlong + "\n"},
      {"an_overlong_last_line_not_ended", head + daemon + run_lines(1, 45) + overlong},
      {"lines_that_are_no_events", head + daemon + run_lines(1, 20) + "future\t1.000\tk=v\nnonsense\n" +
                                       run_lines(21, 22) + "resting\t2.000\n"},
      {"an_end_without_its_taken_line", head + daemon + run_lines(1, 20) +
                                            "ended\t300.000\tserial=21\toutcome=killed\tcode=9\n" +
                                            run_lines(22, 23)},
      // Put back at the name, a file that compaction replaced: its
      // "continued" line leads nowhere.
      {"a_continued_line_in_the_file_at_the_name",
       head + daemon + run_lines(1, 30) + "continued\t300.000\n" + run_lines(31, 33)},
      {"no_daemon_line_yet", head + "waiting\t1.000\n" + run_lines(1, 5, false)},
      {"no_run_yet", head + daemon},
      {"the_format_line_alone", head},
  };
}

std::vector<std::pair<std::string, journal_tail_need>> tail_needs() {
  std::vector<std::pair<std::string, journal_tail_need>> needs;
  needs.emplace_back("a wait", journal_tail_need{});
  journal_tail_need status;
  status.ended_runs = 32;
  needs.emplace_back("status", status);
  journal_tail_need few;
  few.ended_runs = 2;
  needs.emplace_back("two runs", few);
  for (const char* id : {"r3", "r45", "r51", "r99"}) {
    journal_tail_need by_id;
    by_id.taken_wanted = [id = std::string(id)](const journal_event& taken) {
      return taken.request_id == id;
    };
    needs.emplace_back(std::string("id ") + id, by_id);
  }
  for (const std::uint64_t serial : {1, 41, 51, 999}) {
    journal_tail_need by_serial;
    by_serial.taken_wanted = [serial](const journal_event& taken) { return taken.serial == serial; };
    by_serial.lowest_wanted_serial = serial;
    needs.emplace_back("serial " + std::to_string(serial), by_serial);
  }
  return needs;
}

// What a reader makes of what it read: the fold, and the newest run the
// need looks for, as the waiter has it.
struct tail_view {
  journal_daemon record;
  std::uint64_t matched = 0;
  std::optional<journal_run> matched_end;
  std::optional<journal_run> matched_pending;
  std::vector<std::string> later_events;
  bool missed_runs = false;

  bool operator==(const tail_view&) const = default;
};

class tail_reading {
 public:
  tail_reading(const journal_tail_need& need, std::size_t keep) : need_(need), fold_(keep) {}

  int read(journal_reader& reader, bool later) {
    return reader.read_new([this, later](const journal_event& event) {
      fold_.apply(event);
      if (later) {
        view_.later_events.push_back(format_journal_event(event));
      }
      if (event.kind == journal_event_kind::taken && need_.taken_wanted && need_.taken_wanted(event)) {
        view_.matched = event.serial;
        view_.matched_end.reset();
      } else if (event.kind == journal_event_kind::ended && event.serial == view_.matched &&
                 fold_.just_ended()) {
        view_.matched_end = *fold_.just_ended();
      }
    });
  }

  tail_view view(const journal_reader& reader) {
    view_.record = fold_.daemon();
    const journal_run* pending = view_.matched != 0 ? fold_.pending(view_.matched) : nullptr;
    view_.matched_pending = pending != nullptr ? std::optional<journal_run>(*pending) : std::nullopt;
    view_.missed_runs = reader.missed_runs();
    return view_;
  }

 private:
  const journal_tail_need& need_;
  journal_fold fold_;
  tail_view view_;
};

// A reader that begins near the end makes of the journal what one that
// reads it from the start makes, for each need, also once the journal is
// compacted under both and they read on in the new file; and it begins
// near the end where the journal is long.
TEST_F(journal_file_test, a_tail_read_makes_what_a_whole_read_makes) {
  for (const tail_case& c : tail_cases()) {
    for (const auto& [need_name, need] : tail_needs()) {
      SCOPED_TRACE(std::string(c.name) + ", " + need_name);
      write_file(journal(), c.text);
      const std::size_t keep = need.ended_runs;
      journal_reader whole;
      journal_reader tail;
      tail_reading whole_reading(need, keep);
      tail_reading tail_reading_(need, keep);
      ASSERT_EQ(whole.open(directory_), 0);
      ASSERT_EQ(tail.open_tail(directory_, need), 0);
      ASSERT_EQ(whole_reading.read(whole, false), 0);
      ASSERT_EQ(tail_reading_.read(tail, false), 0);
      EXPECT_EQ(tail_reading_.view(tail), whole_reading.view(whole));

      // A compaction: the old file ends in "continued", the new one keeps
      // the newest runs and a new one follows.
      const std::string kept = run_lines(59, 60);
      const std::string next =
          "taken\t900.000\tserial=61\tpath=/out/61\trequest-id=r61\n"
          "ended\t900.100\tserial=61\toutcome=exited\tcode=0\n";
      std::string compacted = "ostreld-journal 1\ntotals\t800.000\tsucceeded=0\n";
      compacted.append(kept).append("daemon\t800.000\tpid=40\tstart-time=7\n").append(next);
      write_file(journal() + ".new", compacted);
      std::ofstream(journal(), std::ios::app) << "\ncontinued\t800.000\n";
      ASSERT_EQ(::rename((journal() + ".new").c_str(), journal().c_str()), 0);
      ASSERT_EQ(whole_reading.read(whole, true), 0);
      ASSERT_EQ(tail_reading_.read(tail, true), 0);
      EXPECT_EQ(tail_reading_.view(tail), whole_reading.view(whole));
    }
  }
}

TEST_F(journal_file_test, a_tail_read_begins_near_the_end) {
  struct length_case {
    const char* name;
    std::string text;
    std::size_t ended_runs;
    std::uint64_t most_read;
  };
  const std::string head = "ostreld-journal 1\ndaemon\t1.000\tpid=40\tstart-time=7\n";
  const std::string runs = run_lines(1, 2000);
  const std::string overlong(3 * journal_line_max, 'x');
  const length_case cases[] = {
      // The last run and the state line after it.
      {"a wait", head + runs, 0, 400},
      {"status", head + runs, 32, std::uint64_t{32} * 300},
      // Overlong lines after the last run are passed over, never held.
      {"a wait after overlong lines",
       head + runs + overlong + "\n" + overlong + "\nwaiting\t9.000\tpid=4\tstart-time=1\n", 0,
       6 * journal_line_max + 1000},
  };
  for (const length_case& c : cases) {
    write_file(journal(), c.text);
    const unique_fd file(::open(journal().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    journal_tail_need need;
    need.ended_runs = c.ended_runs;
    std::uint64_t start = 0;
    ASSERT_EQ(journal_tail_start(file.get(), c.text.size(), need, start), 0) << c.name;
    EXPECT_GT(start, 0U) << c.name;
    EXPECT_LE(c.text.size() - start, c.most_read) << c.name;
  }
  // A journal of an earlier version names its daemon only in the daemon
  // line: read from there.
  const std::string old = head + run_lines(1, 50, false);
  write_file(journal(), old);
  const unique_fd file(::open(journal().c_str(), O_RDONLY | O_CLOEXEC));
  std::uint64_t start = 1;
  ASSERT_EQ(journal_tail_start(file.get(), old.size(), {}, start), 0);
  EXPECT_EQ(start, std::string("ostreld-journal 1\n").size());
}

// The daemon's own writer names itself in every state line, the one after
// a run's end included: a wait on a journal it wrote for a long time reads
// only its last lines, with either rest after the runs.
TEST_F(journal_file_test, the_writers_state_lines_keep_a_wait_near_the_end) {
  for (const epoch_ms pause_until : {epoch_ms{0}, now_epoch_ms() + 60000}) {
    SCOPED_TRACE(pause_until == 0 ? "waiting" : "pausing");
    std::filesystem::remove(journal());
    {
      journal_writer writer(directory_, [](int, const std::string&, int) {});
      writer.start(50, 9);
      writer.waiting();
      for (int run = 0; run < 300; ++run) {
        (void)writer.taken("/out/" + std::to_string(run), "");
        writer.started(2147480000, 0);
        run_end end;
        end.outcome = run_outcome::exited;
        writer.ended_then_rest(end, pause_until);
      }
    }
    const std::string text = read_file(journal());
    const unique_fd file(::open(journal().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    std::uint64_t start = 0;
    ASSERT_EQ(journal_tail_start(file.get(), text.size(), {}, start), 0);
    EXPECT_LE(text.size() - start, 600U) << "of " << text.size();
    // The state after a run's end never begins before it.
    epoch_ms last_end = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const std::optional<journal_event> event = parse_journal_event(line);
      if (!event) {
        continue;
      }
      if (event->kind == journal_event_kind::ended) {
        last_end = event->time;
      } else if (event->kind == journal_event_kind::waiting || event->kind == journal_event_kind::pausing) {
        EXPECT_GE(event->time, last_end) << line;
      }
    }
  }
}

// Bytes this process has read so far, by read(2) and pread(2).
std::uint64_t bytes_read() {
  std::istringstream io(read_file("/proc/self/io"));
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") {
      return value;
    }
  }
  return 0;
}

// At start-up the daemon reads the journal's tail, not the file: the last
// serial, the runs left unended and the daemon that left each.
TEST_F(journal_file_test, start_up_reads_the_tail_for_the_serial_and_the_runs_left) {
  const std::string head = "ostreld-journal 1\n";
  // run_lines names the daemon of pid 40.
  const std::string first = "daemon\t1.000\tpid=40\tstart-time=7\nwaiting\t1.000\tpid=40\tstart-time=7\n";
  const std::string second =
      "daemon\t500.000\tpid=41\tstart-time=8\nwaiting\t500.000\tpid=41\tstart-time=8\n";
  const std::string in_progress =
      "taken\t600.000\tserial=1501\tpath=/out/1501\nstarted\t600.001\tserial=1501\tscript-pid=" +
      std::to_string(2147480002) + "\n";
  struct start_case {
    const char* name;
    std::string text;
    std::uint64_t next_serial;
    std::string logged;
  };
  const std::string interrupted = "P" + std::to_string(LOG_ERR) + " Run 1501 for /out/1501 was interrupted: ";
  // Fewer runs than the bound, so that no compaction reads the file.
  const start_case cases[] = {
      {"a run in progress", head + first + run_lines(1, 1500) + in_progress, 1502,
       interrupted + "the daemon serving it (pid 40) ended during the run\n"},
      // Left running by a crash at the second daemon's start (its script
      // still ran), and that daemon crashed too: taken by the first.
      {"a run left by the daemon before", head + first + run_lines(1, 1500) + in_progress + second, 1502,
       interrupted + "the daemon serving it (pid 40) ended during the run\n"},
      {"an earlier version's journal", head + first + run_lines(1, 1500, false) + in_progress, 1502,
       interrupted + "the daemon serving it (pid 40) ended during the run\n"},
      {"every run ended", head + first + run_lines(1, 1500) + second + run_lines(1501, 1502), 1503, ""},
      {"a run ended after the daemon line",
       head + first + run_lines(1, 1500) + in_progress + second +
           "ended\t700.000\tserial=1501\toutcome=interrupted\n",
       1502, ""},
      {"no run kept by the compaction",
       head + "totals\t9.000\texited=4\tsucceeded=4\tlast-serial=4000\n" + second, 4001, ""},
      {"no run yet", head + first, 1, ""},
      // Passed over unheld, logged, and cut off as a line not written.
      {"an overlong last line not ended",
       head + first + run_lines(1, 1500) + std::string(3 * journal_line_max, 'x'), 1501,
       "P" + std::to_string(LOG_ERR) + " Run journal " + journal() + ": 1 lines longer than " +
           std::to_string(journal_line_max) + " bytes passed over\n"},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(journal(), c.text);
    report_log reports;
    const std::uint64_t before = bytes_read();
    {
      journal_writer writer(directory_, reports.function());
      writer.start(50, 9);
      const std::uint64_t read = bytes_read() - before;
      EXPECT_EQ(writer.taken("/next", ""), c.next_serial);
      EXPECT_EQ(reports.lines, c.logged);
      EXPECT_EQ(read_file(journal()).find("xxx"), std::string::npos) << "the line not ended is cut off";
      const std::string name = c.name;
      if (c.text.size() > std::size_t{64} * 1024 && name != "an earlier version's journal" &&
          name != "an overlong last line not ended") {
        // The tail and the file's head, not the whole.
        EXPECT_LT(read, 48 * 1024U) << "of " << c.text.size();
      }
    }
  }
}

// A journal of lines that are not runs (another version's, say), larger
// than the bound in bytes, is compacted by the daemon at start-up: the
// serials and the counts go on, and a reader of it reads a small file.
TEST_F(journal_file_test, a_journal_of_lines_that_are_not_runs_is_bounded) {
  const std::string junk_line = "future\t1.000\tkey=" + std::string(200, 'v') + "\n";
  std::string junk;
  for (int line = 0; line < 5000; ++line) {
    junk += junk_line;
  }
  const journal_limits limits{.compact_after_runs = 2000,
                              .kept_runs = 1000,
                              .compact_after_bytes = std::uint64_t{256} * 1024,
                              .kept_bytes = std::uint64_t{128} * 1024};
  const std::string daemon = "daemon\t1.000\tpid=30\tstart-time=5\nwaiting\t1.000\tpid=30\tstart-time=5\n";
  for (const bool runs_before : {false, true}) {
    SCOPED_TRACE(runs_before ? "runs before the lines" : "no runs");
    std::string planted = "ostreld-journal 1\n";
    planted.append(daemon).append(runs_before ? run_lines(1, 20) : "").append(junk);
    write_file(journal(), planted);
    report_log reports;
    {
      journal_writer writer(directory_, reports.function(), limits);
      writer.start(50, 9);
      EXPECT_LT(fs::file_size(journal()), 4096U);
      EXPECT_EQ(reports.lines, "");
      EXPECT_EQ(writer.taken("/next", ""), runs_before ? 21U : 1U);
      writer.ended(run_end{});
      writer.waiting();
      // In service too: state lines alone, far past the bound.
      for (int line = 0; line < 8000; ++line) {
        writer.waiting();
        ASSERT_LE(fs::file_size(journal()), limits.compact_after_bytes + 256) << line;
      }
      EXPECT_EQ(writer.taken("/more", ""), runs_before ? 22U : 2U);
      writer.ended(run_end{});
      writer.waiting();
    }
    const std::string text = read_file(journal());
    EXPECT_EQ(text.find("future"), std::string::npos);
    if (runs_before) {
      EXPECT_NE(text.find("\texited=20\tnot-started=1\t"), std::string::npos) << text;
      // Restarted on the compacted file, the serials go on.
      journal_writer next(directory_, reports.function(), limits);
      next.start(51, 10);
      EXPECT_EQ(next.taken("/later", ""), 23U) << read_file(journal()) << reports.lines;
    }
  }
}

TEST_F(journal_file_test, replaces_what_is_planted_without_following_it) {
  struct plant {
    const char* kind;
    void (*make)(const std::string& path, const std::string& directory);
  };
  const plant plants[] = {
      {"symlink to a file",
       [](const std::string& path, const std::string& directory) {
         check(::symlink((directory + "/victim").c_str(), path.c_str()) == 0, "symlink");
       }},
      {"dangling symlink",
       [](const std::string& path, const std::string& directory) {
         check(::symlink((directory + "/nowhere").c_str(), path.c_str()) == 0, "symlink");
       }},
      {"fifo", [](const std::string& path,
                  const std::string&) { check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo"); }},
      {"foreign file", [](const std::string& path, const std::string&) { write_file(path, "stale\n"); }},
  };
  for (const char* name : {"journal", ".journal.new"}) {
    for (const plant& p : plants) {
      const std::string directory = directory_ + "/" + name + "-" + std::to_string(&p - plants);
      ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
      write_file(directory + "/victim", "victim");
      p.make(directory + "/" + name, directory);
      const std::string outcome = run_in_child([&directory] {
        journal_writer writer(directory, [](int, const std::string&, int) {},
                              {.compact_after_runs = 2, .kept_runs = 1});
        writer.start(5, 6);
        // Past the bound, so that the temporary name is used too.
        for (int run = 0; run < 4; ++run) {
          serve_one(writer, "/out", "", run_outcome::exited, 0);
        }
        journal_fold fold(10);
        journal_reader reader;
        const int opened = reader.open(directory);
        const int read =
            opened == 0 ? reader.read_new([&fold](const journal_event& e) { fold.apply(e); }) : -1;
        return std::string(writer.failing() ? "failing" : "written") + "; read: " + std::to_string(opened) +
               "/" + std::to_string(read) + " pid " + std::to_string(fold.daemon().pid) +
               "; journal: " + describe_entry(directory + "/journal") +
               "; temp: " + describe_entry(directory + "/.journal.new") +
               "; victim: " + read_file(directory + "/victim") +
               "; nowhere: " + describe_entry(directory + "/nowhere");
      });
      EXPECT_EQ(
          outcome,
          "written; read: 0/0 pid 5; journal: regular 640; temp: absent; victim: victim; nowhere: absent")
          << p.kind << " at " << name;
    }
  }
}

struct failure_case {
  const char* name;
  bool needs_mounts;
  int error;
  // The state directory, below the test's own.
  const char* subdirectory;
  void (*prepare)(const std::string& base);
  void (*break_it)(const std::string& directory);
  void (*mend)(const std::string& directory);
};

// Runs in a child: the start and a run while the directory is broken, a
// run once it is mended; what they reported and what the journal holds.
std::string failure_transcript(const failure_case& c, const std::string& base) {
  if (c.needs_mounts) {
    if (const std::optional<std::string> why = ostrel_sandbox::enter_namespaces()) {
      return "skipped: " + *why;
    }
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  }
  c.prepare(base);
  const std::string directory = base + c.subdirectory;
  report_log reports;
  std::string transcript;
  journal_writer writer(directory, reports.function());
  const auto step = [&](const char* what, const std::function<void()>& action) {
    action();
    transcript += what + ": "s + reports.lines;
    reports.lines.clear();
  };
  c.break_it(directory);
  step("start", [&] { writer.start(77, 88); });
  std::uint64_t serial = 0;
  step("taken", [&] { serial = writer.taken("/out/1", "one"); });
  transcript += "serial " + std::to_string(serial) + "\n";
  c.mend(directory);
  step("started", [&] { writer.started(99, process_start_time(99).value_or(0)); });
  step("ended", [&] {
    run_end end;
    end.outcome = run_outcome::exited;
    writer.ended(end);
  });
  if (describe_entry(directory + "/.journal.new") != "absent") {
    transcript += "temporary file left\n";
  }
  std::string lines;
  for (const std::string& line : lines_without_times(read_file(directory + "/journal"))) {
    lines += line + "|";
  }
  return transcript + lines;
}

void nothing(const std::string& /*path*/) {}

const failure_case failure_cases[] = {
    {"missing_directory", false, ENOENT, "/missing", nothing, nothing,
     [](const std::string& directory) { check(::mkdir(directory.c_str(), 0755) == 0, "mkdir"); }},
    {"not_a_directory", false, ENOTDIR, "/file", nothing,
     [](const std::string& directory) { write_file(directory, "x"); },
     [](const std::string& directory) {
       check(::unlink(directory.c_str()) == 0 && ::mkdir(directory.c_str(), 0755) == 0, "mkdir");
     }},
    {"directory_at_the_file_name", false, EISDIR, "", nothing,
     [](const std::string& directory) {
       check(::mkdir((directory + "/journal").c_str(), 0755) == 0 &&
                 ::mkdir((directory + "/journal/sub").c_str(), 0755) == 0,
             "mkdir");
     },
     [](const std::string& directory) { fs::remove_all(directory + "/journal"); }},
    {"read_only_directory", true, EROFS, "", nothing,
     [](const std::string& directory) {
       check(::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind");
       check(::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
             "read-only remount");
     },
     [](const std::string& directory) { check(::umount2(directory.c_str(), 0) == 0, "umount"); }},
    {"full_file_system", true, ENOSPC, "",
     [](const std::string& base) {
       check(::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0, "tmpfs");
     },
     [](const std::string& directory) {
       const int filler = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       check(filler >= 0, "filler");
       const std::string block(4096, 'f');
       while (::write(filler, block.data(), block.size()) > 0) {
       }
       const int full = errno;
       ::close(filler);
       errno = full;
       check(full == ENOSPC, "fill");
     },
     [](const std::string& directory) { check(::unlink((directory + "/filler").c_str()) == 0, "unlink"); }},
};

class journal_failure_test : public journal_file_test, public ::testing::WithParamInterface<failure_case> {};

// Each failed write is logged at error priority and the daemon goes on; the
// first write that succeeds is logged too and brings what a reader needs
// first: the daemon line and the run's taken line.
TEST_P(journal_failure_test, logs_each_failure_retries_and_recovers_whole) {
  const failure_case& c = GetParam();
  const std::string transcript = run_in_child([&] { return failure_transcript(c, directory_); });
  if (transcript.rfind("skipped: ", 0) == 0) {
    GTEST_SKIP() << transcript;
  }
  const std::string path = directory_ + c.subdirectory + "/journal";
  const std::string failure = "P" + std::to_string(LOG_ERR) + " Can not write run journal: " + path + " <" +
                              std::strerror(c.error) + ">\n";
  const std::string expected_start = "start: " + failure + failure + "taken: " + failure +
                                     "serial 1\nstarted: P" + std::to_string(LOG_INFO) + " Run journal " +
                                     path + " written again\n" + "ended: ";
  EXPECT_EQ(transcript.substr(0, expected_start.size()), expected_start) << transcript;
  EXPECT_NE(transcript.find("daemon\tpid=77\tstart-time=88|taken\tserial=1\tpath=/out/1\trequest-id=one|"
                            "started\tserial=1\tscript-pid=99" +
                            script_keys(99) + "|ended\tserial=1\toutcome=exited\tcode=0\tduration="),
            std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("temporary file left"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(cases, journal_failure_test, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel
