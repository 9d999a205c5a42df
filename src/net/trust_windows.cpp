#include "net/trust.hpp"

// windows.h (through wincrypt.h) defines names that clash with OpenSSL's; both are needed here.
#include <wincrypt.h>
#include <windows.h>
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

namespace net {
namespace {

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Adds every certificate of the system store `name` to `store`; one that OpenSSL cannot read is
// passed over.
void addSystemStore(X509_STORE* store, const wchar_t* name) {
  HCERTSTORE sys = ::CertOpenSystemStoreW(0, name);
  if (sys == nullptr) return;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(sys, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(sys, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = ::d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    // A certificate in both stores is refused the second time; that is no failure.
    ::X509_STORE_add_cert(store, x);
    ::X509_free(x);
  }
  ::CertCloseStore(sys, 0);
}

// The stores are read once: the root store holds hundreds of certificates, and a context is made
// for every tunnel through a TLS upstream. OpenSSL's stores are safe to share between contexts
// and threads once filled.
X509_STORE* systemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = ::X509_STORE_new();
    if (s == nullptr) return s;
    addSystemStore(s, L"ROOT");
    addSystemStore(s, L"CA");
    return s;
  }();
  return store;
}

}  // namespace

void useSystemTrust(asio::ssl::context& ctx, std::error_code& ec) {
  if (isSet("SSL_CERT_FILE") || isSet("SSL_CERT_DIR")) {
    ctx.set_default_verify_paths(ec);
    return;
  }
  X509_STORE* store = systemStore();
  if (store == nullptr) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return;
  }
  // The context takes its own reference to the shared store.
  ::SSL_CTX_set1_cert_store(ctx.native_handle(), store);
  ec.clear();
}

}  // namespace net
