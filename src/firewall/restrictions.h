// Access restrictions: the 20 slots of lan2wan/grp_N/advgrp_N, their schedules, the rule-state
// file and the scheduled switches of single slots (filter add|del N, filtersync).
#pragma once
#include <string>
#include <string_view>

#include "firewall/firewall.h"

constexpr int kRestrictionSlots = 20;

// Files written at each firewall start. Empty (the default): ".rule" and "crontab" in the
// folder of the firewall lock, i.e. "/tmp/.rule" and "/tmp/crontab".
extern std::string fw_rule_path;
extern std::string fw_crontab_path;
std::string rule_state_path();
std::string crontab_path();

// ---- schedule ---------------------------------------------------------------------------------
// Time of day as HHMM and weekday 0..6, taken once per process (tests set it).
struct tod_clock {
  int hhmm = 0;
  int wday = 0;
};
const tod_clock& restriction_clock();
void restriction_set_clock(int hhmm, int wday);
void restriction_reset_clock();  // next use reads the local time again

// A parsed schedule ("%d:%d %d:%d %s").
struct tod_schedule {
  enum kind_t { NONE, ALWAYS, WINDOW, INVALID } kind = NONE;
  int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
  std::string days;
};
tod_schedule parse_schedule(std::string_view text);
bool day_in_list(std::string_view days);  // today's weekday listed (numbers outside 0..6 ignored)
bool day_in_list(std::string_view days, int wday);
bool time_in_window(int h1, int m1, int h2, int m2);
bool time_in_window(int h1, int m1, int h2, int m2, int hhmm);
int tod_state(int slot);  // 0 inactive / no valid schedule, 1 always, 2 active now

// ---- ruleset ----------------------------------------------------------------------------------
// Restriction lines of one firewall start (the FORWARD family calls it after its final drop).
void restriction_rules(fw_run& r, const std::string& lan_prefix);
void ip_group_rules(fw_run& r, const std::string& lan_prefix, int slot, const std::vector<std::string>& ifs,
                    const std::string& target);
void service_group_rules(fw_run& r, int slot);
// The "$IF:" value of a rule: input interfaces, empty for none/"Any".
std::vector<std::string> rule_interfaces(std::string_view rule);

// ---- switching one slot -----------------------------------------------------------------------
// Rewrites the state file with slot N set to on; returns the number of slots before N marked 1
// there, or -1 when the file cannot be read or written.
int update_rule_state(bool on, int slot);
// Under the firewall lock: updates the state file and adds (in slot order) or removes the jump
// to grp_N in lan2wan. Nothing changes when the state file cannot be read or written.
void switch_rule(bool on, int slot);

int filter_main(int argc, char** argv);
int filtersync_main(int argc, char** argv);
