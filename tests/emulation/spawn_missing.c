/* posix_spawnp of a missing program must fail with ENOENT. glibc learns of the failed exec
 * through memory shared with its CLONE_VM|CLONE_VFORK child; qemu-user runs that clone as a
 * plain fork, so the parent sees success and a child that exits 127.
 * Exit 0: the emulator reports it. */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
extern char **environ;
int main(void) {
  pid_t pid = 0;
  char *argv[] = {"tv-no-such-program-here", 0};
  int rc = posix_spawnp(&pid, argv[0], 0, 0, argv, environ);
  if (rc == 0) waitpid(pid, 0, 0);
  printf("spawn_missing: posix_spawnp returned %d (want %d)\n", rc, 2);
  return rc == 0;
}
