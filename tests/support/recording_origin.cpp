/*
 * Serves HTTP from one background thread that polls a wake descriptor, the listening socket and
 * the open connections. Received bytes are kept raw and also added to the connection's pending
 * text, from which readStrict takes one request at a time. A request goes to the answerer, is
 * recorded, and is then answered, all on that thread. The records are shared with the test's
 * threads under mu_, and changed_ wakes a test that waits for requests. The destructor signals the
 * wake descriptor and joins the thread before it closes the descriptors the thread polls.
 */
#include "support/recording_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// A head longer than this is a fault rather than a wait.
constexpr std::size_t kMaxHead = 256 * 1024;

bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL of its string, so a zero byte needs its own test to be
  // refused.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTchar(c)) return false;
  return true;
}

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  // Eighteen digits always fit in 64 bits, so the caller's std::stoull cannot overflow on a value
  // accepted here.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads a strictly formed chunked body at the front of `buf`: sizes in hexadecimal digits only,
// no extensions, no trailers. 1 with the data and the bytes taken, 0 for more, -1 with the fault.
int readChunked(std::string_view buf, std::string& data, std::size_t& used, std::string& fault) {
  // Reading starts over on each call, because the caller comes back with a longer buffer after a
  // 0. For "5\r\nhello\r\n0\r\n\r\n" the data starts at 3, the next size line at 10, and used ends
  // as 15.
  std::size_t pos = 0;
  data.clear();
  for (;;) {
    const std::size_t eol = buf.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      // An accepted size line has at most 16 digits, so waiting for more bytes could not mend a
      // line this long.
      if (buf.size() - pos > 20) {
        fault = "chunk size line too long";
        return -1;
      }
      return 0;
    }
    const std::string_view line = buf.substr(pos, eol - pos);
    if (line.empty() || line.size() > 16) {
      fault = "chunk size line \"" + std::string(line) + "\"";
      return -1;
    }
    std::uint64_t size = 0;
    for (char c : line) {
      const int v =
          std::isxdigit(static_cast<unsigned char>(c))
              ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                             : (std::tolower(c) - 'a' + 10))
              : -1;
      if (v < 0) {
        fault = "chunk size line \"" + std::string(line) + "\"";
        return -1;
      }
      // Sixteen hexadecimal digits just fill 64 bits, so the shift loses nothing; "1a" gives 1 *
      // 16 + 10 = 26.
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    pos = eol + 2;
    if (size == 0) {
      if (buf.size() < pos + 2) return 0;
      if (buf.substr(pos, 2) != "\r\n") {
        fault = "trailer or junk after the last chunk";
        return -1;
      }
      used = pos + 2;
      return 1;
    }
    // The data and its closing CR LF are awaited together, so the check below has both bytes to
    // look at.
    if (buf.size() < pos + size + 2) return 0;
    data.append(buf.substr(pos, size));
    if (buf.substr(pos + size, 2) != "\r\n") {
      fault = "chunk data not followed by CR LF";
      return -1;
    }
    pos += size + 2;
  }
}

}  // namespace

std::string RecordingOrigin::Request::field(std::string_view name) const {
  for (const auto& f : fields)
    if (sameFold(f.first, name)) return f.second;
  return "";
}

std::size_t RecordingOrigin::Request::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields) n += sameFold(f.first, name);
  return n;
}

std::string RecordingOrigin::echoText(std::string_view method, std::string_view target,
                                      std::size_t size) {
  return std::string(method) + " " + std::string(target) + " " + std::to_string(size);
}

RecordingOrigin::Answer RecordingOrigin::echo(const Request& r) {
  const std::string text = echoText(r.method, r.target, r.body.size());
  Answer a;
  a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  // A HEAD answer keeps the Content-Length of the body it leaves out. For "POST /a" with 5 body
  // bytes the text is "POST /a 5" and the length 9.
  if (r.method != "HEAD") a.bytes += text;
  return a;
}

