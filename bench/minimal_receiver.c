/* The memory and idle floor: a C program blocked in msgrcv on a private
 * queue. Writes "r" to stdout once it is about to block. With "--exit" it
 * ends at once (the floor for starting a program). */
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

static struct {
  long mtype;
  char mtext[8192];
} received;

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--exit") == 0) {
    return 0;
  }
  int queue_id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (queue_id < 0 || write(STDOUT_FILENO, "r", 1) != 1) {
    return 1;
  }
  for (;;) {
    if (msgrcv(queue_id, &received, sizeof received.mtext - 1, 0, 0) < 0 && errno != EINTR) {
      return 1;
    }
  }
}
