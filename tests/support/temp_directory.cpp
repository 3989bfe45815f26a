/*
 * Gives a test a private directory, writes files into it and deletes the whole tree when the
 * object ends. The constructor settles the path once and the other methods build on it. Failures
 * before that end throw with the errno text, while a failed removal is only printed.
 */
#include "temp_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "file_io.hpp"
#include "unique_fd.hpp"

namespace ostrel_support {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

std::string temp_root() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && *root != '\0' ? root : "/tmp";
}

temp_directory::temp_directory(std::string_view what) {
  std::string pattern = temp_root() + "/ostrel-" + std::string(what) + ".XXXXXX";
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail("can not make a directory " + pattern, errno);
  }
  path_ = pattern;
}

temp_directory::~temp_directory() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error) {
    std::cerr << "temp_directory: can not remove " << path_ << ": " << error.message() << '\n';
  }
}

std::string temp_directory::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string temp_directory::write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string path = file(name);
  ostrel::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) {
    fail("can not open " + path, errno);
  }
  if (const int error = ostrel::write_all(fd.get(), content); error != 0) {
    fail("can not write " + path, error);
  }
  // release() gives up ownership first, so fd's destructor doesn't close the same number again.
  if (::close(fd.release()) != 0) {
    fail("can not close " + path, errno);
  }
  return path;
}

}  // namespace ostrel_support
