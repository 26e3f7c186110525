// Switching single restriction slots without a ruleset rebuild: `filter add|del N` from the
// crontab lines and `filtersync`, which brings every scheduled slot in line with the clock.
#include <cstdio>
#include <cstdlib>

#include "firewall/restrictions.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

int update_rule_state(bool on, int slot) {
  std::string text;
  if (!read_file(rule_state_path(), text)) return -1;
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  if (text.size() > 100) text.resize(100);
  std::vector<int> flags;
  int before = 0;
  for (const auto& tok : split_words(text, ",")) {
    if (tok[0] != '0' && tok[0] != '1') break;
    int f = tok[0] - '0';
    flags.push_back(f);
    if ((int)flags.size() < slot) before += f;
  }
  if (slot >= 1 && slot <= (int)flags.size()) flags[slot - 1] = on ? 1 : 0;
  std::string out;
  for (int f : flags) out += strfmt("%d,", f);
  if (write_file_atomic(rule_state_path(), out, 0644) != 0) return -1;
  return before;
}

namespace {
// Place of slot N's jump that keeps lan2wan in slot order: after every jump of a lower slot
// that is in the chain now (unscheduled slots have jumps without a mark in the state file).
int jump_position(int slot, int fallback) {
  int status = -1;
  std::string listing = eval_output({"iptables", "-S", "lan2wan"}, &status);
  if (status != 0) return fallback + 1;
  int pos = 1;
  for (const auto& l : split_words(listing, "\n")) {
    int k;
    char tail;
    if (std::sscanf(l.c_str(), "-A lan2wan -j grp_%d%c", &k, &tail) == 1 && k < slot) pos++;
  }
  return pos;
}
}  // namespace

void switch_rule(bool on, int slot) {
  if (slot < 1 || slot > kRestrictionSlots) return;
  firewall_lock lock;
  int before = update_rule_state(on, slot);
  if (before < 0) return;
  std::string chain = strfmt("grp_%d", slot);
  eval_va_silence("iptables", "-D", "lan2wan", "-j", chain);
  if (on) eval_va("iptables", "-I", "lan2wan", std::to_string(jump_position(slot, before)), "-j", chain);
}

int filter_main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: filter [add|del] number\n");
    return -1;
  }
  int n = atoi(argv[2]);
  if (n <= 0) return 0;
  if (n > kRestrictionSlots) {
    tv_loginfo("filter", "ignored slot %d (slots are 1 to %d)", n, kRestrictionSlots);
    return 0;
  }
  std::string_view verb = argv[1];
  if (verb == "add") switch_rule(true, n);
  else if (verb == "del") switch_rule(false, n);
  return 0;
}

int filtersync_main(int argc, char** argv) {
  std::string probe;
  if (!read_file(rule_state_path(), probe)) return 0;
  restriction_clock();
  int state[kRestrictionSlots + 1];
  bool due = false;
  for (int n = 1; n <= kRestrictionSlots; n++) {
    state[n] = tod_state(n);
    bool enabled = nvram_nmatch("1", "tod%d_enabled", n);
    if ((state[n] == 0 && enabled) || (state[n] == 2 && !enabled)) due = true;
  }
  const bool engine = due && nvram_invmatch("sfe", "0");
  if (engine) stop_sfe();
  for (int n = 1; n <= kRestrictionSlots; n++) {
    bool enabled = nvram_nmatch("1", "tod%d_enabled", n);
    if (state[n] == 0 && enabled) {
      nvram_nunset("tod%d_enabled", n);
      switch_rule(false, n);
    } else if (state[n] == 2 && !enabled) {
      nvram_nset("1", "tod%d_enabled", n);
      switch_rule(true, n);
    }
  }
  if (engine) start_sfe();
  return 0;
}
