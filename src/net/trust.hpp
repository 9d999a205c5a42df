#pragma once

// Where the certificates that TLS clients trust come from on each platform.

#include <asio/ssl/context.hpp>
#include <system_error>

#include "net/asio.hpp"

namespace net {

/// Makes `ctx` trust the system's certificate authorities. SSL_CERT_FILE and SSL_CERT_DIR, when
/// set, name them instead (and only they count). Without them: OpenSSL's default locations on
/// Linux; the system stores ROOT and CA on Windows (OpenSSL has no default store there), read
/// once per process and shared by every context. Errors come from OpenSSL and leave `ctx`
/// trusting nothing.
void useSystemTrust(asio::ssl::context& ctx, std::error_code& ec);

}  // namespace net
