#include "resolver/query.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace resolver {
namespace {

// The same fixed seed in every process; the time term makes the identifiers differ between runs.
constexpr std::uint32_t kIdSeed = 0x5EED1D;

std::mutex idMutex;
std::mt19937 idGenerator(kIdSeed);

}  // namespace

std::uint16_t nextQueryId() {
  std::uint32_t next;
  {
    std::lock_guard lock(idMutex);
    next = idGenerator();
  }
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() % 1'000'000'000;
  return static_cast<std::uint16_t>((next ^ static_cast<std::uint64_t>(nanos)) & 0xFFFF);
}

DnsMessage buildQuery(std::string name, std::uint16_t qType, std::uint16_t id) {
  DnsMessage m;
  m.Id = id;
  m.RecursionDesired = true;
  m.Question.push_back(QuestionEntry{std::move(name), qType, kClassINET});
  return m;
}

}  // namespace resolver
