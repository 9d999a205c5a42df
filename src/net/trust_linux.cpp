#include "net/trust.hpp"

namespace net {

void useSystemTrust(asio::ssl::context& ctx, std::error_code& ec) {
  // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR itself, else its configured locations.
  ctx.set_default_verify_paths(ec);
}

}  // namespace net
