#pragma once

// An HTTP origin on 127.0.0.1 for tests that must know exactly what reached an origin. It keeps
// every byte of every connection and reads requests by the strictest reading of HTTP/1.1: CR LF
// line ends only, token methods and names, no folded lines, no control bytes in values, and
// exactly one way of framing a body (one Content-Length, or "Transfer-Encoding: chunked" alone,
// chunks without extensions or trailers). Bytes that such a reading does not accept are a fault:
// recorded, and the connection is closed. A request cut off by the end of its stream is recorded
// apart, as never received. Requests and responses are read and written by hand; no project code.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class RecordingOrigin {
 public:
  /// A request as the origin read it.
  struct Request {
    int conn = 0;  ///< connection number, from 0 in accept order
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;  ///< in wire order, values trimmed
    std::string body;                                         ///< de-chunked when chunked

    /// The first value of `name` (compared without case), or "" when absent.
    std::string field(std::string_view name) const;
    /// How many fields are named `name` (compared without case).
    std::size_t count(std::string_view name) const;
  };

  /// What the origin sends for a request, and whether it closes the connection after it.
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  using Answerer = std::function<Answer(const Request&)>;

  /// A 200 whose body names the request: method, target and the size of its body ("POST /a 5");
  /// no body for HEAD.
  static Answer echo(const Request& r);
  /// The body `echo` gives for a request.
  static std::string echoText(std::string_view method, std::string_view target, std::size_t size);

  explicit RecordingOrigin(Answerer answer = echo);
  ~RecordingOrigin();
  RecordingOrigin(const RecordingOrigin&) = delete;
  RecordingOrigin& operator=(const RecordingOrigin&) = delete;

  std::uint16_t port() const { return port_; }
  /// "127.0.0.1:port".
  std::string hostPort() const;

  /// Every request read so far, in the order they were read.
  std::vector<Request> requests() const { return requestsSince(0); }
  /// The requests read after the first `from`.
  std::vector<Request> requestsSince(std::size_t from) const;
  /// How many requests have been read so far.
  std::size_t requestCount() const;
  /// How many faults there were so far.
  std::size_t faultCount() const;
  /// Every fault so far: what was wrong, and the bytes of the connection up to it.
  std::vector<std::string> faults() const;
  /// Connections that ended inside a request (the bytes of that request, as far as they came).
  std::vector<std::string> cutOff() const;
  /// Every byte received, connection after connection in accept order.
  std::string received() const;
  /// Number of connections accepted so far.
  std::size_t connections() const;
  /// Waits until `n` requests have been read; false after `timeout`.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  /// The strict reading of one request at the front of `buf`: 1 with the request and the bytes it
  /// took, 0 while more bytes are needed, -1 with the fault's text.
  static int readStrict(std::string_view buf, Request& out, std::size_t& used, std::string& fault);

 private:
  struct Conn;
  void run();

  Answerer answer_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<std::string> faults_;
  std::vector<std::string> cutOff_;
  std::vector<std::string> raw_;  // per connection
  std::thread thread_;
};

}  // namespace testsupport
