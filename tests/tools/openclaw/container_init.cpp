// The first process of a stand-in container run with --init: runs the container's command as its
// child and reaps every process that is left to it in the container's PID namespace, until the
// command ends, whose status it then exits with.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t command = ::fork();
  if (command < 0) return 1;
  if (command == 0) {
    ::execvp(argv[1], argv + 1);
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::wait(&status);
    if (ended == command) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return 1;
  }
}
