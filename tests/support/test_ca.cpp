#include "support/test_ca.hpp"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// An elliptic-curve key is quick to make; the certificates live for two days.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamsel-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  const auto full = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(std::filesystem::path(path_) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void runOrThrow(const std::string& command) {
  std::string output;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed: " + command);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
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

TestCa::Issued TestCa::selfSigned(const std::string& name,
                                  const std::vector<std::string>& altNames) const {
  const std::string base = dir_.path() + "/" + name;
  runOrThrow("openssl req -x509 " + std::string(kNewKey) + " -keyout " + base + ".key -out " +
             base + ".pem -days 2 -subj '/CN=" + name +
             "' -addext subjectAltName=" + joined(altNames, ","));
  return {base + ".pem", base + ".key"};
}

}  // namespace testsupport
