#pragma once

// A blocking TCP client for tests that need the exact bytes a server sends. Every receive has a
// time limit, so a server that hangs fails the test instead of stalling it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

/// One HTTP response as a test client reads it, split by hand (no project code involved).
struct RawReply {
  bool complete = false;   ///< head and body were read to their end
  std::string statusLine;  ///< without CR LF
  std::vector<std::pair<std::string, std::string>> fields;  ///< in wire order
  std::string body;  ///< de-chunked when the reply was chunked
  std::string raw;   ///< every byte of the reply as received

  /// The first value of `name` (exact spelling), or "" when absent.
  std::string field(std::string_view name) const {
    for (const auto& f : fields)
      if (f.first == name) return f.second;
    return "";
  }
  /// True when a field named `name` is present.
  bool has(std::string_view name) const {
    for (const auto& f : fields)
      if (f.first == name) return true;
    return false;
  }
  /// The field names in wire order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
};

/// A connected client socket on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(unsigned short port, int timeoutSeconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno == EINTR) {
      // Interrupted (see more()), the connection goes on being made: its outcome is awaited.
      pollfd p{fd_, POLLOUT, 0};
      int err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, timeoutSeconds * 1000) == 1) {
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      rc = err == 0 ? 0 : -1;
    }
    connected_ = rc == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  /// Sends all of `data`; false when the connection refused it.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// Ends the sending direction.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  /// Receives until `n` bytes arrived, the stream ended or the time limit passed.
  std::string recvExactly(std::size_t n) {
    while (buffered_.size() < n && more()) {
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, out.size());
    return out;
  }
  /// Receives until the stream ends; `ended` tells whether it ended (rather than failed or timed
  /// out).
  std::string recvToEnd(bool* ended = nullptr) {
    while (more()) {
    }
    if (ended) *ended = eof_;
    return std::exchange(buffered_, {});
  }
  /// True when the stream ended with nothing (more) unread.
  bool atEnd() {
    if (!buffered_.empty()) return false;
    more();
    return buffered_.empty() && eof_;
  }

  /// Reads one response; `headRequest` for the answer to HEAD (no body whatever the fields say).
  RawReply readReply(bool headRequest = false) {
    RawReply r;
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return r;
    }
    std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    r.raw = head;
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    std::size_t pos = lineEnd + 2;
    while (pos < head.size() - 2) {
      std::size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(": ");
      r.fields.emplace_back(line.substr(0, colon),
                            colon == std::string::npos ? "" : line.substr(colon + 2));
      pos = e + 2;
    }
    const int code = std::atoi(r.statusLine.c_str() + 9);
    if (headRequest || code == 304 || code == 204 || (code >= 100 && code < 200)) {
      r.complete = true;
      return r;
    }
    if (r.field("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t le;
        while ((le = buffered_.find("\r\n")) == std::string::npos) {
          if (!more()) return r;
        }
        std::size_t size = std::strtoul(buffered_.c_str(), nullptr, 16);
        while (buffered_.size() < le + 2 + size + 2) {
          if (!more()) return r;
        }
        r.raw += buffered_.substr(0, le + 2 + size + 2);
        r.body += buffered_.substr(le + 2, size);
        buffered_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (r.has("Content-Length")) {
      std::size_t n = std::strtoul(r.field("Content-Length").c_str(), nullptr, 10);
      while (buffered_.size() < n) {
        if (!more()) return r;
      }
      r.body = buffered_.substr(0, n);
      buffered_.erase(0, n);
      r.raw += r.body;
    } else {
      bool ended = false;
      r.body = recvToEnd(&ended);
      r.raw += r.body;
      if (!ended) return r;
    }
    r.complete = true;
    return r;
  }

 private:
  // Receives once more; false at the end of the stream, on an error or after the time limit.
  bool more() {
    if (eof_) return false;
    char buf[65536];
    ssize_t n;
    // Interrupted calls are tried again: a thread that has used an io_uring ring (the test's own,
    // destroying an event loop) is notified of the ring's later work as of a signal, and a socket
    // with a time limit reports that as EINTR.
    do {
      n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffered_;
};

}  // namespace testsupport
