/*
 * Formats one line per request and writes the lines from a background thread, so that callers of
 * write() do not wait for the disk. write() queues lines under mu_ up to a byte limit and counts
 * those it drops; run() takes the whole queue at once and does the file work unlocked. Reopening
 * is requested by a flag or by a periodic look at the path, and happens before the batch is
 * written. The destructor lets the thread finish the queue before it closes the file.
 */
#include "log/access_log.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <system_error>

#include "log/log_file.hpp"
#include "log/writer.hpp"
#include "util/error_text.hpp"
#include "util/strings.hpp"
#include "util/system.hpp"

namespace logging {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Escapes blanks, control bytes and quotes so that a value can neither split its column nor start
// a new line; "%" is escaped as well, so the result decodes unambiguously.
void appendFieldEscaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A text field: escaped, "-" when empty.
void appendField(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
  } else {
    appendFieldEscaped(out, text);
  }
}

// A target with the user information of its authority ("user:password@") left out: the log never
// holds credentials. The authority runs from the "://" after the scheme to the first "/", "?" or
// "#".
void appendTarget(std::string& out, std::string_view target) {
  const auto slashes = target.find("://");
  if (slashes != std::string_view::npos && target.find_first_of("/?#") == slashes + 1) {
    const auto start = slashes + 3;
    // Without a later delimiter the search gives npos, which min() turns into the target's length.
    const auto end = std::min(target.find_first_of("/?#", start), target.size());
    const auto at = target.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      appendFieldEscaped(out, target.substr(0, start));
      appendFieldEscaped(out, target.substr(start + at + 1));
      return;
    }
  }
  appendField(out, target);
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  // 1005 ms splits into second 1 and a rest of 5, padded to "005", which gives
  // "1970-01-01T00:00:01.005Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  const std::tm tm = util::utcParts(secs);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  out += text;
  out += '.';
  out += util::zeroPad(ms.count() % 1000, 3);
  out += 'Z';
}

}  // namespace

// Writes the fields in a fixed order with one blank between them and "-" for an empty text, so
// that columns keep their positions. The error comes last and quoted, because it may contain
// blanks.
std::string accessLine(const AccessRecord& r) {
  std::string line;
  line.reserve(128 + r.target.size() + r.error.size());
  appendTime(line, r.start);
  line += ' ';
  line += r.client.empty() ? "-" : r.client;
  line += ' ';
  appendField(line, r.method);
  line += ' ';
  appendTarget(line, r.target);
  line += ' ';
  if (r.tunnel) {
    line += '-';
  } else {
    line += util::zeroPad(r.status, 3);
  }
  line += ' ';
  line += std::to_string(r.toClient);
  line += ' ';
  line += std::to_string(r.fromClient);
  line += ' ';
  line += std::to_string(r.duration.count());
  line += ' ';
  line += r.outgoing.empty() ? "-" : r.outgoing;
  line += ' ';
  line += r.error.empty() ? "-" : util::quote(r.error);
  line += '\n';
  return line;
}

util::Result<std::unique_ptr<AccessLog>> AccessLog::open(
    std::string path, std::size_t maxPending, std::optional<std::chrono::milliseconds> checkPath) {
  int fd = util::kStderrFd;
  if (path != kAccessLogStderr) {
    std::error_code ec;
    fd = openAppendFile(path, ec);
    if (fd < 0) return util::Error{"open access log " + path + ": " + util::errorText(ec), ec};
  } else {
    // Standard error has no path that could be rotated away, so the periodic check is turned off.
    checkPath.reset();
  }
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(path), fd, maxPending, checkPath));
}

AccessLog::AccessLog(std::string path, int fd, std::size_t maxPending,
                     std::optional<std::chrono::milliseconds> checkPath)
    : path_(std::move(path)), maxPending_(maxPending), checkPath_(checkPath), fd_(fd) {
  // Started in the body, after the member initialisers have run, because run() uses path_, fd_ and
  // checkPath_ on its own thread.
  thread_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep.
    stop_ = true;
  }
  wake_.notify_one();
  // Must precede closing: until it returns, run() may still be writing the remaining lines to fd_.
  thread_.join();
  if (fd_ != util::kStderrFd && fd_ >= 0) util::closeFd(fd_);
}

