/*
 * Formats one snapshot of counts and one set of readings as a complete Prometheus text document.
 * `render` goes through the families in a fixed order and appends each to the string held by a
 * local `Writer`, so nothing is kept between calls. Label text goes through `label`, which escapes
 * the value, and the name tables give enum values their label text by position. Families written
 * from an enum table take their counts through the `slot` functions, while current levels owned
 * elsewhere come from `Readings`. The status page's script reads this output back by family and
 * label name, so a rename here needs the same rename there.
 */
#include "metrics/exposition.hpp"

#include <cstdio>

namespace metrics {
namespace {

// Indexed by the numeric value of `Method`, so the order must follow the enum. The status page
// holds its own list of these strings, and a method missing there gets no row in its table.
constexpr std::string_view kMethodNames[kMethods] = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "other"};
// Indexed by `StatusClass`; "none" is the class of requests that ended without a status being
// sent.
constexpr std::string_view kStatusNames[kStatusClasses] = {"1xx", "2xx", "3xx",
                                                           "4xx", "5xx", "none"};
// The status page takes these reasons from the series themselves, so a new entry shows up there
// without a change to the page.
constexpr std::string_view kTunnelFailureNames[kTunnelFailures] = {
    "dns", "connect_refused", "timeout", "denied", "upstream_refused", "other"};
constexpr std::string_view kAcceptErrorNames[kAcceptErrors] = {"descriptors_exhausted", "other"};
// Indexed by `DnsOutcome`. The status page has a column list of its own with the same strings,
// which must be kept in step.
constexpr std::string_view kDnsOutcomeNames[kDnsOutcomes] = {
    "answer", "nxdomain", "servfail", "timeout", "connect_failure", "truncated", "other"};
constexpr std::string_view kUpstreamNames[kUpstreamOutcomes] = {"connected", "refused", "failed"};

// Collects the exposition in one string. It checks nothing: the caller must write a family's
// header before its series, keep the series of one family together, and pass label text that is
// already escaped.
class Writer {
 public:
  // `help` goes in unescaped, so it must not hold a line feed, which would end the HELP line
  // early.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // One series; `labels` is the text between the braces, empty for none.
  void series(std::string_view name, std::string_view labels, std::string_view value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // Counts take this overload, while text such as the latency sum takes the one above. The
  // temporary string lives until the inner call has copied it.
  void series(std::string_view name, std::string_view labels, std::int64_t value) {
    series(name, labels, std::to_string(value));
  }
  // A family of one series without labels.
  void single(std::string_view name, std::string_view type, std::string_view help,
              std::int64_t value) {
    family(name, type, help);
    series(name, {}, value);
  }
  // Moves the text out and so has to be the last call on the writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Gives one pair as it stands between the braces: "code" and "2xx" become code="2xx". Only the
// value is escaped, so the key must already be a valid label name. Callers join several pairs with
// a comma.
std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + escapeLabel(value) + "\"";
}

// A counter family of one series for each value of an enum, labelled `key` with the value's name;
// `slotOf` says where each value's count stands.
template <class Enum, std::size_t N>
void countsByLabel(Writer& w, const Snapshot& c, std::string_view name, std::string_view help,
                   std::string_view key, const std::string_view (&names)[N],
                   std::size_t (*slotOf)(Enum)) {
  w.family(name, "counter", help);
  // N is deduced from the name table, so the table's length decides how many enum values are
  // written. The cast relies on the enum running from 0 without gaps.
  for (std::size_t i = 0; i < N; ++i) {
    w.series(name, label(key, names[i]), c[slotOf(static_cast<Enum>(i))]);
  }
}

// Microseconds as seconds in the shortest decimal form ("0.005", "2.5", "10").
std::string secondsText(std::int64_t micros) {
  // Integer arithmetic keeps the result exact: 2500000 gives "2" and the remainder "500000", which
  // is trimmed to "5" and joined as "2.5". The count must not be negative, since a minus sign in
  // the remainder would upset the padding.
  std::string whole = std::to_string(micros / 1000000);
  std::string fraction = std::to_string(micros % 1000000);
  // The remainder loses its leading zeros as a number, so they are put back before the trailing
  // ones are cut. 5000 gives "5000", then "005000", then "005", hence "0.005"; without the padding
  // it would read as 0.5.
  fraction.insert(0, 6 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // Whole seconds leave no fraction, and the point is dropped with it: 10000000 gives "10".
  return fraction.empty() ? whole : whole + "." + fraction;
}

}  // namespace

// Looks at each input character once, so a backslash added by the escaping is never escaped again.
// Characters other than the three cases are copied unchanged, which leaves UTF-8 sequences whole.
std::string escapeLabel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw line feed would end the series line in the middle of the label, so it becomes a
      // backslash followed by the letter n.
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string render(const Snapshot& c, const Readings& r) {
  Writer w;
  // Reads the slot of a single event. The gauges of open tunnels and open client connections are
  // read this way too, not only the counters.
  auto event = [&c](Event e) { return c[slot::event(e)]; };

  w.family("tamsel_requests_total", "counter",
           "Requests that ended, by method and by the class of the status sent (none: no status "
           "was sent).");
  // Writes each method with each status class, using the same index for the name and for the slot.
  // For example, m = 0 and s = 1 write method="GET",code="2xx".
  for (std::size_t m = 0; m < kMethods; ++m) {
    for (std::size_t s = 0; s < kStatusClasses; ++s) {
      w.series("tamsel_requests_total",
               label("method", kMethodNames[m]) + "," + label("code", kStatusNames[s]),
               c[slot::request(static_cast<Method>(m), static_cast<StatusClass>(s))]);
    }
  }

  w.single("tamsel_tunnels_opened_total", "counter", "CONNECT tunnels that reached their target.",
           event(Event::TunnelOpened));
  countsByLabel(w, c, "tamsel_tunnels_failed_total",
                "CONNECT tunnels that did not open, by reason.", "reason", kTunnelFailureNames,
                slot::tunnelFailure);
  w.single("tamsel_tunnels_open", "gauge", "CONNECT tunnels open now.", event(Event::TunnelOpen));

  w.family("tamsel_client_bytes_total", "counter",
           "Bytes moved for clients: bodies of plain requests and tunnel bytes, each way.");
  // The four byte counts are separate events rather than a grid of slots, so this table pairs each
  // event with its two label values.
  struct Bytes {
    std::string_view direction, path;
    Event e;
  };
  for (const Bytes& b : {Bytes{"to_client", "plain", Event::PlainBytesToClient},
                         Bytes{"from_client", "plain", Event::PlainBytesFromClient},
                         Bytes{"to_client", "tunnel", Event::TunnelBytesToClient},
                         Bytes{"from_client", "tunnel", Event::TunnelBytesFromClient}}) {
    w.series("tamsel_client_bytes_total",
             label("direction", b.direction) + "," + label("path", b.path), event(b.e));
  }

  w.single("tamsel_client_connections_accepted_total", "counter", "Client connections accepted.",
           event(Event::ClientAccepted));
  w.single("tamsel_client_connections_refused_total", "counter",
           "Client connections closed at once because the client is not an allowed one.",
           event(Event::ClientRefused));
  w.single("tamsel_client_connections_open", "gauge", "Client connections open now.",
           event(Event::ClientOpen));
  countsByLabel(w, c, "tamsel_accept_errors_total",
                "Failed accepts of client connections, by kind.", "kind", kAcceptErrorNames,
                slot::acceptError);

  w.single("tamsel_origin_connections_dialled_total", "counter",
           "Connections opened to origins for plain requests.", event(Event::OriginDialled));
  w.single("tamsel_origin_connections_reused_total", "counter",
           "Plain requests sent on an idle origin connection of their own event loop.",
           event(Event::OriginReused));
  w.single("tamsel_origin_connections_handed_over_total", "counter",
           "Idle origin connections moved over from another event loop to serve a request.",
           event(Event::OriginHandedOver));
  w.single("tamsel_origin_connections_surplus_closed_total", "counter",
           "Origin connections closed instead of kept because the idle bounds were reached.",
           event(Event::OriginSurplus));
  // A level read at scrape time from `Readings`, not a count from the snapshot.
  w.single("tamsel_origin_connections_idle", "gauge", "Idle origin connections kept for reuse now.",
           r.originIdle);

  w.family("tamsel_dns_queries_total", "counter",
           "DNS queries to each server, by outcome (truncated: the answer did not fit and the "
           "query was asked again).");
  // Runs one step past the named slots: indexes below `kDnsServerSlots` belong to one server each,
  // and the last index is shared by all servers beyond them.
  for (std::size_t s = 0; s <= kDnsServerSlots; ++s) {
    std::string name;
    if (s < kDnsServerSlots) {
      // Fewer servers than slots: the remaining slots belong to nobody, and "other" is not needed
      // either. Two servers with more slots than that write their two groups and stop at s = 2;
      // with no servers only the family header appears.
      if (s >= r.dnsServers.size()) break;
      name = r.dnsServers[s];
    } else {
      // "other" is written only when there are more servers than slots of their own.
      if (r.dnsServers.size() <= kDnsServerSlots) break;
      name = "other";
    }
    for (std::size_t o = 0; o < kDnsOutcomes; ++o) {
      // The slot is chosen by the server's position, so `dnsServers` must be in the order by which
      // the counters number the servers.
      w.series("tamsel_dns_queries_total",
               label("server", name) + "," + label("outcome", kDnsOutcomeNames[o]),
               c[slot::dns(s, static_cast<DnsOutcome>(o))]);
    }
  }
  w.single("tamsel_dns_cache_entries", "gauge", "Names held in the address cache.", r.cacheEntries);
  w.single("tamsel_dns_cache_hits_total", "counter", "Lookups answered from the address cache.",
           event(Event::DnsCacheHit));
  w.single("tamsel_dns_cache_misses_total", "counter",
           "Lookups the address cache could not answer.", event(Event::DnsCacheMiss));
  w.single("tamsel_dns_system_fallbacks_total", "counter",
           "Lookups handed to the operating system's resolver because no DNS server gave an "
           "address.",
           event(Event::SystemFallback));

  countsByLabel(w, c, "tamsel_upstream_connections_total",
                "Connections to upstream proxies, by outcome (refused: the upstream answered a "
                "CONNECT with another status than 200).",
                "outcome", kUpstreamNames, slot::upstream);

  w.single("tamsel_access_log_dropped_lines_total", "counter",
           "Access-log lines dropped because the log could not keep up.", r.accessLogDropped);

  w.family("tamsel_request_duration_seconds", "histogram",
           "Time from a plain request's complete head to the end of its response.");
  // The snapshot holds each bucket's own count, but the format wants each bucket to include all
  // the smaller ones. Own counts of 3, 2 and 1 are therefore written as 3, 5 and 6.
  std::int64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
    cumulative += c[slot::kLatencyBase + i];
    // Buckets with an index inside `kLatencyBounds` are labelled with their upper bound in
    // seconds; the one past the last bound takes the slower requests and is labelled "+Inf".
    const std::string le =
        i < kLatencyBounds.size() ? secondsText(kLatencyBounds[i]) : std::string("+Inf");
    w.series("tamsel_request_duration_seconds_bucket", label("le", le), cumulative);
  }
  // The sum is counted in microseconds and written in seconds, the same unit as the bucket bounds.
  w.series("tamsel_request_duration_seconds_sum", {}, secondsText(event(Event::LatencyMicros)));
  // After the loop the running total covers all buckets, so the count equals the "+Inf" bucket, as
  // a histogram requires. Counting it separately could let the two differ.
  w.series("tamsel_request_duration_seconds_count", {}, cumulative);

  // An unknown figure leaves out the whole family, header included, because a zero would read as a
  // measurement. The same holds for the resident memory below.
  if (r.openDescriptors) {
    w.single("tamsel_process_open_fds", "gauge",
             "Descriptors (handles) the process holds open now.", *r.openDescriptors);
  }
  if (r.residentBytes) {
    w.single("tamsel_process_resident_memory_bytes", "gauge",
             "Resident memory of the process in bytes.", *r.residentBytes);
  }
  return w.take();
}

}  // namespace metrics
