#include "server/conn_response_writer.hpp"

#include <cstring>
#include <ctime>
#include <limits>

#include "http/chunked.hpp"
#include "http/date.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "util/strings.hpp"

namespace server {
namespace {

constexpr std::string_view kCrLf = "\r\n";
// Room for the fields the writer adds (Date, Content-Length, Content-Type, Connection,
// Transfer-Encoding) and the empty line.
constexpr std::size_t kAddedFieldsRoom = 256;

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
  http::appendFieldValue(out, value);
  out.append(kCrLf);
}

}  // namespace

ConnResponseWriter::ConnResponseWriter(ClientConn& conn, const http::Request& request,
                                       RequestBody* body)
    : conn_(conn), request_(request), body_(body) {}

http::Header& ConnResponseWriter::header() {
  // The head is made of the fields as they stood at writeHeader: from then on the handler works
  // on its own copy.
  if (phase_ == Phase::Status && !snapshot_) snapshot_ = header_;
  return header_;
}

void ConnResponseWriter::writeHeader(int status) {
  if (phase_ != Phase::Fields) return;
  phase_ = Phase::Status;
  status_ = status;
  if (header_.has("Content-Length")) {
    std::uint64_t n = 0;
    if (util::parseDecimal(util::trim(header_.get("Content-Length")), n) &&
        n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      length_ = static_cast<std::int64_t>(n);
    } else {
      // A length that is no number frames nothing: leave it out and frame by the other rules.
      badLength_ = true;
    }
  }
}

asio::awaitable<util::Result<std::size_t>> ConnResponseWriter::write(std::string_view data) {
  if (phase_ == Phase::TakenOver) co_return util::Error{std::string(kHijacked)};
  if (conn_.writeError()) co_return *conn_.writeError();
  if (phase_ == Phase::Fields) writeHeader(200);
  if (status_ == 304) co_return util::Error{std::string(kBodyNotAllowed)};
  if (length_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(length_)) {
    co_return util::Error{std::string(kWroteTooMuch)};
  }
  written_ += data.size();
  auto st = co_await bufferWrite(data);
  if (!st) co_return st.error();
  co_return data.size();
}

asio::awaitable<DirectSink> ConnResponseWriter::directSink() {
  // Until the head is formed (with what the body buffer holds), body bytes go through write().
  if (phase_ != Phase::Body || framing_ != Framing::AsIs || conn_.writeError()) {
    co_return DirectSink{};
  }
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
  if (length_ >= 0) {
    if (written_ >= static_cast<std::uint64_t>(length_)) co_return DirectSink{};
    room = static_cast<std::uint64_t>(length_) - written_;
  }
  auto flushed = co_await flushBody(false);
  if (!flushed) co_return DirectSink{};
  net::tcp::socket* socket = co_await conn_.directSocket();
  co_return DirectSink{socket, room};
}

util::Status ConnResponseWriter::directWritten(std::size_t n,
                                               std::optional<asio::error_code> error) {
  written_ += n;
  return conn_.directWritten(error);
}

bool ConnResponseWriter::runAlone(RunAlone run) {
  if (phase_ != Phase::TakenOver) return false;
  alone_ = std::move(run);
  return true;
}

util::Result<TakenOver> ConnResponseWriter::takeOver() {
  if (phase_ == Phase::TakenOver || conn_.takenOver()) return util::Error{std::string(kHijacked)};
  phase_ = Phase::TakenOver;
  if (body_) body_->detach();
  return conn_.release();
}

asio::awaitable<bool> ConnResponseWriter::clientGone() {
  // The end of a body that runs to the end of the stream is no departure.
  if (phase_ == Phase::TakenOver || request_.bodyKind == http::BodyKind::UntilClose)
    co_return false;
  co_return co_await conn_.peerEnded();
}

void ConnResponseWriter::abort() {
  if (phase_ == Phase::TakenOver || phase_ == Phase::Finished) return;
  ending_ = Ending::Cut;
}

asio::awaitable<void> ConnResponseWriter::finish() {
  if (phase_ == Phase::TakenOver) co_return;
  if (phase_ == Phase::Fields) writeHeader(200);
  // What a failed body got so far is not the whole body: it is not measured into a length, and
  // it gets no end.
  const bool cut = ending_ == Ending::Cut;
  auto st = co_await flushBody(!cut);
  if (st && phase_ == Phase::Status) st = co_await formHead({}, !cut);
  if (st && framing_ == Framing::Chunked && !cut) st = co_await conn_.write(http::kLastChunk);
  if (st) st = co_await conn_.flush();
  // The end of a body that runs to the close is the close itself: a cut one must not end that way.
  if (cut && framing_ == Framing::AsIs && length_ < 0) conn_.resetOnClose();
  phase_ = Phase::Finished;
  // A body shorter than its declared length leaves the client waiting for bytes that never come.
  if (request_.method != "HEAD" && status_ != 304 && length_ >= 0 &&
      written_ != static_cast<std::uint64_t>(length_)) {
    markClose();
  }
  if (!st) markClose();
}

