// The WAN's entry points of dual access and pppoecd (kept apart from their weak declarations).
#include "wan/ppplinks.h"

void start_pppoe_dual_link(int redial) { dual_link_start(redial); }
void start_pppoecd(int index) { pppoecd_start(index); }
