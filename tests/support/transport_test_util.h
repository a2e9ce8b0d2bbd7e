// Local servers and helpers for the transport tests: scripted raw HTTP
// servers (plain or TLS) on 127.0.0.1, a coroutine runner, and small
// utilities (self-signed certificates, open descriptor count).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/transport.h"

namespace tt {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using hls::Error;
using hls::net::ClientRequest;
using hls::net::ClientResponse;

// One accepted connection of a test server, plain or TLS.
struct Stream {
  explicit Stream(tcp::socket s) : sock(std::move(s)) {}
  // Up to n bytes from the peer; 0 at end of stream or on an error.
  asio::awaitable<size_t> ReadSome(char* p, size_t n);
  // Exactly n bytes, or false.
  asio::awaitable<bool> ReadExact(std::string& out, size_t n);
  asio::awaitable<bool> Write(std::string_view data);
  // Sends a reset (RST) instead of an orderly close.
  void Reset();

  tcp::socket sock;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  std::string in;  // bytes read but not yet used
};

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool chunked = false;
  std::string Get(std::string_view name) const;  // first value, case-insensitive name
  int Count(std::string_view name) const;
};

// Reads one request with its body (Content-Length or chunked); nullopt at
// end of stream or on malformed input.
asio::awaitable<std::optional<Request>> ReadRequest(Stream& s);

// "HTTP/1.1 200 OK\r\nContent-Length: n\r\n" + extra + "\r\n" + body.
std::string Response(std::string_view body, std::string_view extraHeaders = "", int status = 200);

class Server {
 public:
  using Handler = std::function<asio::awaitable<void>(Stream&)>;
  // Listens on 127.0.0.1 (a free port); tls set: TLS handshake first.
  Server(asio::io_context& ioc, Handler h, ssl::context* tls = nullptr);
  ~Server();
  uint16_t port() const { return port_; }
  void Stop();  // stops accepting
  std::string Url(std::string_view path, bool https = false) const;
  int accepted() const { return st_->accepted; }
  int live() const { return st_->live; }

 private:
  struct State {
    std::atomic<int> accepted{0};
    std::atomic<int> live{0};
  };
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(tcp::socket s);

  asio::io_context& ioc_;
  Handler handler_;
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Runs body on ioc (with `threads` threads) until it completes; returns
// false when it threw (the exception is reported through ADD_FAILURE).
bool RunAsync(asio::io_context& ioc, std::function<asio::awaitable<void>()> body, int threads = 1);
asio::awaitable<void> Sleep(std::chrono::milliseconds d);
// Waits until pred() holds, up to limit; returns pred().
asio::awaitable<bool> WaitFor(std::function<bool()> pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads the whole body with reads of bufSize; the error is empty at a clean end.
asio::awaitable<std::pair<Error, std::string>> ReadBody(ClientResponse& r, size_t bufSize = 64 * 1024);
// A GET of url through t.
asio::awaitable<std::pair<Error, std::unique_ptr<ClientResponse>>> Get(hls::net::Transport& t, const std::string& url);
ClientRequest MakeRequest(const std::string& method, const std::string& url);
// A request body source yielding data in pieces of the given sizes (cycled;
// never more than asked for), then the end.
std::shared_ptr<hls::io::AsyncReader> Source(std::string data, std::vector<size_t> pieces = {65536});

// Deterministic pseudo-random bytes.
std::string Bytes(size_t n, uint32_t seed = 1);
int CountOpenFds();

// A self-signed certificate and key in a fresh temporary directory.
struct Cert {
  std::string dir, certFile, keyFile;
};
Cert MakeCert(const std::string& subjectAltName);
std::unique_ptr<ssl::context> ServerContext(const Cert& c);

}  // namespace tt
