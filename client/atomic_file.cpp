#include "atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_io.hpp"
#include "unique_fd.hpp"

namespace ostrelctl {

std::optional<std::string> replace_file(const std::string& path, std::string_view content, mode_t mode) {
  const std::size_t name_start = path.rfind('/') + 1;  // 0 without a slash
  const std::string name = path.substr(name_start);
  if (name.empty() || name == "." || name == "..") {
    return "Can not write " + path + ": not a file name";
  }
  // In the same directory, so that rename can put it in place; the leading
  // dot keeps the unfinished file out of node_exporter's glob (*.prom).
  std::string temp = path.substr(0, name_start) + "." + name + ".XXXXXX";
  const ostrel::unique_fd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file.valid()) {
    return "Can not create a file beside " + path + ": " + std::strerror(errno);
  }
  int error = ::fchmod(file.get(), mode) == 0 ? ostrel::write_all(file.get(), content) : errno;
  if (error == 0 && ::fdatasync(file.get()) != 0) {
    error = errno;
  }
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    (void)::unlink(temp.c_str());
    return "Can not write " + path + ": " + std::strerror(error);
  }
  return std::nullopt;
}

}  // namespace ostrelctl
