// One binary, many command names: the name it was called by picks the role.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/commands.h"
#include "lib/airbag/airbag.h"
#include "lib/nvram/nvram.h"
#include "service/dispatcher.h"

int main(int argc, char** argv) {
  // Daemons run their hooks with a bare environment (openvpn's scripts have no PATH): give
  // every call the firmware's search path, or no program would be found by name.
  if (const char* p = getenv("PATH"); !p || !*p) setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  const char* base = argc > 0 && argv[0] ? argv[0] : "service";
  if (const char* s = strrchr(base, '/')) base = s + 1;

  if (strcmp(base, "service") == 0) return service_main(argc, argv);
  airbag_init();
  if (strcmp(base, "nvram") == 0) return nvram_cli_main(argc, argv);
  if (strcmp(base, "startservice") == 0) return startservice_cmd(argc, argv);
  if (strcmp(base, "stopservice") == 0) return stopservice_cmd(argc, argv);
  if (strcmp(base, "startservice_f") == 0) return startservice_f_cmd(argc, argv);
  if (strcmp(base, "startservices") == 0) return startservices_cmd(argc, argv);
  if (strcmp(base, "stopservices") == 0) return stopservices_cmd(argc, argv);
  if (strcmp(base, "rc") == 0) return rc_main(argc, argv);

  bool found = false;
  int rc = run_command_name(base, argc, argv, &found);
  if (found) return rc;
  fprintf(stderr, "%s: unknown command name\n", base);
  return 255;
}
