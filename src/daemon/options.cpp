/*
 * Turns the command line into an option_reading that the caller acts on. read_options loops over
 * getopt_long, storing paths and the detach flag, until the arguments run out or an option ends
 * the reading early. Help and version text is printed from inside that loop, but the process is
 * never ended here: exit_now and exit_status carry that decision back.
 */
#include "options.hpp"

#include <getopt.h>

#include <cstdio>

namespace ostrel {

void print_help(const char* app_name) {
  std::printf("\n Usage: %s [OPTIONS]\n\n", app_name);
  std::printf("  Options:\n");
  std::printf("   -h --help                 Print this help\n");
  std::printf("   -c --conf_file filename   Read configuration from the file\n");
  std::printf("   -t --test_conf filename   Test configuration file\n");
  std::printf("   -l --log_file  filename   Write logs to the file\n");
  std::printf("   -d --daemon               Daemonize this application\n");
  std::printf("   -p --pid_file  filename   PID file used by daemonized app\n");
  std::printf("\n");
}

void print_version() { std::printf("ostreld %s\n", OSTREL_VERSION); }

option_reading read_options(int argc, char** argv) {
  // --version has no short form; its value is none that a short option has.
  constexpr int version_option = 0x100;
  // Each hyphenated name means what its underscored twin means, so a prefix
  // of both is no ambiguity to getopt_long: "--conf" still reads as -c.
  static const struct option long_options[] = {{"conf_file", required_argument, nullptr, 'c'},
                                               {"conf-file", required_argument, nullptr, 'c'},
                                               {"test_conf", required_argument, nullptr, 't'},
                                               {"test-conf", required_argument, nullptr, 't'},
                                               {"log_file", required_argument, nullptr, 'l'},
                                               {"log-file", required_argument, nullptr, 'l'},
                                               {"help", no_argument, nullptr, 'h'},
                                               {"daemon", no_argument, nullptr, 'd'},
                                               {"pid_file", required_argument, nullptr, 'p'},
                                               {"pid-file", required_argument, nullptr, 'p'},
                                               {"version", no_argument, nullptr, version_option},
                                               {nullptr, 0, nullptr, 0}};
  // Starts as "carry on, status 0", so only the cases that end the reading need to touch exit_now.
  option_reading outcome{{}, false, 0, std::nullopt};
  daemon_options& options = outcome.options;
  optind = 0;  // glibc: start afresh, also when called again
  int option_index = 0;
  int value = 0;
  // A colon marks an option that needs an argument, so optarg is set in those cases. Long options
  // have a null flag pointer, so their last field is returned here and both spellings share one
  // case.
  while ((value = ::getopt_long(argc, argv, "c:l:t:p:dh", long_options, &option_index)) != -1) {
    switch (value) {
      case 'c':
        options.conf_file_name = optarg;
        break;
      // With "-d -t a.conf -c b.conf" the result has run_as_daemon 1 and conf_to_test "a.conf",
      // while conf_file_name stays unset.
      case 't':
        outcome.conf_to_test = optarg;
        outcome.exit_now = true;
        return outcome;
      case 'l':
        options.log_file_name = optarg;
        break;
      case 'h':
        print_help(argv[0]);
        outcome.exit_now = true;
        return outcome;
      case version_option:
        print_version();
        outcome.exit_now = true;
        return outcome;
      case 'd':
        options.run_as_daemon = 1;
        break;
      case 'p':
        options.pid_file_name = optarg;
        break;
      // Covers an unknown option, an ambiguous prefix and a missing argument alike; getopt_long
      // has already written its message to stderr, while the usage text goes to stdout.
      case '?':
        print_help(argv[0]);
        outcome.exit_status = 1;
        outcome.exit_now = true;
        return outcome;
      default:
        break;
    }
  }
  return outcome;
}

}  // namespace ostrel
