// The message-rate baseline: the daemon's cycle for a message it only shows,
// with nothing around it: the heartbeat line and its flush, the two progress
// lines on stdout, one receive into one buffer.
//
// ostrel_bench_raw KEY_FILE LOG_FILE
// Runs until it is killed.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>

namespace {

struct message {
  long mtype;
  char mtext[8192];
};
message received;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs("usage: ostrel_bench_raw KEY_FILE LOG_FILE\n", stderr);
    return 2;
  }
  const int queue_id = ::msgget(::ftok(argv[1], 71), IPC_CREAT | 0660);
  // Never closed: the loop runs until it is killed.
  std::FILE* log = std::fopen(argv[2], "a+");  // NOLINT(cppcoreguidelines-owning-memory)
  if (queue_id < 0 || log == nullptr) {
    std::perror("ostrel_bench_raw");
    return 1;
  }
  for (int counter = 0;; ++counter) {
    (void)std::fprintf(log, "Debug: %d\n", counter);
    (void)std::fflush(log);
    (void)std::fputs("receiving msg..... \n", stdout);
    long length = -1;
    while ((length = ::msgrcv(queue_id, &received, sizeof received.mtext - 1, 0, 0)) < 0 && errno == EINTR) {
    }
    if (length < 0) {
      std::perror("msgrcv");
      return 1;
    }
    received.mtext[length] = '\0';
    std::printf("\nTesing...... Type:%ld      %s\n", received.mtype, received.mtext);
  }
}
