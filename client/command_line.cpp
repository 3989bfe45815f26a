/*
 * Turns argv into one checked command, or into a refusal that says why. Parsing takes two passes:
 * the getopt loop gathers the options, then the operand words name the command and the options are
 * checked against it, since a command may stand after its options. Numbers for TYPE, --timeout and
 * --serial go through one shared parser. The marks for a wait and for JSON are kept outside the
 * command, so they survive a refusal. The remaining functions build text: absolute paths, the help
 * and the version.
 */
#include "command_line.hpp"

#include <getopt.h>

#include <charconv>
#include <climits>
#include <vector>

#include "protocol.hpp"

#ifndef OSTRELCTL_VERSION
#error "OSTRELCTL_VERSION must be defined by the build"
#endif

namespace ostrelctl {
namespace {

// The values start at 256, above any character code, so that none can be mistaken for 'h', 'V' or
// the '?' that getopt_long returns for a bad option. The rest count up from there: nowait_option
// is 257.
enum long_only_option : int {
  key_file_option = 256,
  nowait_option,
  wait_option,
  timeout_option,
  json_option,
  state_dir_option,
  id_option,
  serial_option,
  path_option,
  output_option
};

}  // namespace

// The checks after the option loop run in a fixed order and the first one that fails decides the
// error, so moving a check changes which message a line with several mistakes gets. getopt keeps
// its place in process-wide variables, so two threads must not parse at once.
parse_outcome parse_command_line(int argc, char* const argv[], const char* default_key_file_path,
                                 const char* default_state_dir_path) {
  // A null flag pointer makes getopt_long return the last field of an entry, which the switch
  // below tests. The entry of zeros ends the table and must stay last.
  static const struct option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"key-file", required_argument, nullptr, key_file_option},
      {"nowait", no_argument, nullptr, nowait_option},
      {"wait", no_argument, nullptr, wait_option},
      {"timeout", required_argument, nullptr, timeout_option},
      {"json", no_argument, nullptr, json_option},
      {"state-dir", required_argument, nullptr, state_dir_option},
      {"id", required_argument, nullptr, id_option},
      {"serial", required_argument, nullptr, serial_option},
      {"path", required_argument, nullptr, path_option},
      {"output", required_argument, nullptr, output_option},
      {nullptr, 0, nullptr, 0},
  };
  command_line command;
  command.key_file_path = default_key_file_path;
  command.state_dir_path = default_state_dir_path;
  bool help = false;
  bool version = false;
  // These stay text until the command name is known. Being optional, they also tell an absent
  // option from one given as empty: "--id=" holds an empty string, not nullopt, and so still
  // counts as given.
  std::optional<std::string> timeout_text;
  std::optional<std::string> id_text;
  std::optional<std::string> serial_text;
  std::optional<std::string> path_text;
  std::optional<std::string> output_text;

  parse_outcome outcome;
  bool bad_option = false;
  optind = 0;  // glibc: start afresh, also when called again
  opterr = 1;
  int value = 0;
  // Read on past a bad option, to learn whether --wait is on the line.
  while ((value = ::getopt_long(argc, argv, "hV", long_options, nullptr)) != -1) {
    switch (value) {
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case key_file_option:
        // The argument is copied into the string. An option given twice keeps its last value, as
        // for the other options with an argument.
        command.key_file_path = optarg;
        break;
      case nowait_option:
        command.nowait = true;
        break;
      case wait_option:
        command.wait = true;
        // Set on the outcome as well as on the command, because a refusal returns the outcome
        // without the command.
        outcome.wait_given = true;
        break;
      case timeout_option:
        timeout_text = optarg;
        break;
      case json_option:
        command.json = true;
        outcome.json_given = true;
        break;
      case state_dir_option:
        command.state_dir_path = optarg;
        break;
      case id_option:
        id_text = optarg;
        break;
      case serial_option:
        serial_text = optarg;
        break;
      case path_option:
        path_text = optarg;
        break;
      case output_option:
        output_text = optarg;
        break;
      default:
        // getopt_long returns '?' for an unknown option and for a missing argument alike; both end
        // up here.
        bad_option = true;
        opterr = 0;  // one diagnostic, as GNU programs give
        break;
    }
  }
  // Undoes the silencing in the loop, since opterr belongs to the whole process.
  opterr = 1;
  // By now getopt_long has moved the operands behind the options, so optind is the index of the
  // first one: in "ostrelctl --id=a wait" that is "wait". The test stands before any refusal, so
  // that even a line with a bad option is known to be a wait.
  if (optind < argc && std::string_view(argv[optind]) == "wait") {
    outcome.wait_given = true;
  }
  // Returns a copy of the outcome with the error filled in. The command is still unset at each
  // call, which is how the caller tells a refusal, and the wait and JSON marks go along.
  const auto refused = [&outcome](std::string error) {
    outcome.error = std::move(error);
    return outcome;
  };
  // The error stays empty because getopt has already printed its own message. As this test stands
  // first, a bad option is refused even beside --help.
  if (bad_option) {
    return refused({});
  }
  // --help and --version win over everything else, as GNU programs do.
  if (help || version) {
    // With both options on the line, --help is the one obeyed. Operands are not looked at, so
    // "--help nonsense" still shows the help.
    command.what = help ? action::help : action::version;
    outcome.command = command;
    return outcome;
  }

  // The views point into argv and copy nothing; what the command keeps of them is copied into its
  // strings below.
  const std::vector<std::string_view> words(argv + optind, argv + argc);
  if (words.empty()) {
    return refused("missing command");
  }
  const std::string_view name = words.front();
  // The number of words counts the command itself, so "upgrade PATH" is 2 and "send TYPE TEXT" is
  // 3. 0 marks an unknown name. The branches below index words[1] and words[2] without a check,
  // relying on this count being exact.
  const std::size_t expected = name == "upgrade"                                          ? 2
                               : name == "send"                                           ? 3
                               : name == "cancel"                                         ? 2
                               : name == "status" || name == "queue" || name == "metrics" ? 1
                               : name == "wait"                                           ? 1
                                                                                          : 0;
  if (expected == 0) {
    return refused("unknown command '" + std::string(name) + "'");
  }
  if (words.size() < expected) {
    return refused("missing operand for '" + std::string(name) + "'");
  }
  if (words.size() > expected) {
    // words[expected] is the first word too many: for "status x y", expected is 1 and the message
    // names "x".
    return refused("extra operand '" + std::string(words[expected]) + "'");
  }

  // command.wait stands for the option alone, so the command wait together with --wait is refused
  // here too.
  if (command.wait && name != "upgrade") {
    return refused("--wait works only with 'upgrade'");
  }
  const bool waits = command.wait || name == "wait";
  if (timeout_text) {
    if (!waits) {
      return refused("--timeout needs --wait");
    }
    // The parser for request types serves for any whole number from 1. It refuses 0, signs and
    // overflow by itself, so only the upper limit is tested here: 31536000 passes and 31536001
    // does not.
    const std::optional<long> seconds = parse_request_type(*timeout_text);
    if (!seconds || *seconds > timeout_max) {
      return refused("invalid timeout '" + *timeout_text + "': a whole number of seconds from 1 to " +
                     std::to_string(timeout_max));
    }
    command.timeout = std::chrono::seconds(*seconds);
  }
  // A plain upgrade has no outcome to print, so it takes --json only together with --wait; send
  // and metrics never take it.
  if (command.json && name != "status" && name != "queue" && name != "cancel" && name != "wait" &&
      !(name == "upgrade" && command.wait)) {
    return refused("--json works only with 'status', 'queue', 'cancel', 'wait' and 'upgrade --wait'");
  }
  // Tests whether the options were given, not what they hold, so "status --id=" is refused as
  // well. When several are given, the message names just one, in the order --id, --serial, --path.
  if ((id_text || serial_text || path_text) && name != "wait") {
    return refused(std::string(id_text       ? "--id"
                               : serial_text ? "--serial"
                                             : "--path") +
                   " works only with 'wait'");
  }
  // Reached by "--state-dir=", which replaces the default with nothing. The check does not depend
  // on the command, so send is refused for it too.
  if (command.state_dir_path.empty()) {
    return refused("the state directory must not be empty");
  }
  if (output_text) {
    if (name != "metrics") {
      return refused("--output works only with 'metrics'");
    }
    // An empty output_path means stdout, so without this check "--output=" would quietly print
    // instead of writing a file.
    if (output_text->empty()) {
      return refused("the output FILE must not be empty");
    }
    command.output_path = *output_text;
  }

  // Shared by cancel and wait, which test the id with different functions but give the same
  // message.
  const auto invalid_id = [&refused](const std::string& id) {
    return refused("invalid request id '" + id + "': 1 to " + std::to_string(ostrel::request_id_max) +
                   " letters, digits, '.', '_', ':' and '-'");
  };
  if (name == "status") {
    command.what = action::status;
  } else if (name == "queue") {
    command.what = action::queue;
  } else if (name == "cancel") {
    command.what = action::cancel;
    command.request_id = words[1];
    if (!ostrel::is_cancellable_request_id(command.request_id)) {
      return invalid_id(command.request_id);
    }
  } else if (name == "wait") {
    command.what = action::wait;
    // Equal answers mean that both or neither were given, and both cases are refused. Past this
    // point exactly one of the two is set, which lets the else branch below read serial_text
    // without a test.
    if (id_text.has_value() == serial_text.has_value()) {
      return refused("wait needs either --id or --serial");
    }
    if (id_text) {
      command.request_id = *id_text;
      if (!ostrel::is_valid_request_id(command.request_id)) {
        return invalid_id(command.request_id);
      }
    } else {
      // The parser never returns a number below 1, so the cast to unsigned keeps the value, and 0
      // stays free to mean that no serial was given.
      const std::optional<long> serial = parse_request_type(*serial_text);
      if (!serial) {
        return refused("invalid serial '" + *serial_text + "': a run's serial, from 1");
      }
      command.serial = static_cast<std::uint64_t>(*serial);
    }
    // An empty run_path stands for any path, so "--path=" has to be refused rather than widen the
    // search. The path is kept as given; wait_for_run makes it absolute.
    if (path_text) {
      command.run_path = *path_text;
      if (command.run_path.empty()) {
        return refused("the --path must not be empty");
      }
    }
  } else if (name == "metrics") {
    command.what = action::metrics;
  } else if (name == "upgrade") {
    command.what = action::upgrade;
    command.type = ostrel::upgrade_request_type;
    command.argument = words[1];
    // send_upgrade looks at the first character of the path without testing for an empty string,
    // so it relies on this check.
    if (command.argument.empty()) {
      return refused("the output PATH must not be empty");
    }
  } else {
    // Only send is left, as unknown names were refused above. A command added to the table of word
    // counts needs its own branch before this one, or it would be parsed as send and words[2]
    // might not exist.
    command.what = action::send;
    const std::optional<long> type = parse_request_type(words[1]);
    if (!type) {
      return refused("invalid request type '" + std::string(words[1]) + "': a number from 1 to " +
                     std::to_string(LONG_MAX));
    }
    command.type = *type;
    // TEXT is taken as it is, even when empty; send_other passes it to check_request_text before
    // sending.
    command.argument = words[2];
  }
  // The command is stored only after the last check, so a set command means that all of them
  // passed.
  outcome.command = command;
  return outcome;
}

