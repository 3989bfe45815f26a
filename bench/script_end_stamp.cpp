// Stands in for the privilege tool in the benchmark's wait figure: writes the
// monotonic clock, in nanoseconds, on its standard output (the request's
// output file) as its last act, so that the benchmark can tell how long
// after the script's end "ostrelctl upgrade --wait" returned.
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main() {
  timespec now = {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%lld\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  return ::write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) == length ? 0 : 1;
}
