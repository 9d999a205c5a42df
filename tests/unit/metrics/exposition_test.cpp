/*
 * Checks the text that metrics::render makes from a Snapshot and a Readings in the Prometheus text
 * format. One test looks for exact lines in the output of fixed inputs, and another reads the same
 * output line by line to check its structure whatever the values are. The others vary the readings
 * to reach missing process figures, more DNS servers than slots, and label values that need
 * escaping. The snapshots are filled by hand, so the live counters play no part.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace {

using metrics::Event;
namespace slot = metrics::slot;

// Matches whole lines only, so a search for a value of 3 does not accept 34. The line feed put in
// front lets the first line match as well.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

metrics::Snapshot sample() {
  metrics::Snapshot s;
  s.values[slot::request(metrics::Method::Get, metrics::StatusClass::Success)] = 7;
  s.values[slot::request(metrics::Method::Connect, metrics::StatusClass::None)] = 2;
  s.values[slot::event(Event::TunnelOpened)] = 3;
  s.values[slot::event(Event::TunnelOpen)] = 1;
  s.values[slot::tunnelFailure(metrics::TunnelFailure::Dns)] = 4;
  s.values[slot::acceptError(metrics::AcceptError::Descriptors)] = 5;
  s.values[slot::dns(1, metrics::DnsOutcome::NxDomain)] = 6;
  s.values[slot::upstream(metrics::UpstreamOutcome::Refused)] = 8;
  s.values[slot::event(Event::PlainBytesToClient)] = 12345;
  s.values[slot::event(Event::OriginHandedOver)] = 9;
  // Three requests: 1 ms, 30 ms, 20 s.
  s.values[slot::latency(1000)] += 1;
  // 30 ms lies above the 0.025 bound and below 0.05, so the cumulative buckets go from 1 to 2
  // there. They stay at 2 up to "10", and only "+Inf" takes in the request of 20 s and reaches 3.
  s.values[slot::latency(30000)] += 1;
  s.values[slot::latency(20000000)] += 1;
  // 20031000 microseconds, which must be rendered in seconds as 20.031.
  s.values[slot::event(Event::LatencyMicros)] = 1000 + 30000 + 20000000;
  return s;
}

metrics::Readings readings() {
  metrics::Readings r;
  // The order matters: a server's place in this list is the index of its slot in the snapshot.
  r.dnsServers = {"10.0.0.53", "10.0.1.53"};
  r.cacheEntries = 11;
  r.originIdle = 2;
  r.accessLogDropped = 13;
  r.openDescriptors = 42;
  r.residentBytes = 4096;
  return r;
}

TEST(Exposition, SeriesCarryTheSums) {
  const std::string text = metrics::render(sample(), readings());
  const char* kLines[] = {
      R"(tamsel_requests_total{method="GET",code="2xx"} 7)",
      R"(tamsel_requests_total{method="GET",code="4xx"} 0)",
      R"(tamsel_requests_total{method="CONNECT",code="none"} 2)",
      R"(tamsel_tunnels_opened_total 3)",
      R"(tamsel_tunnels_open 1)",
      R"(tamsel_tunnels_failed_total{reason="dns"} 4)",
      R"(tamsel_tunnels_failed_total{reason="upstream_refused"} 0)",
      R"(tamsel_accept_errors_total{kind="descriptors_exhausted"} 5)",
      R"(tamsel_dns_queries_total{server="10.0.1.53",outcome="nxdomain"} 6)",
      R"(tamsel_dns_queries_total{server="10.0.0.53",outcome="nxdomain"} 0)",
      R"(tamsel_upstream_connections_total{outcome="refused"} 8)",
      R"(tamsel_client_bytes_total{direction="to_client",path="plain"} 12345)",
      R"(tamsel_origin_connections_handed_over_total 9)",
      R"(tamsel_origin_connections_idle 2)",
      R"(tamsel_dns_cache_entries 11)",
      R"(tamsel_access_log_dropped_lines_total 13)",
      R"(tamsel_process_open_fds 42)",
      R"(tamsel_process_resident_memory_bytes 4096)",
      // The histogram's buckets are cumulative and end with +Inf; the sum is in seconds.
      R"(tamsel_request_duration_seconds_bucket{le="0.005"} 1)",
      R"(tamsel_request_duration_seconds_bucket{le="0.025"} 1)",
      R"(tamsel_request_duration_seconds_bucket{le="0.05"} 2)",
      R"(tamsel_request_duration_seconds_bucket{le="2.5"} 2)",
      R"(tamsel_request_duration_seconds_bucket{le="10"} 2)",
      R"(tamsel_request_duration_seconds_bucket{le="+Inf"} 3)",
      R"(tamsel_request_duration_seconds_sum 20.031)",
      R"(tamsel_request_duration_seconds_count 3)",
      "# TYPE tamsel_request_duration_seconds histogram",
      "# TYPE tamsel_tunnels_open gauge",
      "# TYPE tamsel_requests_total counter",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    // EXPECT, not ASSERT, so that one run reports all missing lines.
    EXPECT_TRUE(hasLine(text, line));
  }
  // Only the servers given appear: no slot for servers beyond them.
  EXPECT_EQ(text.find(R"(server="other")"), std::string::npos);
}

// Every series follows its own family's HELP and TYPE, each family appears once, counters end in
// _total, and every line ends with a line feed.
TEST(Exposition, EveryFamilyIsDeclaredOnceBeforeItsSeries) {
  const std::string text = metrics::render(sample(), readings());
  // back() on an empty string is undefined, so the test must stop here if nothing was rendered.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  std::string line;
  std::string current;
  std::string currentType;
  std::set<std::string> seen;
  std::map<std::string, int> seriesPerFamily;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix.
    if (line.rfind("# HELP ", 0) == 0) {
      // The prefix "# HELP " is 7 characters long, and the family's name runs from there to the
      // next blank.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(name).second) << "declared twice";
      EXPECT_EQ(name.rfind("tamsel_", 0), 0u);
      current = name;
      // Cleared so that a series that follows HELP without a TYPE line fails below and does not
      // pass with the type of the family before.
      currentType.clear();
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      // TYPE must name the family that HELP has just declared. The blank is part of the
      // comparison, so a longer name with the same beginning does not pass.
      EXPECT_EQ(line.substr(7, current.size() + 1), current + " ");
      currentType = line.substr(8 + current.size());
      if (currentType == "counter") {
        EXPECT_EQ(current.substr(current.size() - 6), "_total");
      }
      continue;
    }
    // The name ends at the brace of the labels or, in a series without labels, at the blank before
    // the value.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    ASSERT_FALSE(currentType.empty()) << "a series before its TYPE line";
    if (currentType == "histogram") {
      EXPECT_TRUE(name == current + "_bucket" || name == current + "_sum" ||
                  name == current + "_count");
    } else {
      EXPECT_EQ(name, current);
    }
    ++seriesPerFamily[current];
  }
  // A family that was declared but has no series fails here, because operator[] gives 0 for a name
  // it does not hold.
  for (const auto& name : seen) EXPECT_GT(seriesPerFamily[name], 0) << name;
}

TEST(Exposition, ProcessFiguresAppearOnlyWhenKnownAndServersBeyondTheSlotsShareOne) {
  metrics::Readings r = readings();
  r.openDescriptors.reset();
  r.residentBytes.reset();
  r.dnsServers.clear();
  for (std::size_t i = 0; i < metrics::kDnsServerSlots + 2; ++i) {
    r.dnsServers.push_back("10.0.0." + std::to_string(i + 1));
  }
  metrics::Snapshot s;
  // The index of the second surplus server. Its count must appear under "other", while neither
  // surplus server gets a line under its own address.
  s.values[slot::dns(metrics::kDnsServerSlots + 1, metrics::DnsOutcome::Timeout)] = 3;
  const std::string text = metrics::render(s, r);
  EXPECT_EQ(text.find("tamsel_process_open_fds"), std::string::npos);
  EXPECT_EQ(text.find("tamsel_process_resident_memory_bytes"), std::string::npos);
  EXPECT_TRUE(hasLine(text, R"(tamsel_dns_queries_total{server="other",outcome="timeout"} 3)"));
  EXPECT_TRUE(hasLine(text, R"(tamsel_dns_queries_total{server="10.0.0.16",outcome="timeout"} 0)"));
  EXPECT_EQ(text.find(R"(server="10.0.0.17")"), std::string::npos);
}

TEST(Exposition, LabelValuesAreEscaped) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Backslash, double quote and line feed are the characters to escape. Left raw, a quote would
  // end the label value early and a line feed would break the line.
  const Case kCases[] = {
      {"plain", "plain"}, {R"(a"b)", R"(a\"b)"}, {R"(a\b)", R"(a\\b)"}, {"a\nb", R"(a\nb)"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(metrics::escapeLabel(c.in), c.out);
  }
  metrics::Readings r;
  r.dnsServers = {"odd\"name"};
  // Goes through render with a zeroed snapshot, to show that the server names really pass through
  // the escaping and that the function does not merely work on its own.
  EXPECT_NE(metrics::render({}, r).find(R"(server="odd\"name")"), std::string::npos);
}

}  // namespace
