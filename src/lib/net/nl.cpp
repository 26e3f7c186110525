/*
 * Builds rtnetlink requests in a fixed buffer and exchanges them with the kernel over a socket
 * opened for that one request. A caller runs start() first, fills in the returned family header,
 * appends attributes with put() and its relatives, then hands the request to nl_transact or
 * nl_dump. The header's nlmsg_len doubles as the write position throughout. Answers land in one
 * static buffer, so a dump callback must not issue another request, and threads must not do so in
 * parallel.
 */
#include "lib/net/nl.h"

#include "lib/shutils/shutils.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tvnet {

// Clearing the whole buffer also zeroes the padding between attributes. The returned pointer lies
// inside buf, and the caller fills in the hlen bytes there.
void* nl_req::start(uint16_t type, uint16_t flags, size_t hlen) {
  memset(buf, 0, sizeof buf);
  nlmsghdr* h = hdr();
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(hlen));
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  return NLMSG_DATA(h);
}

bool nl_req::put(uint16_t type, const void* data, size_t len) {
  nlmsghdr* h = hdr();
  // The message grows by the padded size while rta_len records the unpadded one. With nlmsg_len at
  // 32, a 5-byte payload gives rta_len 9 and a new length of 44. When it doesn't fit, the message
  // stays unchanged.
  size_t need = NLMSG_ALIGN(h->nlmsg_len) + RTA_SPACE(len);
  if (need > sizeof buf) return false;
  rtattr* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(h->nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  if (len) memcpy(RTA_DATA(a), data, len);
  h->nlmsg_len = static_cast<uint32_t>(need);
  return true;
}

bool nl_req::put_str(uint16_t type, std::string_view s) {
  // The view may lack a terminator, so a std::string supplies the NUL that the extra byte sends.
  std::string t(s);
  return put(type, t.c_str(), t.size() + 1);
}

rtattr* nl_req::nest_start(uint16_t type) {
  // The address is taken before put() advances nlmsg_len; nest_end later measures from it to the
  // end of the message to cover the nested attributes.
  rtattr* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(hdr()->nlmsg_len));
  if (!put(type, nullptr, 0)) return nullptr;
  return a;
}

void nl_req::nest_end(rtattr* a) {
  if (a) a->rta_len = static_cast<unsigned short>(buf + hdr()->nlmsg_len - reinterpret_cast<unsigned char*>(a));
}

namespace {
int nl_open() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  // nl_pid stays 0, which lets the kernel pick a unique port id for the socket.
  sa.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int nl_send(int fd, nl_req& r, uint32_t seq) {
  r.hdr()->nlmsg_seq = seq;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  ssize_t n = sendto(fd, r.buf, r.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n < 0 ? -1 : 0;
}

// Reads answers to seq; fn sees data messages. Returns 0, or -1 with errno from NLMSG_ERROR.
int nl_recv(int fd, uint32_t seq, const std::function<void(const nlmsghdr*)>* fn) {
  alignas(NLMSG_ALIGNTO) static unsigned char rbuf[32768];
  for (;;) {
    ssize_t n = recv(fd, rbuf, sizeof rbuf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    size_t len = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(rbuf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // An NLMSG_ERROR with code 0 is the acknowledgement; otherwise the code is a negative
        // errno.
        if (e->error == 0) return 0;
        errno = -e->error;
        return -1;
      }
      if (fn) (*fn)(h);
      // With a callback, reading continues until NLMSG_DONE or an error, since a dump can span
      // several datagrams.
      if (!(h->nlmsg_flags & NLM_F_MULTI) && !fn) return 0;
    }
  }
}
}  // namespace

int nl_transact(nl_req& r) {
  int fd = nl_open();
  if (fd < 0) return -1;
  // Without NLM_F_ACK the kernel stays silent on success and nl_recv would block.
  r.hdr()->nlmsg_flags |= NLM_F_ACK;
  int rc = nl_send(fd, r, 1);
  if (rc == 0) rc = nl_recv(fd, 1, nullptr);
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

int nl_dump(nl_req& r, const std::function<void(const nlmsghdr*)>& fn) {
  int fd = nl_open();
  if (fd < 0) return -1;
  r.hdr()->nlmsg_flags |= NLM_F_DUMP;
  int rc = nl_send(fd, r, 1);
  if (rc == 0) rc = nl_recv(fd, 1, &fn);
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

unsigned ifindex_of(std::string_view name) {
  if (!valid_ifname(name)) {
    errno = EINVAL;
    return 0;
  }
  std::string n(name);
  return if_nametoindex(n.c_str());
}

}  // namespace tvnet
