#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "http/chunked.hpp"
#include "http/date.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "proxy/conn_response_writer.hpp"
#include "util/strings.hpp"

namespace proxy {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// A field value as it goes on the wire: CR and LF become blanks, surrounding white space goes.
void appendValue(std::string& out, std::string_view value) {
  value = util::trim(value);
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    out.append(value);
    return;
  }
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The current time as an HTTP date; formed once a second per thread.
std::string_view currentDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    text = http::httpDate(now);
    second = now;
  }
  return text;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  appendValue(out, value);
  out.append(kCrLf);
}

}  // namespace

ConnResponseWriter::ConnResponseWriter(ClientConn& conn, const http::Request& request,
                                       RequestBody* body)
    : conn_(conn), request_(request), body_(body) {}

http::Header& ConnResponseWriter::header() {
  // The head is made of the fields as they stood at writeHeader: from then on the handler works
  // on its own copy.
  if (statusWritten_ && !headFormed_ && !snapshot_) snapshot_ = header_;
  return header_;
}

void ConnResponseWriter::writeHeader(int status) {
  if (statusWritten_ || conn_.takenOver()) return;
  statusWritten_ = true;
  status_ = status;
  if (header_.has("Content-Length")) {
    std::uint64_t n = 0;
    if (util::parseDecimal(util::trim(header_.get("Content-Length")), n) &&
        n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      length_ = static_cast<std::int64_t>(n);
    } else {
      // A length that is no number frames nothing: leave it out and frame by the other rules.
      dropLength_ = true;
    }
  }
}

asio::awaitable<util::Result<std::size_t>> ConnResponseWriter::write(std::string_view data) {
  if (conn_.takenOver()) co_return util::Error{std::string(kHijacked)};
  if (conn_.writeError()) co_return *conn_.writeError();
  if (!statusWritten_) writeHeader(200);
  if (status_ == 304) co_return util::Error{std::string(kBodyNotAllowed)};
  if (length_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(length_)) {
    co_return util::Error{std::string(kWroteTooMuch)};
  }
  written_ += data.size();
  auto st = co_await bufferWrite(data);
  if (!st) co_return st.error();
  co_return data.size();
}

asio::awaitable<std::pair<net::tcp::socket*, std::uint64_t>> ConnResponseWriter::beginDirect() {
  using Sink = std::pair<net::tcp::socket*, std::uint64_t>;
  // Until the head is formed (with what the body buffer holds), body bytes go through write().
  if (conn_.takenOver() || conn_.writeError() || !headFormed_ || chunked_ ||
      request_.method == "HEAD" || status_ == 304) {
    co_return Sink{nullptr, 0};
  }
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
  if (length_ >= 0) {
    if (written_ >= static_cast<std::uint64_t>(length_)) co_return Sink{nullptr, 0};
    room = static_cast<std::uint64_t>(length_) - written_;
  }
  auto flushed = co_await flushBody();
  if (!flushed) co_return Sink{nullptr, 0};
  net::tcp::socket* socket = co_await conn_.beginDirect();
  co_return Sink{socket, room};
}

util::Status ConnResponseWriter::endDirect(std::size_t n, std::optional<asio::error_code> error) {
  written_ += n;
  return conn_.endDirect(error);
}

util::Result<TakenOver> ConnResponseWriter::takeOver() {
  if (conn_.takenOver()) return util::Error{std::string(kHijacked)};
  if (body_) body_->detach();
  return conn_.release();
}

asio::awaitable<void> ConnResponseWriter::finish() {
  if (conn_.takenOver()) co_return;
  finishing_ = true;
  if (!statusWritten_) writeHeader(200);
  auto st = co_await flushBody();
  if (st && !headFormed_) st = co_await formHead({});
  if (st && chunked_) st = co_await conn_.write(http::kLastChunk);
  if (st) st = co_await conn_.flush();
  const bool isHead = request_.method == "HEAD";
  // A body shorter than its declared length leaves the client waiting for bytes that never come.
  if (!isHead && status_ != 304 && length_ >= 0 &&
      written_ != static_cast<std::uint64_t>(length_)) {
    close_ = true;
  }
  if (!st) close_ = true;
}

asio::awaitable<util::Status> ConnResponseWriter::bufferWrite(std::string_view data) {
  while (data.size() > kBodyBufferSize - bodyLen_) {
    if (bodyLen_ == 0) {
      // A large write with nothing buffered goes on whole, without a copy.
      co_return co_await output(data);
    }
    const std::size_t room = kBodyBufferSize - bodyLen_;
    std::memcpy(bodyBuf_.data() + bodyLen_, data.data(), room);
    bodyLen_ += room;
    data.remove_prefix(room);
    auto st = co_await flushBody();
    if (!st) co_return st;
  }
  std::memcpy(bodyBuf_.data() + bodyLen_, data.data(), data.size());
  bodyLen_ += data.size();
  co_return util::okStatus();
}

asio::awaitable<util::Status> ConnResponseWriter::flushBody() {
  if (bodyLen_ == 0) co_return util::okStatus();
  auto st = co_await output(std::string_view(bodyBuf_.data(), bodyLen_));
  bodyLen_ = 0;
  co_return st;
}

