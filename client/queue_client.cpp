/*
 * Finds the daemon's System V message queue from a key file, puts requests into it and reports its
 * state. The functions that take a key file path all go through open_existing_queue, which looks
 * the queue up anew each time, so no queue id is kept between calls. Status passes through three
 * steps: read_queue_status copies the kernel's figures, describe adds names and the receiver's
 * liveness, and format_status makes the text without looking up names or processes itself.
 */
#include "queue_client.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/msg.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "protocol.hpp"

namespace ostrelctl {

// The queue counts as open when id is 0 or more, because 0 is a valid message queue id; callers
// test id < 0 and then use failure. Nothing has to be closed afterwards, as a System V queue id is
// not a file descriptor.
opened_queue open_existing_queue(const std::string& key_file_path) {
  opened_queue queue;
  queue.key = ostrel::derive_queue_key(key_file_path.c_str());
  if (queue.key == -1) {
    queue.failure = "Can not derive queue key from " + key_file_path + ": " + std::strerror(errno);
    return queue;
  }
  // Flag 0 leaves out IPC_CREAT, so a missing queue ends in ENOENT instead of being made. It also
  // asks for no access bits, so success here does not prove that a later msgsnd or IPC_STAT is
  // permitted.
  queue.id = ::msgget(queue.key, 0);
  if (queue.id >= 0) {
    return queue;
  }
  if (errno == ENOENT) {
    queue.failure = "No request queue with key " + key_text(queue.key) + " (from " + key_file_path +
                    "); is ostreld running?";
  } else if (errno == EACCES) {
    queue.failure = "Can not open request queue with key " + key_text(queue.key) +
                    ": Permission denied (senders must be in the daemon's group)";
  } else {
    queue.failure =
        "Can not open request queue with key " + key_text(queue.key) + ": " + std::strerror(errno);
  }
  return queue;
}

namespace {

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry = {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the id has no entry, so both have to be tested.
  // pw_name points into buffer, and the std::string returned below copies it before buffer is
  // destroyed.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_name;
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry = {};
  struct group* found = nullptr;
  // A group whose member list outgrows the 16384 bytes fails with ERANGE. It then gives an empty
  // name, just like an unknown group, and identity shows the number instead.
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->gr_name;
}

// An empty name is replaced by its number: user "" with uid 1001 and group "staff" with gid 50
// give "1001:staff (uid 1001, gid 50)".
std::string identity(const std::string& user, uid_t uid, const std::string& group, gid_t gid) {
  const std::string shown_user = user.empty() ? std::to_string(uid) : user;
  const std::string shown_group = group.empty() ? std::to_string(gid) : group;
  return shown_user + ":" + shown_group + " (uid " + std::to_string(uid) + ", gid " + std::to_string(gid) +
         ")";
}

// Both values must be 0 to give "never"; if just one of them is set, the pair is printed as it
// stands.
std::string event(pid_t pid, std::time_t when) {
  if (pid == 0 && when == 0) {
    return "never";
  }
  return "pid " + std::to_string(pid) + " at " + local_time(when);
}

}  // namespace

std::string local_time(std::time_t when) {
  struct tm parts = {};
  char text[64];
  // When strftime returns 0 the contents of text are unspecified, so text must not be used then. A
  // time that can't be broken down or formatted is shown as plain seconds since the epoch.
  if (::localtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &parts) == 0) {
    return std::to_string(static_cast<long long>(when));
  }
  return text;
}

// key_t is signed while %x takes an unsigned value, hence the cast: key 6699 gives "0x00001a2b"
// and key -1 gives "0xffffffff". The ten characters and the terminator fit in the 16 bytes.
std::string key_text(key_t key) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
  return text;
}

// Signal 0 delivers nothing and just tests the target. The pid > 0 test has to come first, because
// kill takes 0 and negative numbers as process groups or as all processes. An id that has been
// reused by another process also counts as existing.
bool process_exists(pid_t pid) {
  // EPERM: it exists, but belongs to a user we may not signal.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::optional<std::string> find_queue(const std::string& key_file_path) {
  opened_queue queue = open_existing_queue(key_file_path);
  if (queue.id < 0) {
    return std::move(queue.failure);
  }
  return std::nullopt;
}

