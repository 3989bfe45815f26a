/*
 * Runs an ostrel::file_replacement through its steps (begin beside the path, write, commit) and
 * turns the error number of whichever step fails into a message.
 */
#include "atomic_file.hpp"

#include <cerrno>
#include <cstring>

#include "file_io.hpp"
#include "replace_file.hpp"

namespace ostrelctl {

std::optional<std::string> replace_file(const std::string& path, std::string_view content, mode_t mode) {
  ostrel::file_replacement replacement;
  if (const int error = replacement.begin_beside(path); error != 0) {
    if (error == EINVAL) {
      return "Can not write " + path + ": not a file name";
    }
    return "Can not create a file beside " + path + ": " + std::strerror(error);
  }
  int error = ostrel::write_all(replacement.fd(), content);
  // The commit is tried only after a complete write; otherwise the write's own error is kept for
  // the message below.
  if (error == 0) {
    error = replacement.commit(mode, ostrel::replace_rule::replace, ostrel::directory_sync::skip);
  }
  if (error != 0) {
    return "Can not write " + path + ": " + std::strerror(error);
  }
  return std::nullopt;
}

}  // namespace ostrelctl
