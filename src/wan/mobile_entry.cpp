// The WAN's entry point of the mobile broadband link (kept apart from its weak declaration).
#include "wan/ppplinks.h"

void start_wan_3g(int redial) { wan_3g_start(redial); }
