// The firmware's command names: startservice & co. and the event dispatcher `rc`.
#pragma once
#include <cstddef>
int startservice_cmd(int argc, char** argv);
int stopservice_cmd(int argc, char** argv);
int startservice_f_cmd(int argc, char** argv);
int startservices_cmd(int argc, char** argv);
int stopservices_cmd(int argc, char** argv);
int rc_main(int argc, char** argv);
// Runs the main routine a command name selects ("ip-up" -> ipup, "dhcp6c-state" ->
// dhcp6c_state, any registry entry with a main routine). found=false when none.
int run_command_name(const char* name, int argc, char** argv, bool* found);
// The general service set that startservices/stopservices act on.
extern const char* const general_services[];
extern const size_t general_services_count;
