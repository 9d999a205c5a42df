/*
 * Holds the status page as one string, whose script does its work in the browser. `refresh`
 * fetches /metrics, `parse` turns the text into a list of names, labels and values, and `render`
 * builds the tables from sums over that list and replaces the old ones in one assignment. The next
 * round is scheduled only after the current one has succeeded or failed, so fetches do not overlap
 * and an error does not stop the updates. The header must stay included here: its `extern`
 * declaration gives the constant external linkage, which a namespace-scope const would otherwise
 * lack.
 */
#include "metrics/status_page.hpp"

namespace metrics {

// The script finds figures by the family and label names that `render` in exposition.cpp writes; a
// name that matches nothing adds up to 0 without an error. `quantile` relies on the buckets
// arriving in rising order with cumulative counts: for 200 requests and q = 0.5 it takes the first
// bucket holding at least 100, so counts of 40, 130 and 200 pick the second. Its "> 10 s" text is
// fixed and must follow the largest finite bound. DNS server names are runtime text and pass
// through `esc` before entering the HTML. The text must not contain the raw string's closing
// delimiter.
const std::string_view kStatusPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>TamselProxy status</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em; border-bottom: 1px solid #ccc; }
#state { color: #666; }
#state.failed { color: #b00; }
.grid { display: flex; flex-wrap: wrap; gap: 1.5em; }
table { border-collapse: collapse; background: #fff; }
th, td { padding: .2em .7em; border: 1px solid #ddd; text-align: right; }
th { background: #f0f0f0; font-weight: 600; }
th.name { text-align: left; }
</style>
</head>
<body>
<h1>TamselProxy status</h1>
<div id="state">Reading the figures...</div>
<div id="figures"></div>
<script>
"use strict";
const refreshMs = 3000;

function parse(text) {
  const series = [];
  for (const line of text.split("\n")) {
    if (line === "" || line.startsWith("#")) continue;
    const m = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$/);
    if (!m) continue;
    const labels = {};
    const re = /([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g;
    let l;
    while ((l = re.exec(m[2] || "")) !== null) labels[l[1]] = l[2].replace(/\\(.)/g, "$1");
    series.push({ name: m[1], labels: labels, value: Number(m[3]) });
  }
  return series;
}

function sum(series, name, match) {
  let total = 0;
  for (const s of series) {
    if (s.name !== name) continue;
    let ok = true;
    for (const k in match || {}) if (s.labels[k] !== match[k]) ok = false;
    if (ok) total += s.value;
  }
  return total;
}

function esc(text) {
  return String(text).replace(/[&<>"]/g, c => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
}

function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
}

function table(title, rows) {
  let html = "<table><tr><th class=\"name\" colspan=\"2\">" + esc(title) + "</th></tr>";
  for (const [id, label, value] of rows) {
    html += "<tr><th class=\"name\">" + esc(label) + "</th><td id=\"" + id + "\">" + esc(value) + "</td></tr>";
  }
  return html + "</table>";
}

// The smallest bucket bound below which a share q of the plain requests finished.
function quantile(series, q) {
  const buckets = series.filter(s => s.name === "tamsel_request_duration_seconds_bucket");
  const count = sum(series, "tamsel_request_duration_seconds_count");
  if (count === 0) return "-";
  for (const b of buckets) {
    if (b.value >= q * count) return b.labels.le === "+Inf" ? "> 10 s" : "\u2264 " + b.labels.le + " s";
  }
  return "-";
}

function render(series) {
  const methods = ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "other"];
  const codes = ["1xx", "2xx", "3xx", "4xx", "5xx", "none"];
  let html = "<h2>Requests</h2><div class=\"grid\"><table><tr><th class=\"name\">method</th>";
  for (const c of codes) html += "<th>" + c + "</th>";
  html += "<th>all</th></tr>";
  for (const m of methods) {
    const all = sum(series, "tamsel_requests_total", { method: m });
    if (all === 0 && m !== "GET") continue;
    html += "<tr><th class=\"name\">" + m + "</th>";
    for (const c of codes) {
      html += "<td id=\"req-" + m + "-" + c + "\">" + sum(series, "tamsel_requests_total", { method: m, code: c }) + "</td>";
    }
    html += "<td id=\"req-" + m + "\">" + all + "</td></tr>";
  }
  html += "</table>";
  const count = sum(series, "tamsel_request_duration_seconds_count");
  const mean = count ? (1000 * sum(series, "tamsel_request_duration_seconds_sum") / count).toFixed(1) + " ms" : "-";
  html += table("Plain requests", [
    ["requests-total", "requests ended", sum(series, "tamsel_requests_total")],
    ["latency-count", "plain requests timed", count],
    ["latency-mean", "mean duration", mean],
    ["latency-p50", "half within", quantile(series, 0.5)],
    ["latency-p99", "99% within", quantile(series, 0.99)],
    ["bytes-to-client", "body bytes to clients", bytes(sum(series, "tamsel_client_bytes_total", { direction: "to_client", path: "plain" }))],
    ["bytes-from-client", "body bytes from clients", bytes(sum(series, "tamsel_client_bytes_total", { direction: "from_client", path: "plain" }))],
  ]);
  html += "</div><h2>Tunnels and clients</h2><div class=\"grid\">";
  const tunnelRows = [
    ["tunnels-opened", "tunnels opened", sum(series, "tamsel_tunnels_opened_total")],
    ["tunnels-open", "tunnels open now", sum(series, "tamsel_tunnels_open")],
    ["tunnels-failed", "tunnels failed", sum(series, "tamsel_tunnels_failed_total")],
  ];
  for (const s of series) {
    if (s.name === "tamsel_tunnels_failed_total") {
      tunnelRows.push(["tunnels-failed-" + s.labels.reason, "\u2003failed: " + s.labels.reason.replace(/_/g, " "), s.value]);
    }
  }
  tunnelRows.push(["tunnel-bytes-to-client", "tunnel bytes to clients", bytes(sum(series, "tamsel_client_bytes_total", { direction: "to_client", path: "tunnel" }))]);
  tunnelRows.push(["tunnel-bytes-from-client", "tunnel bytes from clients", bytes(sum(series, "tamsel_client_bytes_total", { direction: "from_client", path: "tunnel" }))]);
  html += table("Tunnels", tunnelRows);
  html += table("Client connections", [
    ["clients-open", "open now", sum(series, "tamsel_client_connections_open")],
    ["clients-accepted", "accepted", sum(series, "tamsel_client_connections_accepted_total")],
    ["clients-refused", "refused (not allowed)", sum(series, "tamsel_client_connections_refused_total")],
    ["accept-errors-descriptors", "accept errors: out of descriptors", sum(series, "tamsel_accept_errors_total", { kind: "descriptors_exhausted" })],
    ["accept-errors-other", "accept errors: other", sum(series, "tamsel_accept_errors_total", { kind: "other" })],
  ]);
  html += "</div><h2>Origins and upstreams</h2><div class=\"grid\">";
  html += table("Origin connections", [
    ["origin-dialled", "dialled", sum(series, "tamsel_origin_connections_dialled_total")],
    ["origin-reused", "reused", sum(series, "tamsel_origin_connections_reused_total")],
    ["origin-handed-over", "handed over between loops", sum(series, "tamsel_origin_connections_handed_over_total")],
    ["origin-surplus", "closed as surplus", sum(series, "tamsel_origin_connections_surplus_closed_total")],
    ["origin-idle", "idle now", sum(series, "tamsel_origin_connections_idle")],
  ]);
  html += table("Upstream proxies", [
    ["upstream-connected", "connected", sum(series, "tamsel_upstream_connections_total", { outcome: "connected" })],
    ["upstream-refused", "refused", sum(series, "tamsel_upstream_connections_total", { outcome: "refused" })],
    ["upstream-failed", "failed", sum(series, "tamsel_upstream_connections_total", { outcome: "failed" })],
  ]);
  html += "</div><h2>DNS</h2><div class=\"grid\">";
  const outcomes = ["answer", "nxdomain", "servfail", "timeout", "connect_failure", "truncated", "other"];
  const servers = [];
  for (const s of series) {
    if (s.name === "tamsel_dns_queries_total" && !servers.includes(s.labels.server)) servers.push(s.labels.server);
  }
  html += "<table><tr><th class=\"name\">server</th>";
  for (const o of outcomes) html += "<th>" + o.replace(/_/g, " ") + "</th>";
  html += "</tr>";
  for (const srv of servers) {
    html += "<tr><th class=\"name\">" + esc(srv) + "</th>";
    for (const o of outcomes) {
      html += "<td id=\"dns-" + esc(srv) + "-" + o + "\">" + sum(series, "tamsel_dns_queries_total", { server: srv, outcome: o }) + "</td>";
    }
    html += "</tr>";
  }
  html += "</table>";
  html += table("Address cache", [
    ["dns-cache-entries", "names cached", sum(series, "tamsel_dns_cache_entries")],
    ["dns-cache-hits", "hits", sum(series, "tamsel_dns_cache_hits_total")],
    ["dns-cache-misses", "misses", sum(series, "tamsel_dns_cache_misses_total")],
    ["dns-system-fallbacks", "handed to the system resolver", sum(series, "tamsel_dns_system_fallbacks_total")],
  ]);
  html += "</div><h2>Process</h2><div class=\"grid\">";
  html += table("Process", [
    ["process-fds", "open descriptors", sum(series, "tamsel_process_open_fds")],
    ["process-rss", "resident memory", bytes(sum(series, "tamsel_process_resident_memory_bytes"))],
    ["access-log-dropped", "access-log lines dropped", sum(series, "tamsel_access_log_dropped_lines_total")],
  ]);
  html += "</div>";
  document.getElementById("figures").innerHTML = html;
}

async function refresh() {
  const state = document.getElementById("state");
  try {
    const r = await fetch("/metrics", { cache: "no-store" });
    if (!r.ok) throw new Error("status " + r.status);
    render(parse(await r.text()));
    state.className = "";
    state.textContent = "Updated " + new Date().toLocaleTimeString() + ", every " + refreshMs / 1000 + " s.";
  } catch (e) {
    state.className = "failed";
    state.textContent = "Could not read /metrics (" + e.message + "); trying again.";
  }
  setTimeout(refresh, refreshMs);
}
refresh();
</script>
</body>
</html>
)html";

}  // namespace metrics
