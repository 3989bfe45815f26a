// The C memory floor built as C++ and linked with libstdc++ as the daemon
// is, to show what the library alone costs.
#include "minimal_receiver.c"  // NOLINT(bugprone-suspicious-include)
