/*
 * Gives tests a network of their own, and their own hosts and resolver files, by moving the
 * calling thread into new namespaces. Threads and child processes it starts later inherit these;
 * threads already running do not. Failures travel as text, with an empty string for success, and
 * SetUp() keeps the first one in problem_ and skips the later setup steps.
 */
#include "support/private_net.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace testsupport {
namespace {

// Writes `text` into `dir`/`name` and mounts it over /etc/`name`; the explanation on failure.
std::string overrideEtcFile(const std::string& dir, const char* name, const std::string& text) {
  const std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is mounted.
  std::ofstream(path) << text;
  const std::string target = std::string("/etc/") + name;
  if (::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind mount over " + target + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace

std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  if (sh("ip link set lo up") != 0) return "ip link set lo up failed";
  return "";
}

int sh(const std::string& command) {
  int st = std::system(command.c_str());
  return st == -1 ? -1 : WEXITSTATUS(st);
}

void PrivateWorld::SetUp() {
  std::string problem = enterPrivateNetwork();
  if (problem.empty() && ::unshare(CLONE_NEWNS) != 0) {
    problem = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  // Mounts may still propagate to the namespace this one was copied from, so this must precede the
  // bind mounts, or they could cover the machine's real files in /etc.
  if (problem.empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    problem = std::string("private mounts: ") + std::strerror(errno);
  }
  char dir[] = "/tmp/tamsel-private-world-XXXXXX";
  if (problem.empty() && ::mkdtemp(dir) == nullptr) problem = "mkdtemp failed";
  if (problem.empty()) problem = overrideEtcFile(dir, "hosts", hosts_);
  if (problem.empty()) problem = overrideEtcFile(dir, "resolv.conf", "nameserver 127.0.0.1\n");
  // The mounts keep the files alive; the directory itself is not needed any more.
  for (const char* name : {"/hosts", "/resolv.conf"}) ::unlink((std::string(dir) + name).c_str());
  ::rmdir(dir);
  problem_ = problem;
}

const PrivateWorld& addPrivateWorld(std::string hosts) {
  auto* world = new PrivateWorld(std::move(hosts));
  ::testing::AddGlobalTestEnvironment(world);  // owned by GoogleTest from here on
  return *world;
}

}  // namespace testsupport