asio::awaitable<util::Status> ConnResponseWriter::bufferWrite(std::string_view data) {
  while (data.size() > kBodyBufferSize - bodyLen_) {
    if (bodyLen_ == 0) {
      // A large write with nothing buffered goes on whole, without a copy.
      co_return co_await output(data, false);
    }
    const std::size_t room = kBodyBufferSize - bodyLen_;
    std::memcpy(bodyBuf_.data() + bodyLen_, data.data(), room);
    bodyLen_ += room;
    data.remove_prefix(room);
    auto st = co_await flushBody(false);
    if (!st) co_return st;
  }
  std::memcpy(bodyBuf_.data() + bodyLen_, data.data(), data.size());
  bodyLen_ += data.size();
  co_return util::okStatus();
}

asio::awaitable<util::Status> ConnResponseWriter::flushBody(bool complete) {
  if (bodyLen_ == 0) co_return util::okStatus();
  auto st = co_await output(std::string_view(bodyBuf_.data(), bodyLen_), complete);
  bodyLen_ = 0;
  co_return st;
}

asio::awaitable<util::Status> ConnResponseWriter::output(std::string_view data, bool complete) {
  if (phase_ == Phase::Status) {
    auto st = co_await formHead(data, complete);
    if (!st) co_return st;
  }
  switch (framing_) {
    case Framing::None:
      co_return util::okStatus();
    case Framing::AsIs:
      co_return co_await conn_.write(data);
    case Framing::Chunked: {
      std::string& size = conn_.scratch();
      size.clear();
      http::appendChunkHeader(size, data.size());
      auto st = co_await conn_.write(size);
      if (st) st = co_await conn_.write(data);
      if (st) st = co_await conn_.write(kCrLf);
      co_return st;
    }
  }
  co_return util::okStatus();
}

asio::awaitable<util::Status> ConnResponseWriter::formHead(std::string_view firstBytes,
                                                           bool complete) {
  phase_ = Phase::Body;
  if (body_) body_->responseStarted();
  const http::Header& h = snapshot_ ? *snapshot_ : header_;
  const bool isHead = request_.method == "HEAD";
  const bool hasLengthField = h.has("Content-Length") && !badLength_;
  Omit omit;
  omit.length = badLength_;

  // Everything the handler wrote is here: its size is the length.
  std::string lengthText;
  if (complete && status_ != 304 && !hasLengthField && (!isHead || !firstBytes.empty())) {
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
      markClose();
    } else if (!h.has("Connection")) {
      connection = "keep-alive";
    }
  }
  if (request_.close || util::hasToken(requestConnection, "close")) markClose();
  if (h.get("Connection") == "close") markClose();

  // What the handler left of the request body must go before the next request can be read.
  if (!closeAfterResponse() && body_ && body_->hasContent() && !body_->ended()) {
    if (body_->waitingForContinue()) {
      // The client may still send the body or give up on it: the next bytes cannot be told apart
      // from a next request.
      markClose();
    } else {
      auto drained = co_await body_->drain(kMaxDrainBytes + 1);
      if (drained.bytes >= kMaxDrainBytes) {
        markClose(true);
        omit.connection = true;
        connection = "close";
      } else if (drained.failed) {
        markClose();
      }
    }
  }

  std::string_view type;
  if (status_ == 304) {
    omit.type = omit.length = omit.encoding = true;
  } else if (!h.has("Content-Type")) {
    type = http::sniffContentType(firstBytes.substr(0, http::kSniffLen));
  }

  std::string_view date;
  if (!h.has("Date")) date = currentDate();

  std::string_view encoding;
  if (isHead || status_ == 304) {
    framing_ = Framing::None;
    omit.encoding = true;
  } else if (status_ == 204 || hasLength) {
    omit.encoding = true;
  } else if (request_.atLeast(1, 1)) {
    framing_ = Framing::Chunked;
    encoding = "chunked";
    omit.length = omit.encoding = true;
  } else {
    // Without a length an old client learns the end of the body from the close.
    markClose();
    omit.encoding = true;
  }

  if (closeAfterResponse()) {
    const std::string_view current = omit.connection ? std::string_view{} : h.get("Connection");
    if (!util::hasToken(current, "close")) {
      omit.connection = true;
      if (request_.atLeast(1, 1)) {
        connection = "close";
      } else if (connection == "keep-alive") {
        connection = {};  // an old client is not promised a connection that closes
      }
    }
  }

  if (!request_.atLeast(1, 0)) co_return util::okStatus();  // no head at all before 1.0
  std::string& head = conn_.scratch();
  appendHead(head, h, omit, date, lengthText, type, connection, encoding);
  auto st = co_await conn_.write(head);
  conn_.trimScratch();
  co_return st;
}

void ConnResponseWriter::appendHead(std::string& head, const http::Header& fields, const Omit& omit,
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
  head.reserve(head.size() + fields.lineBytes() + kAddedFieldsRoom);
  for (const http::Field& f : fields.sorted()) {
    if ((omit.length && f.name == "Content-Length") ||
        (omit.encoding && f.name == "Transfer-Encoding") ||
        (omit.type && f.name == "Content-Type") || (omit.connection && f.name == "Connection")) {
      continue;
    }
    appendField(head, f.name, f.value);
  }
  if (!date.empty()) appendField(head, "Date", date);
  if (!length.empty()) appendField(head, "Content-Length", length);
  if (!type.empty()) appendField(head, "Content-Type", type);
  if (!connection.empty()) appendField(head, "Connection", connection);
  if (!encoding.empty()) appendField(head, "Transfer-Encoding", encoding);
  head.append(kCrLf);
}

}  // namespace server
