#pragma once

// The run sequence: options, start-up, service loop, orderly stop.
namespace ostrel {

// The whole program. Returns the exit status; fatal failures exit from
// inside.
int daemon_main(int argc, char** argv);

}  // namespace ostrel
