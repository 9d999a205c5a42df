#include "net/limits.hpp"

namespace net {

// Windows sets no descriptor limit of this kind: sockets are bounded by memory and, for
// connections out of one address, by the dynamic port range, 16384 ports by default
// (49152-65535). That range is the limit a proxy meets first, so it stands in for the descriptor
// limit; the idle bound derived from it (half) leaves the other half for connections in use.
std::uint64_t openFileLimit() { return 16384; }

}  // namespace net
