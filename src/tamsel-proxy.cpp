// Start-up: reads and checks the options, finds the outgoing address, assembles the resolver,
// the bound dialer and the proxy engine, starts serving and writes the banner.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/flag_set.hpp"
#include "config/settings.hpp"
#include "dial/bound_dialer.hpp"
#include "forward/http_transport.hpp"
#include "log/access_log.hpp"
#include "log/writer.hpp"
#include "metrics/counters.hpp"
#include "metrics/process_figures.hpp"
#include "metrics/status_server.hpp"
#include "net/asio.hpp"
#include "net/connect.hpp"
#include "net/event_loop.hpp"
#include "net/interfaces.hpp"
#include "net/listener.hpp"
#include "net/own_endpoints.hpp"
#include "net/process.hpp"
#include "net/sockets.hpp"
#include "proxy/engine.hpp"
#include "proxy/startup_checks.hpp"
#include "resolver/hosts.hpp"
#include "resolver/resolver.hpp"
#include "server/drain.hpp"
#include "upstream/upstream.hpp"
#include "util/strings.hpp"

namespace startup {

constexpr std::string_view kBanner = "TamselProxy listen on %s outgoing from %s";
constexpr std::string_view kNeedAddress = "IP address or Interface must be specified";
constexpr std::string_view kNeedDns = "DNS servers must be specified";
constexpr std::string_view kNoIPv4 = "interface %s has no IPv4 address";
constexpr std::string_view kHelpLine = "  -h   : show help usage\n";
constexpr std::string_view kBindDeviceNeedsIf =
    "TAMSEL_BIND_DEVICE=1 needs an interface given with -if";
constexpr std::string_view kCannotBindDevice =
    "TAMSEL_BIND_DEVICE: cannot bind sockets to interface %s: %s";
constexpr std::string_view kMetricsOnProxyPort =
    "TAMSEL_METRICS_LISTEN %s is the proxy's own listen address: the metrics need a port of "
    "their own";

// The options, written while the command line is parsed and only read afterwards.
std::string listen;
std::string ip;
std::string iface;
std::string dnsServers;
bool verbose = false;

[[noreturn]] void fatal(std::string_view line) {
  logging::writeLine(line);
  std::_Exit(1);
}

// The outgoing address of an interface: its first IPv4 address, cut at a "/" if one is present.
std::string getIpFromInterface(const std::string& name) {
  auto addrs = net::systemInterfaces().ipv4Addresses(name);
  if (!addrs.ok()) fatal(addrs.error().message);
  if (addrs->empty()) fatal(util::fill(kNoIPv4, {name}));
  std::string first = addrs->front();
  return first.substr(0, first.find('/'));
}

// Splits the server list at every single blank; consecutive blanks give empty entries.
std::vector<std::string> splitServers(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto blank = text.find(' ', start);
    out.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return out;
}

// The upstream proxies the environment names, as the dial function is given them: a user who
// names an upstream has chosen its address, so the deny list does not apply to dialling it.
std::vector<std::string> upstreamAddresses(const util::EnvReader& env) {
  std::vector<std::string> out;
  const upstream::TunnelUpstream tunnel = upstream::tunnelUpstream(env);
  if (tunnel.kind != upstream::UpstreamKind::None) out.push_back(tunnel.address);
  // Asked for a destination that NO_PROXY cannot exempt, so that the upstream shows.
  util::EnvReader withoutExemptions = [&env](const std::string& name) {
    return name == "NO_PROXY" || name == "no_proxy" ? std::string() : env(name);
  };
  auto plain = upstream::chooseUpstream("upstream.check:80", withoutExemptions);
  if (plain.ok() && plain.value()) out.push_back(plain.value()->address);
  return out;
}

// Where the listening sockets are bound: the same socket on every loop, so the first one's.
std::vector<net::tcp::endpoint> listeningEndpoints(
    const std::vector<net::tcp::acceptor>& acceptors) {
  std::vector<net::tcp::endpoint> out;
  for (const auto& acceptor : acceptors) {
    asio::error_code ec;
    const auto ep = acceptor.local_endpoint(ec);
    if (!ec && std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  }
  return out;
}

// Whether two listening endpoints take the same port on a common address.
bool overlaps(const net::tcp::endpoint& a, const net::tcp::endpoint& b) {
  return a.port() == b.port() && (a.address() == b.address() || a.address().is_unspecified() ||
                                  b.address().is_unspecified());
}

// The metrics listener with what it reads at each scrape; null when no address was given.
std::unique_ptr<metrics::StatusServer> startMetrics(
    const config::Settings& settings, const std::vector<net::tcp::acceptor>& acceptors,
    std::vector<std::string> servers, std::shared_ptr<const resolver::Resolver> resolver,
    std::shared_ptr<logging::AccessLog> accessLog, const proxy::Engine* engine) {
  if (settings.metricsListen.empty()) return nullptr;
  // Before any loop runs: from here on every loop counts.
  metrics::enable();
  metrics::ReadingsFunc readings = [servers = std::move(servers), resolver, accessLog, engine] {
    metrics::Readings r;
    r.dnsServers = servers;
    r.cacheEntries = static_cast<std::int64_t>(resolver->expiring ? resolver->expiring->size()
                                                                  : resolver::dnsCaches.size());
    r.originIdle = static_cast<std::int64_t>(engine->idleOriginConnections());
    if (accessLog) r.accessLogDropped = static_cast<std::int64_t>(accessLog->droppedTotal());
    r.openDescriptors = metrics::openDescriptors();
    r.residentBytes = metrics::residentBytes();
    return r;
  };
  auto started = metrics::StatusServer::start(settings.metricsListen, std::move(readings));
  if (!started.ok()) fatal(started.error().message);
  for (const auto& ep : listeningEndpoints(acceptors)) {
    if (overlaps(ep, started.value()->endpoint())) {
      fatal(util::fill(kMetricsOnProxyPort, {settings.metricsListen}));
    }
  }
  return std::move(started.value());
}

// The outgoing address when it is a numeric IPv4 address.
std::optional<asio::ip::address_v4> outgoingV4(const std::string& text) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

int run(int argc, char** argv) {
  net::startProcess();
  std::string program = argc > 0 ? argv[0] : "tamsel-proxy";
  cli::FlagSet flags(program);
  flags.stringVar(&listen, "listen", "localhost:8080", "listen on address");
  flags.stringVar(&ip, "ip", "", "outgoing address");
  flags.stringVar(&iface, "if", "", "outgoing interface");
  flags.stringVar(&dnsServers, "dns", "8.8.8.8 8.8.4.4", "dns servers");
  flags.boolVar(&verbose, "verbose", false, "verbose output");
  flags.setUsage([&flags] {
    std::string text = "Usage of " + flags.program() + ":\n";
    for (const cli::Flag* f : flags.sorted()) {
      text += "  -" + f->name + "=";
      text += f->isSwitch ? f->defaultText : util::quote(f->defaultText);
      text += ": " + f->usage + "\n";
    }
    text += kHelpLine;
    flags.print(text);
  });

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.parse(args)) {
    case cli::ParseOutcome::Ok:
      break;
    case cli::ParseOutcome::Help:
    case cli::ParseOutcome::Error:
      return 2;
  }

  if (ip.empty() && !iface.empty()) ip = getIpFromInterface(iface);
  if (ip.empty()) fatal(kNeedAddress);
  if (dnsServers.empty()) fatal(kNeedDns);
  std::vector<std::string> servers = splitServers(dnsServers);
  auto read = config::readSettings(util::processEnv());
  if (!read.ok()) fatal(read.error().message);
  // Read once, before any loop runs; every part that needs it keeps a pointer to it.
  auto settings = std::make_shared<const config::Settings>(std::move(read.value()));
  if (settings->bindDevice) {
    if (iface.empty()) fatal(kBindDeviceNeedsIf);
    auto probe = net::probeBindToDevice(iface);
    if (!probe.ok()) fatal(util::fill(kCannotBindDevice, {iface, probe.error().message}));
  }

  net::prepareForServing();

  // One event loop per core unless set otherwise (one in all on Windows, see eventLoopCount),
  // each run by one thread.
  // Every loop accepts on the same listening socket and keeps what it accepts: a client
  // connection, the origin connections it uses and the tunnels it opens are served on that one
  // loop, so its requests do not wake another thread.
  const unsigned threads = net::eventLoopCount(settings->eventLoops);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    auto started = net::startEventLoop(*loops.back());
    if (!started.ok()) fatal(started.error().message);
  }