int RecordingOrigin::readStrict(std::string_view buf, Request& out, std::size_t& used,
                                std::string& fault) {
  // Every CR must start a CR LF, and every LF end one, within the head.
  const std::size_t end = buf.find("\r\n\r\n");
  // Until the empty line arrives the whole buffer counts as head, so a bad line end is found at
  // once. Afterwards the scan stops at the head's end, since a body may hold any byte.
  const std::size_t headLen = end == std::string_view::npos ? buf.size() : end + 4;
  for (std::size_t i = 0; i < headLen; ++i) {
    if (buf[i] == '\n' && (i == 0 || buf[i - 1] != '\r')) {
      fault = "bare LF in the head";
      return -1;
    }
    // A CR that is the last byte so far passes, as its LF may still be on the way.
    if (buf[i] == '\r' && i + 1 < headLen && buf[i + 1] != '\n') {
      fault = "bare CR in the head";
      return -1;
    }
  }
  if (end == std::string_view::npos) {
    if (buf.size() > kMaxHead) {
      fault = "head too long";
      return -1;
    }
    return 0;
  }
  out = Request{};
  // The last field line keeps its CR LF while the empty line is dropped, so every find below
  // succeeds and the loop ends on an empty head.
  std::string_view head = buf.substr(0, end + 2);
  std::size_t eol = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  // Everything behind the second space must be the version, so a third space in the line fails
  // here too.
  if (sp2 == std::string_view::npos || requestLine.substr(sp2 + 1) != "HTTP/1.1") {
    fault = "request line \"" + std::string(requestLine) + "\"";
    return -1;
  }
  out.method = std::string(requestLine.substr(0, sp1));
  out.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  bool targetOk = !out.target.empty();
  for (unsigned char c : out.target) targetOk = targetOk && c > 0x20 && c < 0x7f;
  if (!isToken(out.method) || !targetOk) {
    fault = "request line \"" + std::string(requestLine) + "\"";
    return -1;
  }
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    // The name must be a token right up to the colon, which also refuses a folded line (it starts
    // with a blank) and a blank before the colon.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      fault = "field line \"" + std::string(line) + "\"";
      return -1;
    }
    const std::string_view value = trimOws(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        fault = "control byte in field line \"" + std::string(line) + "\"";
        return -1;
      }
    }
    out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t pos = end + 4;
  const std::size_t lengths = out.count("Content-Length");
  const std::size_t codings = out.count("Transfer-Encoding");
  // Two Content-Length fields are a fault even when their values agree.
  if (lengths + codings > 1) {
    fault = "framed more than once";
    return -1;
  }
  if (lengths == 1) {
    const std::string v = out.field("Content-Length");
    if (!allDigits(v)) {
      fault = "Content-Length \"" + v + "\"";
      return -1;
    }
    const std::size_t n = std::stoull(v);
    // Nothing is consumed on a 0, so the head is parsed again from the start when more of the body
    // has come.
    if (buf.size() < pos + n) return 0;
    out.body = std::string(buf.substr(pos, n));
    used = pos + n;
    return 1;
  }
  if (codings == 1) {
    if (out.field("Transfer-Encoding") != "chunked") {
      fault = "Transfer-Encoding \"" + out.field("Transfer-Encoding") + "\"";
      return -1;
    }
    std::size_t bodyLen = 0;
    // readChunked sees only the bytes behind the head, so its count is relative to pos and is
    // added to it below.
    const int r = readChunked(buf.substr(pos), out.body, bodyLen, fault);
    if (r <= 0) return r;
    used = pos + bodyLen;
    return 1;
  }
  // Without a framing field the request has no body, and bytes behind the head belong to the next
  // request.
  used = pos;
  return 1;
}

// One accepted connection, owned by the thread in run(). index is its place in raw_, pending holds
// the bytes not yet taken as a request, and an fd of -1 marks it for removal.
struct RecordingOrigin::Conn {
  int fd = -1;
  int index = 0;
  std::string pending;
};

