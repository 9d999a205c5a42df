/*
 * Stops the server on a signal: the drain posts a stop to the loop of each connection set, the set
 * closes its acceptors and waiting connections, and the last set to empty wakes the coroutine in
 * run(). A set's list, count and flags are touched only on its own loop, while the countdown over
 * all sets is shared and needs the mutex. Acceptors have to be registered before the drain starts,
 * because run() fixes the countdown from the sets it finds then.
 */
#include "server/drain.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

#include "log/writer.hpp"
#include "server/client_conn.hpp"
#include "util/strings.hpp"

namespace server {
namespace {

// "30s", "1.5s", "0.25s": how long the drain may take, in the line that announces it.
std::string secondsText(std::chrono::milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (const auto ms = limit.count() % 1000; ms != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, 1050 gives "050", trimmed to "05",
    // so the text is "1.05s". As ms is not 0, the trimming ends at a nonzero digit.
    std::string fraction = std::to_string(1000 + ms).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

// Ends the process with the default action of `signal`, as if no handler had caught it.
[[noreturn]] void endBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);  // only when the signal could not end the process
}

asio::awaitable<void> drainOnSignal(Drain& drain, std::shared_ptr<asio::signal_set> signals,
                                    std::chrono::milliseconds limit,
                                    std::function<void()> beforeEnd) {
  auto [ec, first] = co_await signals->async_wait(net::use_nothrow);
  // An error means the wait ended without a signal, so the process must not be ended.
  if (ec) co_return;
  logging::writeLine(util::fill(kDrainStartLine, {secondsText(limit)}));
  using asio::experimental::awaitable_operators::operator||;
  // Whichever comes first: the drain, or a second signal from an operator who will not wait.
  co_await (drain.run(limit) || signals->async_wait(net::use_nothrow));
  if (beforeEnd) beforeEnd();
  endBySignal(first);
}

}  // namespace

ConnSet::Member::Member(ConnSet* set, ClientConn& conn) : set_(set), conn_(conn) {
  if (set_ == nullptr) return;
  next_ = set_->first_;
  if (next_ != nullptr) next_->prev_ = this;
  set_->first_ = this;
  ++set_->size_;
}

ConnSet::Member::~Member() {
  if (set_ == nullptr) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (set_->first_ == this) set_->first_ = next_;
  set_->left();
}

// To be called while the member still lives: the connection then counts twice for a moment, and
// the count cannot touch 0 in between. A hold is not in the list, so stop() never closes it.
ConnSet::Hold ConnSet::Member::hold() { return Hold(set_); }

ConnSet::Hold::Hold(ConnSet* set) : set_(set) {
  if (set_ != nullptr) ++set_->size_;
}

ConnSet::Hold::~Hold() {
  if (set_ != nullptr) set_->left();
}

void ConnSet::left() {
  --size_;
  if (draining_ && size_ == 0) reportEmpty();
}

bool ConnSet::Member::waitForRequest() {
  if (set_ == nullptr) return true;
  // Catches a connection that was busy when stop() walked the list; marked as waiting now, it
  // would be closed by nobody.
  if (set_->draining_) return false;
  waiting_ = true;
  return true;
}

void ConnSet::stop() {
  draining_ = true;
  asio::error_code ignored;
  for (auto* acceptor : acceptors_) acceptor->close(ignored);
  // Closing cancels the pending read: each connection's coroutine ends it and leaves the set
  // later, never inside this walk.
  for (Member* m = first_; m != nullptr; m = m->next_) {
    if (m->waiting_) m->conn_.close();
  }
  // With no connection left to call left(), an idle set has to report here.
  if (size_ == 0) reportEmpty();
}

void ConnSet::reportEmpty() {
  // The count can reach 0 more than once. With two sets, a second report from one would bring
  // left_ from 2 to 0 while the other still serves.
  if (reported_) return;
  reported_ = true;
  drain_.setEmpty();
}

ConnSet& Drain::watch(net::tcp::acceptor& acceptor) {
  std::lock_guard lock(mu_);
  const asio::any_io_executor ex = acceptor.get_executor();
  for (auto& set : sets_) {
    if (set->executor() == ex) {
      set->acceptors_.push_back(&acceptor);
      return *set;
    }
  }
  // Held by pointer, so the references handed out earlier stay valid when the vector grows.
  sets_.push_back(std::make_unique<ConnSet>(*this, ex));
  sets_.back()->acceptors_.push_back(&acceptor);
  return *sets_.back();
}

asio::awaitable<bool> Drain::run(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one message lets the last set report before the wait below has begun.
  auto done = std::make_shared<Done>(ex, 1);
  {
    std::lock_guard lock(mu_);
    if (stopping_.load(std::memory_order_relaxed)) co_return false;
    stopping_.store(true, std::memory_order_release);
    done_ = done;
    left_ = sets_.size();
    if (left_ == 0) co_return true;
    // Posted, never run in place: stop() may end in setEmpty(), which takes the mutex held here.
    for (auto& set : sets_) asio::post(set->executor(), [s = set.get()] { s->stop(); });
  }
  asio::steady_timer timer(ex, limit);
  using asio::experimental::awaitable_operators::operator||;
  auto first =
      co_await (done->async_receive(net::use_nothrow) || timer.async_wait(net::use_nothrow));
  co_return first.index() == 0;
}

void Drain::setEmpty() {
  std::lock_guard lock(mu_);
  if (left_ > 0 && --left_ == 0) done_->try_send(asio::error_code{}, true);
}

void drainOnStopSignal(Drain& drain, const asio::any_io_executor& ex,
                       std::chrono::milliseconds limit, std::function<void()> beforeEnd) {
  auto signals = std::make_shared<asio::signal_set>(ex, SIGTERM, SIGINT);
  asio::co_spawn(ex, drainOnSignal(drain, signals, limit, std::move(beforeEnd)),
                 net::logEscaped("drain"));
}

}  // namespace server
