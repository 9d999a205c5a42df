#pragma once

#include <cstdint>

namespace net {

/// The number of descriptors this process may have open at once as the system enforces it now
/// (the soft limit; getrlimit(RLIMIT_NOFILE) on Linux); UINT64_MAX when the system sets none, 0
/// when it cannot tell. Windows has no such limit: there it is the size of the default dynamic
/// port range (16384), which outgoing connections from one address run out of first.
std::uint64_t openFileLimit();

}  // namespace net
