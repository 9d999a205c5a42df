/*
 * Gives the hosts file location on Linux, a fixed path.
 */
#include "resolver/hosts.hpp"

namespace resolver {

std::string systemHostsPath() { return "/etc/hosts"; }

}  // namespace resolver
