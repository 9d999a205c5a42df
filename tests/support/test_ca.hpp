#pragma once

#include <string>
#include <vector>

namespace testsupport {

/// A temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// Writes `content` to `name` inside the directory (parent directories are made).
  void write(const std::string& name, const std::string& content) const;
  /// The content of `name` inside the directory, "" when it does not exist.
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

/// A certificate authority made with the openssl command at test time, in a temporary directory;
/// point SSL_CERT_FILE at caFile() to make the proxy trust it. Throws std::runtime_error with
/// openssl's output when a command fails.
class TestCa {
 public:
  TestCa();

  /// A server certificate and its key, as PEM files.
  struct Issued {
    std::string certFile;
    std::string keyFile;
  };

  /// The CA's certificate (PEM).
  std::string caFile() const { return dir_.path() + "/ca.pem"; }
  /// Issues a server certificate signed by this CA for `altNames` ("DNS:localhost",
  /// "IP:127.0.0.1", ...); `name` names its files.
  Issued issue(const std::string& name, const std::vector<std::string>& altNames) const;
  /// A self-signed server certificate for `altNames` that this CA did not sign.
  Issued selfSigned(const std::string& name, const std::vector<std::string>& altNames) const;

  /// How `issueWith` makes a server certificate.
  struct Spec {
    std::vector<std::string> altNames;
    std::string newKey;  ///< openssl req options for the key; empty: an EC P-256 key
    std::string digest = "sha256";
    int startDays = -1;  ///< first day of validity, counted from now
    int endDays = 2;     ///< last day of validity, counted from now
  };
  /// Issues a server certificate signed by this CA as `spec` says (key, digest, validity).
  Issued issueWith(const std::string& name, const Spec& spec) const;

 private:
  TempDir dir_;
};

/// Runs a shell command, throwing std::runtime_error with its output when it fails.
void runOrThrow(const std::string& command);

}  // namespace testsupport
