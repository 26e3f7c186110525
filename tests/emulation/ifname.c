/* SIOCSIFNAME (rename an interface) in a fresh network namespace.
 * qemu-user does not translate it (ENOSYS). Exit 0: the emulator passes it on. */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
int main(void) {
  if (unshare(CLONE_NEWNET) != 0) { perror("ifname: unshare"); return 2; }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq r;
  memset(&r, 0, sizeof r);
  strcpy(r.ifr_name, "lo");
  strcpy(r.ifr_newname, "tvren0");
  int rc = ioctl(s, SIOCSIFNAME, &r);
  printf("ifname: SIOCSIFNAME %s\n", rc == 0 ? "ok" : strerror(errno));
  return rc != 0 || !if_nametoindex("tvren0");
}
