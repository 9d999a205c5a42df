/*
 * Answers IPv4 lookups from a hosts file kept in memory as a table. Each call compares the file's
 * current stamp with the stored one, reparses the text if they differ, and then searches the table
 * under the same lock. Parsing and searching must normalise names alike, or stored names would not
 * be found.
 */
#include "resolver/hosts.hpp"

#include <fstream>
#include <sstream>

#include "net/asio.hpp"
#include "util/system.hpp"

namespace resolver {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The blank-separated fields of one line, up to a comment.
std::vector<std::string_view> fields(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

HostsTable parseHosts(std::string_view text) {
  HostsTable table;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto f = fields(text.substr(start, end - start));
    // On a last line without a newline this passes the text's size, which ends the loop.
    start = end + 1;
    if (f.size() < 2) continue;
    asio::error_code ec;
    asio::ip::make_address(std::string(f[0]), ec);
    if (ec) continue;
    for (std::size_t i = 1; i < f.size(); ++i) {
      std::string name = lowered(f[i]);
      // "DB.Lan." is stored as "db.lan"; a lone "." stays, so no key becomes empty.
      if (name.size() > 1 && name.back() == '.') name.pop_back();
      table[name].emplace_back(f[0]);
    }
  }
  return table;
}

std::optional<std::string> hostsAddressV4(const HostsTable& table, std::string_view name) {
  std::string key = lowered(name);
  if (key.size() > 1 && key.back() == '.') key.pop_back();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  for (const std::string& addr : it->second) {
    asio::error_code ec;
    asio::ip::make_address_v4(addr, ec);
    if (!ec) return addr;
  }
  return std::nullopt;
}

std::optional<std::string> HostsFile::addressV4(std::string_view name) {
  // Taken before the read, so that an edit landing in between differs from the stored stamp and is
  // picked up by the next call.
  const std::optional<util::FileStamp> stamp = util::fileStamp(path_);
  std::lock_guard lock(mu_);
  const bool changed = !read_ || !stamp || *stamp != stamp_;
  if (changed) {
    // A hosts file is a few lines; reading it whole under the lock is a short pause, and happens
    // only after the file was edited.
    std::ifstream in(path_);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    table_ = parseHosts(text.str());
    // Without a stamp this stays false, so the next call tries the file again.
    read_ = stamp.has_value();
    stamp_ = stamp.value_or(util::FileStamp{});
  }
  return hostsAddressV4(table_, name);
}

}  // namespace resolver
