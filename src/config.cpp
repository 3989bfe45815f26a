#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "report.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

struct file_closer {
  // A file only read from: nothing is lost if closing it fails. The owner is
  // the unique_ptr, which that check (made for gsl::owner) can not see.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using owned_file = std::unique_ptr<std::FILE, file_closer>;

// Opens a configuration file for reading. A FIFO would block the open until
// a writer came, and the daemon would serve nothing meanwhile; so the open
// does not wait, and only a regular file is read. On failure the result is
// null and reason says why.
owned_file open_for_reading(const char* path, const char*& reason) {
  unique_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    reason = failure_reason(errno).text();
    return nullptr;
  }
  struct stat status = {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    reason = "Not a regular file";
    return nullptr;
  }
  owned_file file(::fdopen(fd.get(), "r"));
  if (!file) {
    reason = failure_reason(errno).text();
    return nullptr;
  }
  (void)fd.release();  // the stream owns it now
  return file;
}

}  // namespace

std::optional<std::int32_t> parse_delay_text(std::string_view text) {
  std::size_t position = 0;
  return parse_delay(
      [&]() -> int { return position < text.size() ? static_cast<unsigned char>(text[position++]) : EOF; });
}

std::optional<std::int32_t> parse_delay_file(std::FILE* file) {
  return parse_delay([file] { return std::getc(file); });
}

void read_conf_file(daemon_state& state, int reload) {
  if (!state.options.conf_file_name) {
    return;
  }
  const char* path = state.options.conf_file_name->c_str();
  const char* reason = nullptr;
  const owned_file file = open_for_reading(path, reason);
  if (!file) {
    log_failure(reason, "Can not open config file: %s", path);
    return;
  }
  const std::optional<std::int32_t> value = parse_delay_file(file.get());
  if (!value) {
    return;
  }
  state.delay = *value;
  if (reload == 1) {
    log_info("Reloaded configuration file %s of %s", path, state.app_name);
  } else {
    log_info("Configuration of %s read from file %s", state.app_name, path);
  }
}

int test_conf_file(const char* path) {
  const char* reason = nullptr;
  const owned_file file = open_for_reading(path, reason);
  if (!file) {
    print_error("Can't read config file %s", path);
    return 1;
  }
  if (!parse_delay_file(file.get())) {
    print_error("Wrong config file %s", path);
    return 1;
  }
  return 0;
}

}  // namespace ostrel
