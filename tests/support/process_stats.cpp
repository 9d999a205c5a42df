/*
 * Measures what a process holds by reading its entries under /proc, so that a test can tell when
 * the proxy is back at rest. Descriptors are sorted by the text of their links, and the inode in a
 * socket's link is the key that finds its row in the kernel's TCP tables. settle repeats both
 * readings until they meet its bounds or time runs out. Nothing is kept between calls.
 */
#include "support/process_stats.hpp"

#include "support/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <string_view>

namespace testsupport {

Descriptors descriptorsOf(pid_t pid) {
  Descriptors d;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return d;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    // Only the first characters of a link decide its kind, so cutting a long path at 63 bytes does
    // no harm. A link that cannot be read, as when the descriptor was closed meanwhile, gives an
    // empty view and counts as other.
    char target[64] = {};
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    const std::string_view what(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (what.rfind("pipe:[", 0) == 0) {
      ++d.pipes;
    } else if (what.rfind("socket:[", 0) == 0) {
      ++d.sockets;
      // For "socket:[4711]" the text from position 8 is "4711]", and the conversion stops at the
      // bracket.
      d.socketInodes.insert(std::stoul(std::string(what.substr(8))));
    } else {
      ++d.other;
    }
  }
  ::closedir(fds);
  return d;
}

std::vector<std::pair<std::string, std::string>> tcpStates(const std::set<unsigned long>& inodes) {
  std::vector<std::pair<std::string, std::string>> out;
  // These tables show the network namespace of the calling process, so sockets held in another
  // namespace are not found.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (inodes.count(inode) != 0) out.emplace_back(state, local + "->" + remote);
    }
  }
  return out;
}

std::size_t closeWaitCount(const std::set<unsigned long>& inodes) {
  std::size_t n = 0;
  for (const auto& s : tcpStates(inodes)) n += s.first == "08" ? 1 : 0;
  return n;
}

std::string settle(Process& proxy, const Descriptors& rest, std::size_t sparePipeEnds,
                   std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // The awaited byte is not expected in a log; the call serves to drain standard error for about
    // a millisecond.
    proxy.waitFor("\x01", std::chrono::milliseconds(1));
    const Descriptors d = descriptorsOf(proxy.pid());
    const auto states = tcpStates(d.socketInodes);
    std::size_t waiting = 0;
    for (const auto& s : states) waiting += s.first == "08" ? 1 : 0;
    const std::size_t held = d.sockets + d.other;
    // Sockets and others are compared as one sum: with 3 and 5 at rest, 2 and 6 also pass. Pipe
    // ends have their own bound, so 4 at rest with 2 spare allows 6.
    if (held <= rest.sockets + rest.other && d.pipes <= rest.pipes + sparePipeEnds &&
        waiting == 0) {
      return "";
    }
    // The time is checked after a measurement, so even a zero limit measures once.
    if (std::chrono::steady_clock::now() > deadline) {
      std::string text = std::to_string(held) + " descriptors besides pipes (" +
                         std::to_string(rest.sockets + rest.other) + " at rest), " +
                         std::to_string(d.pipes) + " pipe ends (" + std::to_string(rest.pipes) +
                         " at rest), " + std::to_string(waiting) +
                         " sockets in CLOSE-WAIT; TCP sockets:";
      for (const auto& s : states) text += "\n  state " + s.first + " " + s.second;
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number's leading blanks are skipped and the conversion stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long residentBytes(pid_t pid) {
  const long kib = residentKib(pid);
  return kib < 0 ? -1 : kib * 1024;
}

}  // namespace testsupport