std::optional<std::string> send_request(const std::string& key_file_path, long type, std::string_view text,
                                        bool nowait, std::string_view request_id) {
  // The text is checked before the queue is looked up, so a faulty request gets this message even
  // when there is no queue.
  if (const std::optional<std::string> fault = ostrel::check_request_text(text, request_id)) {
    return "Can not send the request text: " + *fault;
  }
  const opened_queue queue = open_existing_queue(key_file_path);
  if (queue.id < 0) {
    return queue.failure;
  }
  // Heap-allocated: the record is 8 KiB, and only the bytes used are sent.
  auto message = std::make_unique<ostrel::request_msg>();
  const std::size_t size = ostrel::encode_request(*message, type, text, request_id);
  for (;;) {
    // The size given to msgsnd leaves out the leading type field. Without IPC_NOWAIT the call
    // sleeps while the queue is full; with it, a full queue gives EAGAIN, handled below.
    if (::msgsnd(queue.id, message.get(), size, nowait ? IPC_NOWAIT : 0) == 0) {
      return std::nullopt;
    }
    // msgsnd is not restarted by the system after a signal handler, not even with SA_RESTART. An
    // interrupted call has queued nothing, so trying again can't send the request twice.
    if (errno == EINTR) {
      continue;  // a stop and continue of this process while it waited for room
    }
    break;
  }
  switch (errno) {
    case EAGAIN:
      return "Request queue with key " + key_text(queue.key) + " is full";
    case EACCES:
      return "Can not send to request queue with key " + key_text(queue.key) +
             ": Permission denied (senders must be in the daemon's group)";
    // EIDRM means the queue was removed while this call slept on it. An id that was already
    // invalid when the call began gives EINVAL and takes the default branch.
    case EIDRM:
      return "Request queue with key " + key_text(queue.key) + " was removed";
    default:
      return "Can not send to request queue with key " + key_text(queue.key) + ": " + std::strerror(errno);
  }
}

std::variant<queue_status, queue_not_found> read_queue_status(const std::string& key_file_path) {
  const opened_queue queue = open_existing_queue(key_file_path);
  if (queue.id < 0) {
    return queue_not_found{queue.failure};
  }
  struct msqid_ds state = {};
  // IPC_STAT needs read permission on the queue, so this can fail for a queue that exists. The
  // caller still gets queue_not_found, with the cause in its reason.
  if (::msgctl(queue.id, IPC_STAT, &state) != 0) {
    return queue_not_found{"Can not read the state of request queue with key " + key_text(queue.key) + ": " +
                           std::strerror(errno)};
  }
  queue_status status;
  status.key = queue.key;
  status.id = queue.id;
  status.owner_uid = state.msg_perm.uid;
  status.owner_gid = state.msg_perm.gid;
  status.creator_uid = state.msg_perm.cuid;
  status.creator_gid = state.msg_perm.cgid;
  status.mode = state.msg_perm.mode & 0777U;
  status.messages = state.msg_qnum;
  status.bytes = state.msg_cbytes;  // Linux: the bytes waiting
  status.byte_limit = state.msg_qbytes;
  status.last_send_pid = state.msg_lspid;
  status.last_send_time = state.msg_stime;
  status.last_receive_pid = state.msg_lrpid;
  status.last_receive_time = state.msg_rtime;
  return status;
}

status_view describe(const queue_status& queue) {
  status_view view;
  view.queue = queue;
  view.owner_user = user_name(queue.owner_uid);
  view.owner_group = group_name(queue.owner_gid);
  view.creator_user = user_name(queue.creator_uid);
  view.creator_group = group_name(queue.creator_gid);
  // With no receiver yet the pid is 0 and last_receiver stays unknown, so format_status adds no
  // remark after "never".
  if (queue.last_receive_pid > 0) {
    view.last_receiver =
        process_exists(queue.last_receive_pid) ? process_state::running : process_state::gone;
  }
  return view;
}

std::string format_status(const status_view& view) {
  const queue_status& queue = view.queue;
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", queue.mode);
  std::string receive = event(queue.last_receive_pid, queue.last_receive_time);
  if (view.last_receiver == process_state::running) {
    receive += " (still running)";
  } else if (view.last_receiver == process_state::gone) {
    receive += " (no longer running)";
  }
  return "key:          " + key_text(queue.key) + "\n" +       //
         "id:           " + std::to_string(queue.id) + "\n" +  //
         "owner:        " + identity(view.owner_user, queue.owner_uid, view.owner_group, queue.owner_gid) +
         "\n" + "creator:      " +
         identity(view.creator_user, queue.creator_uid, view.creator_group, queue.creator_gid) + "\n" +  //
         "mode:         " + mode + "\n" +                                                                //
         "waiting:      " + std::to_string(queue.messages) + " messages, " + std::to_string(queue.bytes) +
         " bytes (limit " + std::to_string(queue.byte_limit) + " bytes)\n" +           //
         "last send:    " + event(queue.last_send_pid, queue.last_send_time) + "\n" +  //
         "last receive: " + receive + "\n";
}

}  // namespace ostrelctl
