// Signal-to-noise ratio of the first station of a wireless interface, through nl80211.
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include "tools/tools.h"

namespace tvtools {
namespace {

// Asks the kernel's nl80211 family for the stations of a wireless interface and, once one has
// reported a signal, for the channel survey, then hands back signal minus noise. station_snr opens
// one generic netlink socket and runs dump twice over it; the callbacks write what they find into
// a query on station_snr's stack. The station dump has to come first, because its result decides
// whether the survey is requested at all.
constexpr int kNoNoise = 1000;
constexpr int kDefaultNoise = -95;  // dBm, when the driver reports no survey

struct query {
  bool have_signal = false;
  int signal = 0;
  // The marker 1000 lies outside -128..127, the range on_survey can store, so a real reading is
  // not mistaken for it.
  int noise = kNoNoise;
};

int on_station(nl_msg* msg, void* arg) {
  auto* q = static_cast<query*>(arg);
  // The first station with a signal wins; one without the attribute leaves the flag false and the
  // next is tried.
  if (q->have_signal) return NL_SKIP;
  nlattr* tb[NL80211_ATTR_MAX + 1];
  nlattr* sta[NL80211_STA_INFO_MAX + 1];
  genlmsghdr* gh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr);
  if (!tb[NL80211_ATTR_STA_INFO] ||
      nla_parse_nested(sta, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) < 0)
    return NL_SKIP;
  if (sta[NL80211_STA_INFO_SIGNAL]) {
    // The byte holds a signed dBm value: 0xC4 reads as 196 unsigned and as -60 after the cast.
    q->signal = static_cast<int8_t>(nla_get_u8(sta[NL80211_STA_INFO_SIGNAL]));
    q->have_signal = true;
  }
  return NL_SKIP;
}

int on_survey(nl_msg* msg, void* arg) {
  auto* q = static_cast<query*>(arg);
  nlattr* tb[NL80211_ATTR_MAX + 1];
  nlattr* sv[NL80211_SURVEY_INFO_MAX + 1];
  genlmsghdr* gh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr);
  if (!tb[NL80211_ATTR_SURVEY_INFO] ||
      nla_parse_nested(sv, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0)
    return NL_SKIP;
  if (sv[NL80211_SURVEY_INFO_IN_USE] && sv[NL80211_SURVEY_INFO_NOISE])
    q->noise = static_cast<int8_t>(nla_get_u8(sv[NL80211_SURVEY_INFO_NOISE]));
  return NL_SKIP;
}

int dump(nl_sock* sk, int family, int cmd, unsigned ifindex, nl_recvmsg_msg_cb_t cb, query* q) {
  nl_msg* msg = nlmsg_alloc();
  if (!msg) return -1;
  genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, static_cast<uint8_t>(cmd), 0);
  nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex);
  nl_socket_modify_cb(sk, NL_CB_VALID, NL_CB_CUSTOM, cb, q);
  int r = nl_send_auto(sk, msg);
  nlmsg_free(msg);
  if (r < 0) return r;
  return nl_recvmsgs_default(sk);
}

}  // namespace

bool station_snr(const std::string& ifname, int& snr) {
  unsigned ifindex = if_nametoindex(ifname.c_str());
  if (!ifindex) return false;
  nl_sock* sk = nl_socket_alloc();
  if (!sk) return false;
  query q;
  if (genl_connect(sk) == 0) {
    int family = genl_ctrl_resolve(sk, "nl80211");
    if (family >= 0 && dump(sk, family, NL80211_CMD_GET_STATION, ifindex, on_station, &q) >= 0 &&
        q.have_signal)
      dump(sk, family, NL80211_CMD_GET_SURVEY, ifindex, on_survey, &q);
  }
  nl_socket_free(sk);
  if (!q.have_signal) return false;
  // With signal -60 and no noise reading this gives -60 - (-95) = 35.
  snr = q.signal - (q.noise == kNoNoise ? kDefaultNoise : q.noise);
  return true;
}

}  // namespace tvtools
