#pragma once

// The hosts file: the names this machine knows without asking anyone.

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/system.hpp"

namespace resolver {

/// Where this system keeps its hosts file: /etc/hosts on Linux,
/// %SystemRoot%\System32\drivers\etc\hosts on Windows.
std::string systemHostsPath();

/// Lower-cased name (without a final ".") -> its addresses as written, in file order.
using HostsTable = std::unordered_map<std::string, std::vector<std::string>>;

/// Reads hosts-file text: per line, an address and one or more names separated by blanks or tabs;
/// "#" starts a comment; lines whose first field is not a numeric IPv4 or IPv6 address are
/// skipped. Names compare without regard to case. Never fails.
HostsTable parseHosts(std::string_view text);

/// The first IPv4 address that `table` lists for `name` (any case, a final "." ignored).
std::optional<std::string> hostsAddressV4(const HostsTable& table, std::string_view name);

/// A hosts file read when first asked and read again whenever its modification time or size has
/// changed since: each question costs one stat(2), and a read of the small file only after an
/// edit. A file that cannot be read counts as empty. Safe to use from any thread.
class HostsFile {
 public:
  explicit HostsFile(std::string path) : path_(std::move(path)) {}

  /// The first IPv4 address the file lists for `name`, if any.
  std::optional<std::string> addressV4(std::string_view name);

 private:
  std::string path_;
  std::mutex mu_;
  bool read_ = false;
  util::FileStamp stamp_;
  HostsTable table_;
};

}  // namespace resolver
