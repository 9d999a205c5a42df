// What both platforms' socket calls share: getaddrinfo's failures as Asio's resolver codes.

#include "net/sockets.hpp"

// The system's getaddrinfo codes, as Asio includes them on each platform.
#include <asio/detail/socket_types.hpp>

namespace net {

std::error_code addrinfoError(int rc) {
  if (auto system = addrinfoSystemError(rc)) return *system;
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:  // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY, a system failure with no error known
      return asio::error::host_not_found;
  }
}

}  // namespace net
