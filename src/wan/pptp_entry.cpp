// The WAN's entry point of the PPTP options (kept apart from its weak declaration).
#include "wan/ppplinks.h"

void write_pptp_options(const std::string& server, const std::string& user) {
  pptp_write_options(server, user);
}
