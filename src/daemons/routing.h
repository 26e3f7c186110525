// Generators behind the routing daemons, the mesh daemon and the web server.
#pragma once
#include <string>
#include <vector>

namespace tvrouting {
// Declares the builders that return configuration text for the routing daemons, the mesh daemon
// and the web server, along with calls that take a root folder. The argument list of
// zebra_write_all covers what the ospfd, ospf6d, bgpd and ripd builders need between them.
std::string zebra_manager_text();
std::string ospfd_text(const std::vector<std::string>& list_a, const std::vector<std::string>& list_b,
                       const std::string& wan_face);
std::string ospf6d_text(const std::string& wan_face, int devices);
// Hands its text back through o and reports a bool, as lighttpd_text does.
bool bgpd_text(const std::string& wan_face, const std::string& wan_ip, std::string& o);
std::string ripd_text(const std::string& wan_face);
std::vector<std::string> zebra_write_all(const std::string& root, const std::vector<std::string>& list_a,
                                         const std::vector<std::string>& list_b, const std::string& wan_face,
                                         const std::string& wan_ip, int devices);
std::string zebra_command_text(const std::vector<std::string>& argv);
int quagga_store(const std::string& root);
std::string olsrd_lan_net(const std::string& lan_ip);
std::string olsrd_text();
bool lighttpd_text(std::string& o);
}  // namespace tvrouting
