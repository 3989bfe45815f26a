// Stands in for the privilege tool in the benchmark's wait figures: writes the
// monotonic clock, in nanoseconds, on its standard output (the request's
// output file) as its last act, so that the benchmark can tell how long
// after the script's end "ostrelctl upgrade --wait" returned.
//
// Its exit status tells requests apart: an output file named "req-N" makes
// it exit with 3 + N % 100 (never 0, 1, 2, 124, 125 or a signal's 128 + N),
// any other name with 0. An output file named "hold" makes it first wait for
// a byte from the FIFO "hold.fifo" beside it, so that the benchmark can let
// requests pile up in the queue behind it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string output_file_path() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/fd/1", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void wait_for_release(const std::string& directory) {
  const std::string fifo = directory + "/hold.fifo";
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  char byte = 0;
  if (fd < 0 || ::read(fd, &byte, 1) != 1) {
    std::exit(1);
  }
  ::close(fd);
}

}  // namespace

int main() {
  const std::string path = output_file_path();
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int status = 0;
  if (name == "hold") {
    wait_for_release(path.substr(0, slash));
  } else if (name.rfind("req-", 0) == 0) {
    status = 3 + static_cast<int>(std::strtol(name.c_str() + 4, nullptr, 10) % 100);
  }
  timespec now = {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%lld\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  return ::write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) == length ? status : 1;
}
