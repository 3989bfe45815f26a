#pragma once

#include <sys/types.h>

#include <string>

#include "unique_fd.hpp"

// The one way a file is replaced whole: its new content goes into a
// temporary file beside it, which is synced and then renamed over the name.
// A reader of the name sees the old file or the new one, whole, never a
// part; after a crash the name holds one of the two. Whatever lies at the
// name (a symbolic link too) is replaced, not followed.
//
// Errors are 0 or an errno; the caller reports them. A replacement that is
// abandoned (destroyed before commit, or failed) leaves no temporary file.
namespace ostrel {

enum class replace_rule {
  replace,     // whatever lies at the name goes
  no_replace,  // EEXIST when the name exists (renameat2 RENAME_NOREPLACE)
};

enum class directory_sync {
  skip,  // a crash may bring the old file back
  sync,  // the directory is synced after the rename, so that it lasts
};

class file_replacement {
 public:
  file_replacement() = default;
  ~file_replacement();
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;
  file_replacement(file_replacement&&) = delete;
  file_replacement& operator=(file_replacement&&) = delete;

  // Makes the temporary file at temp_path, which must be in path's file
  // system; a file left there by an earlier attempt is removed first.
  // open_flags are added to O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
  // O_CLOEXEC (O_APPEND, say).
  int begin(const std::string& path, const std::string& temp_path, int open_flags = 0);
  // Makes the temporary file beside path under a name of its own:
  // ".NAME.XXXXXX", which globs for NAME's pattern (node_exporter's *.prom)
  // do not match. EINVAL when path names no file (empty, "." or "..").
  int begin_beside(const std::string& path, int open_flags = 0);

  // The temporary file, to write the content to; -1 before begin.
  [[nodiscard]] int fd() const { return file_.get(); }

  // Gives the file mode (whatever the umask), syncs its data, renames it to
  // the name and, if asked, syncs the directory (a failure of that sync is
  // not reported: the name holds the new file). With keep, the new file's
  // descriptor goes there; else it is closed. After a failure the
  // temporary file is gone and the name is as it was.
  int commit(mode_t mode, replace_rule rule, directory_sync sync, unique_fd* keep = nullptr);

 private:
  void abandon();

  std::string path_;
  std::string temp_path_;
  unique_fd file_;
};

}  // namespace ostrel
