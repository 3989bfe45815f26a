#pragma once

// Paths of the host files this program relies on, fixed when it is built
// (CMake cache variables OSTREL_QUEUE_KEY_PATH, OSTREL_UPGRADE_SCRIPT_PATH,
// OSTREL_SUDO_PATH and OSTREL_STATE_DIR). The program reads no environment
// variable to change them.
namespace ostrel {

// Key file: must exist; only its identity, not its content, gives the queue key.
extern const char* const queue_key_path;
// Upgrade script, run as "bash <path>" through the privilege tool.
extern const char* const upgrade_script_path;
// Privilege tool.
extern const char* const sudo_path;
// Directory of the run journal, the file "journal" that tells what the daemon
// does and how each of its runs ended.
extern const char* const state_dir_path;
// Where earlier versions kept the journal (the service's runtime directory),
// from which a journal is carried over once.
extern const char* const old_state_dir_path;

}  // namespace ostrel
