/*
 * Hands the command line to daemon_main, whose result becomes the exit status.
 */
#include "daemon.hpp"

int main(int argc, char** argv) { return ostrel::daemon_main(argc, argv); }