  auto first = net::listen(loops.front()->get_executor(), listen);
  if (!first.ok()) fatal(first.error().message);
  std::vector<net::tcp::acceptor> acceptors;
  for (unsigned i = 1; i < threads; ++i) {
    auto also = net::listenAlso(first.value(), loops[i]->get_executor());
    if (!also.ok()) fatal(also.error().message);
    acceptors.push_back(std::move(also.value()));
  }
  acceptors.insert(acceptors.begin(), std::move(first.value()));
  // Every dial is checked against the listening sockets, so that no request, and no upstream,
  // makes the proxy connect to itself.
  auto own =
      std::make_shared<const net::OwnEndpoints>(listeningEndpoints(acceptors), outgoingV4(ip));
  std::string_view listenHost, listenPort;
  if (!net::splitHostPort(listen, listenHost, listenPort)) listenHost = {};
  if (auto loop = proxy::upstreamLoop(util::processEnv(), *own, listenHost)) fatal(*loop);

  resolver::Resolver built{servers, ip};
  dial::DialOptions dialing;
  if (settings->dnsStrict) {
    built.strict = true;
    dialing.strict = true;
    dialing.hosts = std::make_shared<resolver::HostsFile>(resolver::systemHostsPath());
  }
  const auto cacheLimit = static_cast<std::size_t>(settings->dnsCacheMax);
  resolver::dnsCaches.setLimit(cacheLimit);
  if (settings->dnsTtl) built.expiring = std::make_shared<resolver::ExpiringCache>(cacheLimit);
  if (settings->bindDevice) {
    built.device = iface;
    dialing.device = iface;
  }
  dialing.deny = settings->denyDestinations;
  if (!dialing.deny.empty()) dialing.denyExempt = upstreamAddresses(util::processEnv());
  dialing.connectTimeout = settings->connectTimeout;
  dialing.own = own;
  auto resolver = std::make_shared<const resolver::Resolver>(std::move(built));
  // After the descriptor limit was raised: the bound on idle origin connections follows it.
  proxy::EngineConfig engineConfig;
  engineConfig.transport = forward::makeHttpTransport(
      util::processEnv(), {settings->maxIdle, settings->idlePerOrigin, settings->originKeepAlive});
  engineConfig.dial = dial::boundDialer(resolver, ip, std::move(dialing));
  engineConfig.settings = settings;
  engineConfig.verbose = verbose;
  std::shared_ptr<logging::AccessLog> accessLog;
  if (!settings->accessLog.empty()) {
    auto opened = logging::AccessLog::open(settings->accessLog);
    if (!opened.ok()) fatal(opened.error().message);
    accessLog = std::move(opened.value());
    engineConfig.accessLog = accessLog;
    // Only with an access log: otherwise SIGHUP ends the process, as it always did.
    net::reopenAfterRotation(loops.front()->get_executor(), accessLog);
  }
  // run() never returns, so the engine lives until the process ends.
  auto engine = std::make_unique<proxy::Engine>(std::move(engineConfig));