std::optional<long> parse_request_type(std::string_view text) {
  // The test for empty comes first because front() on an empty view is undefined.
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;  // from_chars would take a '-'
  }
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test catches another input: a number too large for long sets error, "12x" leaves end at
  // the 'x', and "0" is below 1. Leading zeros pass, so "007" gives 7.
  if (error != std::errc{} || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

// "out" gives "/srv/out" against "/srv" and "/out" against "/", without a doubled slash. An empty
// path gives the directory with a slash at its end, so callers refuse empty paths beforehand.
std::string make_absolute(std::string_view path, std::string_view working_directory) {
  if (!path.empty() && path.front() == '/') {
    return std::string(path);
  }
  std::string absolute(working_directory);
  if (absolute.empty() || absolute.back() != '/') {
    absolute += '/';
  }
  absolute += path;
  return absolute;
}

// The limits, option rules and exit statuses are written out as plain text here. They have to be
// changed by hand along with timeout_max, the checks in parse_command_line and the exit constants.
std::string help_text(std::string_view program_name, std::string_view default_key_file_path,
                      std::string_view default_state_dir_path) {
  // A std::string is needed because the literals below are joined to it with +.
  const std::string name(program_name);
  return "Usage: " + name + " [OPTION]... upgrade PATH\n" +                                             //
         "  or:  " + name + " [OPTION]... upgrade --wait [--timeout=SECONDS] [--json] PATH\n" +         //
         "  or:  " + name + " [OPTION]... send TYPE TEXT\n" +                                           //
         "  or:  " + name + " [OPTION]... status [--json]\n" +                                          //
         "  or:  " + name + " [OPTION]... queue [--json]\n" +                                           //
         "  or:  " + name + " [OPTION]... cancel [--json] ID\n" +                                       //
         "  or:  " + name + " [OPTION]... wait [--json] [--timeout=SECONDS] --id=ID [--path=PATH]\n" +  //
         "  or:  " + name + " [OPTION]... wait [--json] [--timeout=SECONDS] --serial=N\n" + "  or:  " + name +
         " [OPTION]... metrics [--output=FILE]\n" +
         "Send a request to the ostreld upgrade daemon, wait for its outcome, or show\n"
         "the request queue and what the daemon is doing.\n"
         "\n"
         "Commands:\n"
         "  upgrade PATH     run the upgrade script with its output in the file PATH;\n"
         "                   a relative PATH is taken from the current directory\n"
         "  send TYPE TEXT   send a request of type TYPE (1 or more) with TEXT as it is\n"
         "  status           show the request queue (key, id, owner, mode, messages\n"
         "                   waiting, last send and receive), the daemon's state and\n"
         "                   its recent runs, newest first\n"
         "  queue            list the queued messages in queue order, without taking\n"
         "                   them: position, type, size, request id and text\n"
         "  cancel ID        keep the queued upgrade request with request id ID from\n"
         "                   running: the daemon takes it in its turn and ends it as\n"
         "                   cancelled; a run already started is never stopped\n"
         "  wait             wait for the outcome of a request another program sent,\n"
         "                   found by --id (and --path) or by --serial, as\n"
         "                   upgrade --wait does\n"
         "  metrics          print the run counters, the last run and the queue depth\n"
         "                   in Prometheus's text format\n"
         "\n"
         "Options:\n"
         "      --key-file=PATH    derive the queue key from the file PATH\n"
         "                           (default " +
         std::string(default_key_file_path) +
         ")\n"
         "      --state-dir=DIR    read the daemon's run journal in DIR/journal\n"
         "                           (default " +
         std::string(default_state_dir_path) +
         ")\n"
         "      --nowait           fail at once when the queue is full, instead of waiting\n"
         "      --wait             upgrade: wait for the outcome of the run, print it on\n"
         "                           one line and exit with the status below\n"
         "      --timeout=SECONDS  with --wait and wait: give up after SECONDS\n"
         "                           (1 to 31536000)\n"
         "      --json             status, queue, cancel: print one JSON object instead\n"
         "                           of the text; upgrade --wait, wait: print the\n"
         "                           outcome as one JSON object, and its line on stderr\n"
         "      --id=ID            wait: the request id of the request to wait for\n"
         "      --serial=N         wait: the serial of the run to wait for\n"
         "      --path=PATH        wait --id: only a request for the output file PATH\n"
         "      --output=FILE      metrics: replace FILE with the metrics in one rename\n"
         "                           (mode 0644) instead of printing them\n"
         "  -h, --help             display this help and exit\n"
         "  -V, --version          output version information and exit\n"
         "\n"
         "Use -- before a PATH or TEXT that starts with '-'.\n"
         "\n"
         "Exit status:\n"
         "  0    the request was queued; status: the daemon serves requests; queue:\n"
         "       the messages were listed; cancel: the request is cancelled;\n"
         "       metrics: written\n"
         "  1    failure before sending: no key file, no queue, permission denied,\n"
         "       queue full; status: the queue or the run journal can't be read;\n"
         "       queue: the messages can't be read; cancel: not cancelled;\n"
         "       metrics: the run journal can't be read, or FILE can't be written\n"
         "  2    usage error\n"
         "  3    status: the daemon is stopped or gone, or there is no run journal\n"
         "With --wait anywhere on the command line, and for wait, instead (as\n"
         "timeout(1) has them):\n"
         "  N    the upgrade script exited with status N\n"
         "  128+N  the script was killed by signal N\n"
         "  124  the daemon stopped the script for running too long\n"
         "  125  anything else: not sent (a usage error included), the output file\n"
         "       refused, the script not started, the run interrupted or cancelled,\n"
         "       the daemon stopped or gone, --timeout passed, or a failure after\n"
         "       sending;\n"
         "       --json tells these apart, and from a script's own 124 or 125\n";
}

// The leading std::string makes each + a concatenation; two bare literals could not be added.
std::string version_text() { return std::string("ostrelctl (ostrel) ") + OSTRELCTL_VERSION + "\n"; }

}  // namespace ostrelctl
