#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace ostrelctl {

// Puts content at path in one rename: a reader sees the old file or the new
// one, whole, never a part. The new file, with mode `mode` whatever the
// umask, is written beside the old one first and synced; whatever lies at
// path (a symbolic link too) is replaced, not followed. Nothing on success,
// or why not.
std::optional<std::string> replace_file(const std::string& path, std::string_view content, mode_t mode);

}  // namespace ostrelctl
