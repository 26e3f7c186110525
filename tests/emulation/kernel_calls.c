/* Kernel calls the service makes, each once, in a network namespace of its own: run natively
 * and under qemu-user, the differences are the emulator's (scripts/cross_system.sh). */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* Prints one result line per kernel call, so that two runs can be compared as text: a bridge made
   by ioctl, another by rtnetlink, then lo's MTU and transmit queue length, set and read back.
   Netlink requests are built in a fixed order: start clears the request and fills its header, put
   appends attributes, and transact sends it and turns the kernel's answer into 0, or -1 with errno
   for res to print. Failed calls show only in the text; the exit status is 2 when unshare fails
   and 0 otherwise. */
static const char *res(int rc) { return rc < 0 ? strerror(errno) : "ok"; }

struct req {
  struct nlmsghdr h;
  struct ifinfomsg i;
  char attrs[256];
};

static struct rtattr *put(struct req *r, unsigned short type, const void *data, size_t len) {
  struct rtattr *a = (struct rtattr *)((char *)r + NLMSG_ALIGN(r->h.nlmsg_len));
  a->rta_type = type;
  a->rta_len = RTA_LENGTH(len);
  if (len) memcpy(RTA_DATA(a), data, len);
  /* rta_len keeps the unpadded length while the message grows by the padded one: a 9-byte name
     gives 13 and adds 16. */
  r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + RTA_ALIGN(a->rta_len);
  return a;
}

static int transact(struct req *r) {
  int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (fd < 0) return -1;
  /* Without NLM_F_ACK a successful change gets no reply, and the recv below would block. */
  r->h.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (send(fd, r, r->h.nlmsg_len, 0) < 0) return -1;
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  if (n < (ssize_t)NLMSG_LENGTH(sizeof(struct nlmsgerr))) { errno = EIO; return -1; }
  struct nlmsgerr *e = NLMSG_DATA((struct nlmsghdr *)buf);
  if (e->error) { errno = -e->error; return -1; }
  return 0;
}

static void start(struct req *r, int type, int flags, int index) {
  memset(r, 0, sizeof *r);
  r->h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
  r->h.nlmsg_type = type;
  r->h.nlmsg_flags = flags;
  r->i.ifi_index = index;
}

int main(void) {
  if (unshare(CLONE_NEWNET) < 0) { perror("unshare"); return 2; }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  char name[IFNAMSIZ] = "tvprobe0";
  printf("bridge-ioctl %s\n", res(ioctl(s, SIOCBRADDBR, name)));

  struct req r;
  start(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
  put(&r, IFLA_IFNAME, "tvprobe1", 9);
  struct rtattr *info = put(&r, IFLA_LINKINFO, NULL, 0);
  put(&r, IFLA_INFO_KIND, "bridge", 6);
  /* Stretching the empty attribute to the end of the message nests the kind inside it: 4 header
     bytes plus the padded 12 of "bridge" make 16. */
  info->rta_len = (unsigned short)((char *)&r + r.h.nlmsg_len - (char *)info);
  printf("bridge-rtnl %s\n", res(transact(&r)));

  /* a 32-bit attribute: lo's MTU by RTM_SETLINK, read back by ioctl */
  unsigned lo = if_nametoindex("lo");
  start(&r, RTM_SETLINK, 0, (int)lo);
  unsigned mtu = 1400;
  put(&r, IFLA_MTU, &mtu, sizeof mtu);
  int rc = transact(&r);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  ioctl(s, SIOCGIFMTU, &ifr);
  printf("setlink-mtu 1400 %s read %d\n", res(rc), ifr.ifr_mtu);

  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  ifr.ifr_qlen = 30;
  rc = ioctl(s, SIOCSIFTXQLEN, &ifr);
  printf("txqlen-set 30 %s\n", res(rc));
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  rc = ioctl(s, SIOCGIFTXQLEN, &ifr);
  printf("txqlen-get %s %d\n", res(rc), ifr.ifr_qlen);
  return 0;
}
