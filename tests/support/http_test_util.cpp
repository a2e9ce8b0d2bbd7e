/*
 * Plain-socket HTTP/1.1 tools for tests: a client that sends requests and parses responses, and an
 * upstream server that answers from handlers set per path. Both sides parse through Conn, which
 * buffers what a socket delivers and hands out lines or exact byte counts. Client readers live in
 * a table keyed by descriptor, so bytes read too far are there for the next response. The upstream
 * runs one accepting thread and one worker per connection, sharing handlers, seen requests and
 * open descriptors under mu_.
 */
#include "http_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace hls::testing {

namespace {

// Header names are case-insensitive. The casts matter because tolower is undefined for negative
// char values.
bool IEq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

template <class V>
std::string GetIn(const V& v, const std::string& name) {
  for (const auto& [k, val] : v)
    if (IEq(k, name)) return val;
  return {};
}
// Keeps repeated fields, such as several Set-Cookie lines, in their order of arrival.
template <class V>
std::vector<std::string> AllIn(const V& v, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, val] : v)
    if (IEq(k, name)) out.push_back(val);
  return out;
}

// Buffered reader over a socket with a receive time-out.
class Conn {
 public:
  // The descriptor is borrowed: whoever opened it closes it.
  explicit Conn(int fd) : fd_(fd) {}
  // A closed peer, an error and a time-out all give false. Consumed bytes stay in buf_; only pos_
  // moves on.
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, size_t(n));
    return true;
  }
  // With "a\r\nbc" buffered, out becomes "a" and pos_ 3, leaving "bc" for the next call. Each
  // search restarts at pos_, so a CR and LF split over two reads are still found.
  bool line(std::string& out) {
    for (;;) {
      size_t p = buf_.find("\r\n", pos_);
      if (p != std::string::npos) {
        out = buf_.substr(pos_, p - pos_);
        pos_ = p + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Appends to out, so chunks add up to one body. If the input ends early, what did come is still
  // appended and the result is false.
  bool exact(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n)
      if (!fill()) {
        out.append(buf_.substr(pos_));
        pos_ = buf_.size();
        return false;
      }
    out.append(buf_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  void rest(std::string& out) {
    out.append(buf_.substr(pos_));
    pos_ = buf_.size();
    while (fill()) {
      out.append(buf_.substr(pos_));
      pos_ = buf_.size();
    }
  }
  // Bytes already buffered beyond what was consumed (pipelining).
  std::string leftover() const { return buf_.substr(pos_); }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Makes a read from a silent peer fail instead of hanging the test. 0 seconds would mean no limit.
void SetTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool ReadHeaders(Conn& c, std::vector<std::pair<std::string, std::string>>& headers) {
  std::string l;
  for (;;) {
    if (!c.line(l)) return false;
    if (l.empty()) return true;
    size_t colon = l.find(':');
    // Lines without a colon are skipped; a blank line ends the block.
    if (colon == std::string::npos) continue;
    std::string v = l.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    headers.emplace_back(l.substr(0, colon), v);
  }
}

bool ReadChunked(Conn& c, std::string& body) {
  std::string l;
  for (;;) {
    if (!c.line(l)) return false;
    // Sizes are hexadecimal and parsing stops at the first other character, so "1a;x=1" means 26
    // bytes.
    size_t n = std::stoul(l, nullptr, 16);
    if (n == 0) {
      // Trailer fields are read and dropped up to the blank line, which leaves the connection at
      // the next message.
      while (c.line(l) && !l.empty()) {
      }
      return true;
    }
    if (!c.exact(n, body)) return false;
    // Takes the line end that follows the chunk's data.
    if (!c.line(l)) return false;
  }
}

// Responses are read per connection; keep the reader alive across calls.
std::mutex gConnMu;
// Keyed by descriptor number, which the system reuses, so an entry must be dropped when its socket
// is done with.
std::map<int, std::unique_ptr<Conn>> gConns;

// The reference stays valid while other entries come and go, since each reader is allocated on its
// own. The lock covers only the table: a single descriptor must not be read by two threads at
// once.
Conn& ConnFor(int fd) {
  std::lock_guard<std::mutex> lock(gConnMu);
  auto& p = gConns[fd];
  if (!p) p = std::make_unique<Conn>(fd);
  return *p;
}

void ForgetConn(int fd) {
  std::lock_guard<std::mutex> lock(gConnMu);
  gConns.erase(fd);
}

}  // namespace

std::string HttpResponse::Get(const std::string& n) const { return GetIn(headers, n); }
std::vector<std::string> HttpResponse::All(const std::string& n) const { return AllIn(headers, n); }
bool HttpResponse::Has(const std::string& n) const { return !AllIn(headers, n).empty(); }
std::string SeenRequest::Get(const std::string& n) const { return GetIn(headers, n); }
std::vector<std::string> SeenRequest::All(const std::string& n) const { return AllIn(headers, n); }
bool SeenRequest::Has(const std::string& n) const { return !AllIn(headers, n).empty(); }

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, (sockaddr*)&a, sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  SetTimeout(fd, 20);
  // The number may have belonged to an earlier socket, whose unread bytes would otherwise show up
  // in this connection's first response.
  ForgetConn(fd);
  return fd;
}

int ConnectWithReadLimit(int port, int seconds) {
  int fd = Connect(port);
  if (fd >= 0) SetTimeout(fd, seconds);
  return fd;
}

bool SendAll(int fd, const std::string& d) {
  size_t off = 0;
  while (off < d.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// No value means there was no usable status line. A response cut short later is still returned,
// with complete left false.
std::optional<HttpResponse> ReadResponse(int fd, bool head) {
  Conn& c = ConnFor(fd);
  HttpResponse r;
  std::string status;
  if (!c.line(status)) return std::nullopt;
  // "HTTP/1.1 200 OK"
  size_t sp = status.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // For "HTTP/1.1 404 Not Found", sp is 8 and sp2 is 12, giving 404 and "Not Found".
  r.status = std::atoi(status.c_str() + sp + 1);
  size_t sp2 = status.find(' ', sp + 1);
  if (sp2 != std::string::npos) r.reason = status.substr(sp2 + 1);
  if (!ReadHeaders(c, r.headers)) return r;
  // These have no body even if they carry a Content-Length. The answer to a HEAD request cannot be
  // told from its bytes, so the caller says so.
  if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    r.complete = true;
    return r;
  }
  if (IEq(r.Get("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    r.complete = ReadChunked(c, r.body);
  } else if (r.Has("Content-Length")) {
    r.complete = c.exact(std::stoull(r.Get("Content-Length")), r.body);
  } else {
    // With neither chunks nor a length, the body runs until the connection closes.
    c.rest(r.body);
    r.complete = true;
  }
  return r;
}

std::optional<HttpResponse> Request(int port, const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headers, const std::string& body) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  bool hasHostOverride = false;
  for (const auto& h : headers) {
    if (h.rfind("Host:", 0) == 0) hasHostOverride = true;
  }
  // A Host given by the caller replaces the default one; the request is rebuilt so that it does
  // not carry both. The prefix check is case-sensitive.
  if (hasHostOverride) req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the server to close, so a body without a stated length also comes to an end.
  req += "Connection: close\r\n\r\n" + body;
  if (!SendAll(fd, req)) {
    ::close(fd);
    return std::nullopt;
  }
  auto r = ReadResponse(fd, method == "HEAD");
  // Dropped before the close: afterwards another thread could get the same number, and its new
  // reader would be erased.
  ForgetConn(fd);
  ::close(fd);
  return r;
}

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory itself
}

Upstream::Upstream() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so the system picks one and getsockname reads it back. Listening before
  // the thread starts lets clients connect at once.
  if (::bind(listenFd_, (sockaddr*)&a, sizeof a) != 0 || ::listen(listenFd_, 512) != 0)
    throw std::runtime_error("upstream: bind/listen failed");
  socklen_t len = sizeof a;
  getsockname(listenFd_, (sockaddr*)&a, &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Once the accepting thread is joined, conns_ and workers_ no longer grow;
// shutting the connections down then wakes workers blocked in recv.
Upstream::~Upstream() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, because each worker takes it on its way out and would otherwise wait
  // forever.
  for (auto& t : workers_) t.join();
}

// The path is matched without its query string. A second call for the same path replaces the
// handler, also while the server is running.
void Upstream::Handle(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[path] = std::move(h);
}

std::string Upstream::Response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body, bool withLength) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

void Upstream::Serve(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body) {
  // The lambda owns copies, so the answer can be repeated for every request.
  Handle(path, [status, headers, body](int fd, const SeenRequest& req) {
    std::string r = Response(status, headers, body);
    // A HEAD answer is the GET head, Content-Length included, without the body.
    if (req.method == "HEAD") r.resize(r.size() - body.size());
    return SendAll(fd, r);
  });
}

int Upstream::open() {
  std::lock_guard<std::mutex> lock(mu_);
  return int(conns_.size());
}

// Returns a copy, since workers go on adding requests.
std::vector<SeenRequest> Upstream::Seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

SeenRequest Upstream::Last() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.empty() ? SeenRequest{} : seen_.back();
}

void Upstream::acceptLoop() {
  while (!stop_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    connections_++;
    std::lock_guard<std::mutex> lock(mu_);
    conns_.push_back(fd);
    // A finished worker stays in the list until the destructor joins it.
    workers_.emplace_back([this, fd] { serveConn(fd); });
  }
}

void Upstream::serveConn(int fd) {
  SetTimeout(fd, 30);
  Conn c(fd);
  for (;;) {
    SeenRequest req;
    std::string line;
    if (!c.line(line)) break;
    // For "GET /a?b=1 HTTP/1.1", a is 3 and b is 10, so the target is "/a?b=1" and the path below
    // "/a". A line with fewer than two spaces ends the connection.
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b == a) break;
    req.method = line.substr(0, a);
    req.target = line.substr(a + 1, b - a - 1);
    if (!ReadHeaders(c, req.headers)) break;
    if (IEq(req.Get("Transfer-Encoding"), "chunked")) {
      if (!ReadChunked(c, req.body)) break;
    } else if (req.Has("Content-Length")) {
      if (!c.exact(std::stoull(req.Get("Content-Length")), req.body)) break;
    }
    std::string path = req.target.substr(0, req.target.find('?'));
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a test that has its answer also finds the request in
      // Seen().
      seen_.push_back(req);
      auto it = handlers_.find(path);
      // The handler is copied and called without the lock, so a slow one does not hold up other
      // connections and may itself call Handle or Seen.
      if (it != handlers_.end()) h = it->second;
    }
    bool keep;
    if (h) {
      // The handler writes its raw answer to fd; returning true keeps the connection for another
      // request.
      keep = h(fd, req);
    } else {
      keep = SendAll(fd, Response(404, {{"Content-Type", "text/plain"}}, "no such path"));
    }
    if (!keep) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Removing and closing under one lock keeps the destructor from shutting down a number that has
  // since been given to another file.
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(conns_, fd);
  ::close(fd);
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call has room for everything;
  // the string is then cut to what was written.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = (Bytef*)data.data();
  z.avail_in = uInt(data.size());
  z.next_out = (Bytef*)out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace hls::testing
