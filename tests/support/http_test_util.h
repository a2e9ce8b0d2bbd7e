// Test helpers: a small blocking HTTP/1.1 client, a programmable upstream
// server on 127.0.0.1, and a relay started in-process on a free port. Plain
// POSIX sockets and threads keep these fast to compile and independent of
// the code under test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hls::testing {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  bool chunked = false;
  bool complete = false;  // body framing ended properly (length reached or last chunk)
  std::string Get(const std::string& name) const;  // first value, case-insensitive
  std::vector<std::string> All(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// Connects to 127.0.0.1:port; -1 on failure.
int Connect(int port);
// Connect, with reads that give up after seconds (in place of the usual 20),
// so that a server that never answers or never closes fails a test instead
// of hanging it.
int ConnectWithReadLimit(int port, int seconds);
bool SendAll(int fd, const std::string& data);
// Reads one response from fd (HEAD: no body). Returns nullopt on a closed or
// broken connection before a status line.
std::optional<HttpResponse> ReadResponse(int fd, bool head = false);
// One request on a new connection: method, target, extra header lines.
std::optional<HttpResponse> Request(int port, const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headers = {}, const std::string& body = {});
inline std::optional<HttpResponse> Get(int port, const std::string& target,
                                       const std::vector<std::string>& headers = {}) {
  return Request(port, "GET", target, headers);
}
// Number of open file descriptors of this process.
int OpenFds();

// What the upstream server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Get(const std::string& name) const;
  std::vector<std::string> All(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// A scriptable upstream: handlers by exact path (without query) write raw
// bytes to the connection themselves, so faults (resets, stalls, bad
// framing) are easy to stage.
class Upstream {
 public:
  // conn: the socket; req: the parsed request. Return false to close the
  // connection after the handler, true to keep it alive.
  using Handler = std::function<bool(int conn, const SeenRequest& req)>;

  Upstream();
  ~Upstream();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Handle(const std::string& path, Handler h);
  // Convenience: a complete response with Content-Length.
  void Serve(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers,
             std::string body);
  std::vector<SeenRequest> Seen();
  SeenRequest Last();
  int connections() const { return connections_.load(); }
  // Connections open right now (accepted and not yet closed).
  int open();

  static std::string Response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, bool withLength = true);

 private:
  void acceptLoop();
  void serveConn(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
};

// gzip-compresses data (zlib).
std::string Gzip(const std::string& data);

}  // namespace hls::testing