  // Like the engine, it lives until the process ends.
  server::Drain drain;
  const bool drains = settings->drainLimit.count() > 0;
  for (auto& acceptor : acceptors) {
    asio::co_spawn(acceptor.get_executor(),
                   engine->serve(acceptor, drains ? &drain.watch(acceptor) : nullptr),
                   [&drain](std::exception_ptr ep, util::Error err) {
                     if (!ep && drain.stopping()) return;  // the drain closed it
                     fatal(ep ? net::exceptionText(ep) : err.message);
                   });
  }
  // Like the engine, it lives until the process ends.
  auto status = startMetrics(*settings, acceptors, servers, resolver, accessLog, engine.get());
  const proxy::StartupFacts facts{ip, servers, util::processEnvNames()};
  for (const std::string& warning :
       proxy::startupWarnings(facts, util::processEnv(), net::localIPv4Addresses)) {
    logging::writeLine(warning);
  }
  if (drains) {
    // The lines of the requests that finished while draining reach the file before the end.
    server::drainOnStopSignal(drain, loops.front()->get_executor(), settings->drainLimit,
                              [accessLog] {
                                if (accessLog) accessLog->sync();
                              });
  }
  logging::writeLine(util::fill(kBanner, {listen, ip}));

  // Work guards keep a loop running while it has no connection yet.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([loop = loops[i].get()] {
      for (;;) loop->run();
    });
  }
  // The main flow serves too and never returns: the process ends only when it is killed.
  for (;;) loops.front()->run();
}

}  // namespace startup

int main(int argc, char** argv) { return startup::run(argc, argv); }
