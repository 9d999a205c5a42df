/*
 * Runs the openssl command to make a certificate authority in a temporary folder and to create
 * certificates there. The constructor writes ca.key and ca.pem, which issue and issueWith sign
 * with, while selfSigned needs neither. issue uses openssl x509 with a fixed life, and issueWith
 * uses openssl ca, which takes start and end dates and keeps a database. File names come from the
 * given name, so using a name again replaces its earlier files.
 */
#include "support/test_ca.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace testsupport {
namespace {

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator goes in only once there is text, so "DNS:a" and "DNS:b" with "," give
    // "DNS:a,DNS:b" and an empty list gives "".
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// An elliptic-curve key is quick to make; the certificates live for two days.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// The openssl ca settings: a database of issued certificates and the extensions of the request.
constexpr const char* kCaConfig =
    "[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nnew_certs_dir = issued\n"
    "serial = serial\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n";

// A time `days` from now as openssl ca takes it (YYYYMMDDHHMMSSZ, UTC).
std::string caDate(int days) {
  // Negative days give a time in the past, so -1 is 86400 seconds ago; this is how an expired
  // certificate can be asked for.
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

}  // namespace

void runOrThrow(const std::string& command) {
  std::string output;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed: " + command);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
  // This is the raw wait status, which is nonzero for a failing exit code and for a death by
  // signal alike.
  if (status != 0) throw std::runtime_error(command + " failed:\n" + output);
}

TestCa::TestCa() {
  const std::string d = dir_.path();
  runOrThrow("openssl req -x509 " + std::string(kNewKey) + " -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -days 2 -subj '/CN=Tamsel Test CA'" +
             " -addext basicConstraints=critical,CA:TRUE" +
             " -addext keyUsage=critical,keyCertSign,cRLSign");
}

TestCa::Issued TestCa::issue(const std::string& name,
                             const std::vector<std::string>& altNames) const {
  const std::string d = dir_.path();
  const std::string base = d + "/" + name;
  dir_.write(name + ".ext", "subjectAltName=" + joined(altNames, ",") +
                                "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                "extendedKeyUsage=serverAuth\n");
  runOrThrow("openssl req " + std::string(kNewKey) + " -keyout " + base + ".key -out " + base +
             ".csr -subj '/CN=" + name + "'");
  runOrThrow("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -out " + base + ".pem -extfile " + base + ".ext");
  return {base + ".pem", base + ".key"};
}

TestCa::Issued TestCa::issueWith(const std::string& name, const Spec& spec) const {
  const std::string d = dir_.path();
  const std::string base = d + "/" + name;
  // TempDir::read gives "" for a file that does not exist, so this setup runs on the first call
  // only. Later calls must keep the database and serial number that openssl ca has updated since.
  if (dir_.read("ca.cnf").empty()) {
    dir_.write("ca.cnf", kCaConfig);
    dir_.write("index.txt", "");
    dir_.write("serial", "1000\n");
    dir_.write("issued/.keep", "");
  }
  dir_.write(name + ".ext", "subjectAltName=" + joined(spec.altNames, ",") +
                                "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  runOrThrow("openssl req " + (spec.newKey.empty() ? std::string(kNewKey) : spec.newKey) +
             " -nodes -keyout " + base + ".key -out " + base + ".csr -subj '/CN=" + name + "'");
  // The settings name index.txt, serial and issued by relative paths, so the command has to run
  // inside the folder.
  runOrThrow(
      "cd " + d + " && openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key" +
      " -in " + base + ".csr -out " + base + ".pem -md " + spec.digest + " -startdate " +
      caDate(spec.startDays) + " -enddate " + caDate(spec.endDays) + " -extfile " + base + ".ext");
  return {base + ".pem", base + ".key"};
}

TestCa::Issued TestCa::selfSigned(const std::string& name,
                                  const std::vector<std::string>& altNames) const {
  const std::string base = dir_.path() + "/" + name;
  // With -x509 the request is signed by its own new key, so ca.pem does not vouch for the result.
  runOrThrow("openssl req -x509 " + std::string(kNewKey) + " -keyout " + base + ".key -out " +
             base + ".pem -days 2 -subj '/CN=" + name +
             "' -addext subjectAltName=" + joined(altNames, ","));
  return {base + ".pem", base + ".key"};
}

}  // namespace testsupport