std::uint64_t AccessLog::droppedTotal() {
  std::lock_guard lock(mu_);
  // Grows for the life of the log, unlike dropped_, which run() resets whenever it takes the count
  // to report it.
  return droppedTotal_;
}

void AccessLog::write(std::string line) {
  bool wakeNeeded = false;
  {
    std::lock_guard lock(mu_);
    ++handed_;
    // The limit itself is allowed: with 90 bytes pending and a limit of 100, a line of 10 is
    // queued and one of 11 is dropped. Bytes already taken by run() no longer count.
    if (pendingBytes_ + line.size() > maxPending_) {
      // Counted here, reported by the writer once it gets to it.
      ++dropped_;
      ++droppedTotal_;
      ++done_;
      // The first drop since the last report wakes the writer; later ones merely raise the count
      // it will pick up.
      if (dropped_ > 1) return;
      wakeNeeded = true;
    } else {
      pendingBytes_ += line.size();
      queue_.push_back(std::move(line));
      wakeNeeded = true;
    }
  }
  if (wakeNeeded) wake_.notify_one();
}

void AccessLog::reopen() {
  if (path_ == kAccessLogStderr) return;
  {
    std::lock_guard lock(mu_);
    // A flag, not a counter: several requests before the thread wakes lead to one reopening, done
    // by run(), which alone touches fd_ while it lives.
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::sync() {
  std::unique_lock lock(mu_);
  // Fixed at the time of the call, so lines handed over later do not prolong the wait.
  const std::uint64_t target = handed_;
  written_.wait(lock, [&] { return done_ >= target; });
}

void AccessLog::run() {
  std::deque<std::string> batch;
  std::string out;
  std::optional<std::chrono::steady_clock::time_point> lastCheck;
  for (;;) {
    bool reopen = false;
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || reopen_ || !queue_.empty() || dropped_ > 0; });
      // Stopping waits until the queue, the reopen request and the drop count are all dealt with,
      // so lines queued before destruction still get their write.
      if (queue_.empty() && !reopen_ && dropped_ == 0 && stop_) return;
      // Swapping with the empty batch keeps the locked section short, however many lines are
      // waiting.
      batch.swap(queue_);
      pendingBytes_ = 0;
      reopen = reopen_;
      reopen_ = false;
      dropped = dropped_;
      dropped_ = 0;
    }
    // Blocking calls happen here only, outside the lock, on this thread of its own.
    // Where no signal asks for a reopen, the path is looked at before a write, at most once per
    // period: a rotation is noticed by the first batch after it.
    if (!reopen && checkPath_ && !batch.empty()) {
      const auto now = std::chrono::steady_clock::now();
      // Without an earlier check the first batch looks at the path at once.
      if (!lastCheck || now - *lastCheck >= *checkPath_) {
        lastCheck = now;
        reopen = fileMovedAway(fd_, path_);
      }
    }
    if (reopen) {
      std::error_code ec;
      if (!reopenAppendFile(fd_, path_, ec)) {
        writeLine(util::fill(kAccessReopenFailed, {path_, util::errorText(ec)}));
      }
    }
    if (dropped > 0) writeLine(util::fill(kAccessDropped, {std::to_string(dropped)}));
    out.clear();
    for (const std::string& line : batch) out += line;
    // A failing file loses the batch: there is nowhere else to put it.
    if (fd_ >= 0) util::writeAllFd(fd_, out);
    // Gives back the memory of an unusually large batch, which clear() would keep for the life of
    // the thread.
    if (out.capacity() > kMaxPendingAccessBytes / 4) std::string().swap(out);
    const std::size_t n = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mu_);
      done_ += n;
    }
    // Needed after an empty batch too: write() raises done_ for a dropped line without notifying,
    // and a sync() may be waiting for that count.
    written_.notify_all();
  }
}

}  // namespace logging
