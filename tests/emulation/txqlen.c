/* SIOCSIFTXQLEN then SIOCGIFTXQLEN (an int in struct ifreq) in a fresh network namespace.
 * qemu-s390x mistranslates the field: the set fails with ERANGE and the get of 1000 reads
 * 65536000. Exit 0: the emulator passes the value through. */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
int main(void) {
  if (unshare(CLONE_NEWNET) != 0) { perror("txqlen: unshare"); return 2; }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq r;
  memset(&r, 0, sizeof r);
  strcpy(r.ifr_name, "lo");
  r.ifr_qlen = 123;
  int set = ioctl(s, SIOCSIFTXQLEN, &r);
  int e = errno;
  memset(&r, 0, sizeof r);
  strcpy(r.ifr_name, "lo");
  int get = ioctl(s, SIOCGIFTXQLEN, &r);
  printf("txqlen: set %s, get %d reads %d (want 123)\n", set == 0 ? "ok" : strerror(e), get,
         r.ifr_qlen);
  return set != 0 || get != 0 || r.ifr_qlen != 123;
}