RecordingOrigin::RecordingOrigin(Answerer answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still zero, so the kernel picks a free one at bind, and getsockname then
  // reads it back into sa.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("recording origin: cannot listen");
  }
  port_ = ntohs(sa.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread starts last because run() uses both descriptors as soon as it begins.
  thread_ = std::thread([this] { run(); });
}

RecordingOrigin::~RecordingOrigin() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(listenFd_);
}

std::string RecordingOrigin::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RecordingOrigin::Request> RecordingOrigin::requestsSince(std::size_t from) const {
  std::lock_guard lock(mu_);
  if (from >= requests_.size()) return {};
  return {requests_.begin() + static_cast<std::ptrdiff_t>(from), requests_.end()};
}

std::size_t RecordingOrigin::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t RecordingOrigin::faultCount() const {
  std::lock_guard lock(mu_);
  return faults_.size();
}

std::vector<std::string> RecordingOrigin::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::vector<std::string> RecordingOrigin::cutOff() const {
  std::lock_guard lock(mu_);
  return cutOff_;
}

std::string RecordingOrigin::received() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& r : raw_) all += r;
  return all;
}

std::size_t RecordingOrigin::connections() const {
  std::lock_guard lock(mu_);
  return raw_.size();
}

bool RecordingOrigin::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before any waiting, so a count already reached returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void RecordingOrigin::run() {
  std::vector<std::unique_ptr<Conn>> conns;
  for (;;) {
    // The list is rebuilt each round: the wake descriptor at 0, the listener at 1, and connection
    // k at k + 2.
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        // The index and the new raw_ entry are made under one lock, so they agree and a test never
        // sees one half done.
        std::lock_guard lock(mu_);
        c->index = static_cast<int>(raw_.size());
        raw_.emplace_back();
        conns.push_back(std::move(c));
      }
    }
    // A connection accepted in this round has no entry in fds and is first polled in the next one.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = *conns[i - 2];
      char buf[65536];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      bool closeIt = n <= 0;
      if (n > 0) {
        c.pending.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mu_);
        raw_[static_cast<std::size_t>(c.index)].append(buf, static_cast<std::size_t>(n));
      }
      // One receive may bring several requests, so reading goes on until the rest is incomplete, a
      // fault appears or an answer closes the connection.
      while (!closeIt && !c.pending.empty()) {
        Request req;
        std::size_t used = 0;
        std::string fault;
        const int r = readStrict(c.pending, req, used, fault);
        if (r == 0) break;
        if (r < 0) {
          std::lock_guard lock(mu_);
          faults_.push_back(fault + " in " + c.pending);
          changed_.notify_all();
          closeIt = true;
          break;
        }
        c.pending.erase(0, used);
        req.conn = c.index;
        // The answerer runs without mu_ held, so it may call the origin's own accessors, which
        // lock it. While it runs, no other connection is served.
        const Answer a = answer_(req);
        {
          // The request is recorded before its answer is sent, so a client that has the answer
          // will find the request in the records.
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(req));
          changed_.notify_all();
        }
        std::string_view out = a.bytes;
        // send may take only part of the bytes, so the rest is offered again until none is left or
        // it fails.
        while (!out.empty()) {
          const ssize_t m = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (m <= 0) break;
          out.remove_prefix(static_cast<std::size_t>(m));
        }
        closeIt = a.close;
      }
      if (closeIt) {
        // Only an end or failure of the stream counts as a cut-off; after a fault or a closing
        // answer, leftover bytes are not recorded here.
        if (n <= 0 && !c.pending.empty()) {
          std::lock_guard lock(mu_);
          cutOff_.push_back(c.pending);
        }
        ::close(c.fd);
        c.fd = -1;
      }
    }
    // Closed connections are removed only after the loop, because removing one earlier would shift
    // the positions that match fds to conns.
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
  }
  for (const auto& c : conns) ::close(c->fd);
}

}  // namespace testsupport