asio::awaitable<util::Status> ConnResponseWriter::output(std::string_view data) {
  if (!headFormed_) {
    auto st = co_await formHead(data);
    if (!st) co_return st;
  }
  if (request_.method == "HEAD" || status_ == 304) co_return util::okStatus();
  if (!chunked_) co_return co_await conn_.write(data);
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  auto st = co_await conn_.write(std::string_view(size, static_cast<std::size_t>(n)));
  if (st) st = co_await conn_.write(data);
  if (st) st = co_await conn_.write(kCrLf);
  co_return st;
}

asio::awaitable<util::Status> ConnResponseWriter::formHead(std::string_view firstBytes) {
  headFormed_ = true;
  if (body_) body_->responseStarted();
  const http::Header& h = snapshot_ ? *snapshot_ : header_;
  const bool isHead = request_.method == "HEAD";
  const bool hasLengthField = h.has("Content-Length") && !dropLength_;

  // Everything the handler wrote is here: its size is the length.
  std::string lengthText;
  if (finishing_ && status_ != 304 && !hasLengthField && (!isHead || !firstBytes.empty())) {
    length_ = static_cast<std::int64_t>(firstBytes.size());
    lengthText = std::to_string(firstBytes.size());
  }
  const bool hasLength = length_ >= 0;

  std::string_view connection;  // the Connection value added after the fields
  const std::string_view requestConnection = request_.header.get("Connection");
  if (!request_.atLeast(1, 1)) {
    const bool keepAlive10 = request_.major == 1 && request_.minor == 0 &&
                             util::hasToken(requestConnection, "keep-alive") &&
                             (hasLength || isHead);
    if (!keepAlive10) {
      close_ = true;
    } else if (!h.has("Connection")) {
      connection = "keep-alive";
    }
  }
  if (request_.close || util::hasToken(requestConnection, "close")) close_ = true;
  if (h.get("Connection") == "close") close_ = true;

  // What the handler left of the request body must go before the next request can be read.
  if (!close_ && body_ && body_->hasContent() && !body_->ended()) {
    if (body_->waitingForContinue()) {
      // The client may still send the body or give up on it: the next bytes cannot be told apart
      // from a next request.
      close_ = true;
    } else {
      auto drained = co_await body_->drain(kMaxDrainBytes + 1);
      if (drained.bytes >= kMaxDrainBytes) {
        close_ = true;
        bodyLimitHit_ = true;
        dropConnection_ = true;
        connection = "close";
      } else if (drained.failed) {
        close_ = true;
      }
    }
  }

  std::string_view type;
  if (status_ == 304) {
    dropType_ = dropLength_ = dropEncoding_ = true;
  } else if (!h.has("Content-Type")) {
    type = http::sniffContentType(firstBytes.substr(0, http::kSniffLen));
  }

  std::string_view date;
  if (!h.has("Date")) date = currentDate();

  std::string_view encoding;
  if (isHead || status_ == 304 || status_ == 204 || hasLength) {
    dropEncoding_ = true;
  } else if (request_.atLeast(1, 1)) {
    chunked_ = true;
    encoding = "chunked";
    dropLength_ = dropEncoding_ = true;
  } else {
    // Without a length an old client learns the end of the body from the close.
    close_ = true;
    dropEncoding_ = true;
  }

  if (close_) {
    const std::string_view current = dropConnection_ ? std::string_view{} : h.get("Connection");
    if (!util::hasToken(current, "close")) {
      dropConnection_ = true;
      if (request_.atLeast(1, 1)) connection = "close";
    }
  }

  if (!request_.atLeast(1, 0)) co_return util::okStatus();  // no head at all before 1.0
  std::string& head = conn_.scratch();
  appendHead(head, h, date, lengthText, type, connection, encoding);
  co_return co_await conn_.write(head);
}

void ConnResponseWriter::appendHead(std::string& head, const http::Header& fields,
                                    std::string_view date, std::string_view length,
                                    std::string_view type, std::string_view connection,
                                    std::string_view encoding) {
  head.clear();
  head += request_.atLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status_);
  head += ' ';
  std::string_view reason = http::reasonPhrase(status_);
  if (reason.empty()) {
    head += "status code ";
    head += std::to_string(status_);
  } else {
    head.append(reason);
  }
  head.append(kCrLf);
  for (const http::Field* f : fields.sorted()) {
    if ((dropLength_ && f->name == "Content-Length") ||
        (dropEncoding_ && f->name == "Transfer-Encoding") ||
        (dropType_ && f->name == "Content-Type") || (dropConnection_ && f->name == "Connection")) {
      continue;
    }
    appendField(head, f->name, f->value);
  }
  if (!date.empty()) appendField(head, "Date", date);
  if (!length.empty()) appendField(head, "Content-Length", length);
  if (!type.empty()) appendField(head, "Content-Type", type);
  if (!connection.empty()) appendField(head, "Connection", connection);
  if (!encoding.empty()) appendField(head, "Transfer-Encoding", encoding);
  head.append(kCrLf);
}

}  // namespace proxy
