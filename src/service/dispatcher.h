// The `service` command: dispatch one call to a registry operation.
#pragma once
int service_main(int argc, char** argv);
// The start decision (dependency check, process check, force flag) for one entry.
struct service_entry;
void dispatch_start(const service_entry& e, bool force);
void print_usage(const char* prog);
// Calls e.main like a program named after the service: the method word is removed.
int call_main(const service_entry& e, int argc, char** argv);
