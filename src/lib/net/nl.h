// Minimal rtnetlink request helper shared by the net files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <net/if.h>  // before any linux/ header that pulls linux/if.h
#include <functional>
#include <string_view>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace tvnet {

struct nl_req {
  alignas(NLMSG_ALIGNTO) unsigned char buf[1024];
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf); }
  // Starts a message with a family header of size hlen.
  void* start(uint16_t type, uint16_t flags, size_t hlen);
  bool put(uint16_t type, const void* data, size_t len);
  bool put_u32(uint16_t type, uint32_t v) { return put(type, &v, sizeof v); }
  // A NUL-terminated string attribute.
  bool put_str(uint16_t type, std::string_view s);
  rtattr* nest_start(uint16_t type);
  void nest_end(rtattr* a);
};

// Sends the request and waits for the acknowledgement: 0 or -1 with errno.
int nl_transact(nl_req& r);
// Sends a dump request and calls fn for every message of the answer.
int nl_dump(nl_req& r, const std::function<void(const nlmsghdr*)>& fn);
// Valid interface name and its index; 0 (errno set) otherwise.
unsigned ifindex_of(std::string_view name);

}  // namespace tvnet
