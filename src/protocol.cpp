#include "protocol.hpp"

#include <sys/ipc.h>

namespace ostrel {

key_t derive_queue_key(const char* key_file_path) { return ::ftok(key_file_path, queue_project_id); }

}  // namespace ostrel
