#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "net/trust.hpp"

namespace {

int trustedCount(asio::ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (store == nullptr) return 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  return objects == nullptr ? 0 : sk_X509_OBJECT_num(objects);
}

// Without SSL_CERT_FILE and SSL_CERT_DIR the system stores are the only source of trust; the
// root store is never empty on a working system.
TEST(SystemTrust, LoadsTheSystemStoresOnceAndSharesThem) {
  if (std::getenv("SSL_CERT_FILE") != nullptr || std::getenv("SSL_CERT_DIR") != nullptr) {
    GTEST_SKIP() << "SSL_CERT_FILE or SSL_CERT_DIR is set: the stores are not used";
  }
  asio::ssl::context one(asio::ssl::context::tls_client);
  asio::ssl::context two(asio::ssl::context::tls_client);
  std::error_code ec;
  net::useSystemTrust(one, ec);
  ASSERT_FALSE(ec) << ec.message();
  net::useSystemTrust(two, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(trustedCount(one), 0);
  EXPECT_EQ(SSL_CTX_get_cert_store(one.native_handle()),
            SSL_CTX_get_cert_store(two.native_handle()));
}

}  // namespace
