/*
 * Runs a real nginx as a child process on listening sockets that this process opens first. The
 * constructor binds one port per server, writes a configuration naming those ports, then forks and
 * execs nginx with the socket numbers in its environment. The parent closes its own copies and,
 * when the first server is plain, sends one probe request. Logs and documents live in the
 * temporary directory, so the accessors simply read files there. stop() ends the child and serves
 * both the destructor and a failed start.
 */
#include "support/nginx_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/raw_socket.hpp"

namespace testsupport {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
// One access-log line: connection serial, requests on it so far, request line, status, body
// bytes sent, and the request's Accept-Encoding and User-Agent.
constexpr const char* kLogFormat =
    "  log_format tamsel '$connection $connection_requests \"$request\" $status "
    "$body_bytes_sent \"$http_accept_encoding\" \"$http_user_agent\"';\n";

// A listening socket on a local IPv4 address and a port the kernel chose.
int listenOn(const std::string& address, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port asks the kernel to pick a free one; getsockname below reads the choice back
  // into the same structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 511) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address);
  }
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

bool Nginx::installed() { return ::access(kNginx, X_OK) == 0; }

Nginx::Nginx(std::vector<Server> servers) {
  if (!installed()) throw std::runtime_error("nginx is not installed");
  const std::string d = dir_.path();
  std::vector<int> fds;
  std::string inherited;
  std::string blocks;
  for (const auto& s : servers) {
    std::uint16_t port = 0;
    fds.push_back(listenOn(s.address, port));
    ports_.push_back(port);
    // Each number ends in a semicolon, the form nginx parses: descriptors 5 and 6 give "5;6;".
    inherited += std::to_string(fds.back()) + ";";
    // nginx matches inherited sockets to listen directives by address and port, so both must equal
    // what listenOn bound; otherwise it would try to bind a socket of its own.
    blocks += "  server {\n    listen " + s.address + ":" + std::to_string(port) +
              (s.tls ? " ssl" : "") + ";\n    root " + d + "/www;\n    access_log " + d + "/logs/" +
              s.name + ".access tamsel;\n";
    if (s.tls) {
      blocks +=
          "    ssl_certificate " + s.certFile + ";\n    ssl_certificate_key " + s.keyFile + ";\n";
    }
    blocks += s.extra + "\n  }\n";
  }
  dir_.write("logs/error.log", "");
  dir_.write("www/index.html", "<html>tamsel test origin</html>\n");
  // Run as root (as tests are), the worker stays root so it can read the private directory.
  const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  // With "daemon off" the forked process itself stays the nginx master, so pid_ is the process
  // that stop() signals and waits for.
  dir_.write("nginx.conf",
             user + "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                 "/logs/error.log notice;\n"
                 "events { worker_connections 1024; }\n"
                 "http {\n  default_type application/octet-stream;\n"
                 "  types { text/html html; text/plain txt; }\n"
                 "  client_body_temp_path " +
                 d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n  fastcgi_temp_path " +
                 d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n  scgi_temp_path " +
                 d + "/tmp/scgi;\n  keepalive_requests 100000;\n" + std::string(kLogFormat) +
                 blocks + "}\n");
  // nginx creates the last directory of each temp path itself but not the parent, which has to
  // exist beforehand.
  dir_.write("tmp/.keep", "");

  const std::string conf = d + "/nginx.conf";
  const std::string errLog = d + "/logs/error.log";
  const std::string env = "NGINX=" + inherited;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // nginx ends with the test process, even when that one crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The listening sockets go across exec; nginx takes them from the NGINX variable.
    for (int fd : fds) ::fcntl(fd, F_SETFD, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    // What nginx prints to standard error joins the file errorLog() reads, so a failed start can
    // be explained. Append mode keeps the two writers from overwriting each other.
    int err = ::open(errLog.c_str(), O_WRONLY | O_APPEND);
    ::dup2(err >= 0 ? err : devnull, STDERR_FILENO);
    const char* argv[] = {kNginx,       "-p", d.c_str(),      "-c",
                          conf.c_str(), "-e", errLog.c_str(), nullptr};
    // This is the child's whole environment; nothing from the test process's own leaks in.
    const char* envp[] = {env.c_str(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    ::execve(kNginx, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  // A copy left open here would keep the port listening after nginx has ended, and clients would
  // hang instead of being refused.
  for (int fd : fds) ::close(fd);

  // nginx holds the sockets already; one answered request shows it is serving.
  const bool firstPlain = !servers.front().tls;
  // The probe speaks plain HTTP, so with a TLS server in front the constructor returns without
  // waiting for an answer.
  if (firstPlain) {
    RawSocket probe = RawSocket::connect(ports_.front(), servers.front().address);
    probe.sendAll("GET /index.html HTTP/1.0\r\n\r\n");
    const std::string answer = probe.readToEnd(std::chrono::seconds(10));
    // The HTTP/1.0 request makes nginx close the connection after answering, which ends readToEnd.
    // stop() is called by hand because the destructor does not run when a constructor throws.
    if (answer.rfind("HTTP/1.1 200", 0) != 0) {
      stop();
      throw std::runtime_error("nginx did not come up (it answered \"" + answer + "\"):\n" +
                               errorLog());
    }
  }
}

Nginx::~Nginx() { stop(); }

void Nginx::stop() {
  // After a stop pid_ is -1, so a second call does nothing. Passing -1 to kill would signal all
  // processes it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 while the child still runs; an exit or an error ends the loop. Past the
  // deadline the child is killed and then waited for, so no zombie stays behind.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void Nginx::put(const std::string& path, const std::string& content) const {
  dir_.write("www/" + path, content);
}

std::string Nginx::accessLog(const std::string& name) const {
  return dir_.read("logs/" + name + ".access");
}

std::vector<std::vector<std::string>> Nginx::accessEntries(const std::string& name,
                                                           std::size_t atLeast) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(accessLog(name));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> words;
      std::istringstream w(line);
      // Splitting ignores the quotes: 7 1 "GET /a HTTP/1.1" 200 5 gives "GET, /a and HTTP/1.1" as
      // words 2 to 4, and the status as word 5.
      for (std::string word; w >> word;) words.push_back(word);
      out.push_back(std::move(words));
    }
    // After the deadline the result may hold fewer than atLeast lines, so callers have to check
    // its size.
    if (out.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string Nginx::errorLog() const { return dir_.read("logs/error.log"); }

}  // namespace testsupport
