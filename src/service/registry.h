// The service registry and calls between services inside one process.
#pragma once
#include <cstddef>

using op_fn = void (*)();
using text_fn = const char* (*)();
using main_fn = int (*)(int, char**);

struct service_entry {
  const char* name;
  op_fn start;
  text_fn deps;
  text_fn proc;
  op_fn stop;
  main_fn main;
  op_fn restart;
};

constexpr size_t SERVICE_COUNT = 178;
extern const service_entry services[SERVICE_COUNT];

const service_entry* find_service(const char* name);

// Calls another service's operation directly (no dependency check). A missing operation
// is skipped with a debug line; the result tells whether it ran.
bool run_start(const char* name);
bool run_stop(const char* name);
bool run_restart(const char* name);  // native, else stop + start
int run_main(const char* name, int argc, char** argv, bool* found = nullptr);

// The firmware commands, run as outside processes (through the dispatcher).
void startservice(const char* name, bool force = false);
void stopservice(const char* name, bool force = false);
void startservice_f(const char* name);
void startservices();
void stopservices();

// Force flag of this call ("-f" as word 3).
extern bool service_force;
