// The board queries of the platform layer, for every Part: the board identifier and LEDs
// (other areas may carry weak stand-ins of these; these are the board's own).
#include "sysinit/sysinit.h"

int getRouterBrand() { return tvboot::board_id(); }
void led_control(int led, int state) { tvboot::set_led(led, state); }
