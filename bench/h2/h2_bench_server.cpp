// A minimal HTTPS server for the HTTP/2 benchmark: the standard engine (TLS,
// ALPN, the HTTP/2 session) in front of one handler that answers every
// request with the same body.
//
//   h2_bench_server <port> <cert.pem> <key.pem> [body bytes = 102400] [threads = 0: one per core]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/engine.h"

namespace {

boost::asio::awaitable<void> Serve(const std::string& body, hls::server::ResponseWriter& w) {
  w.header().Set("Content-Type", "video/mp2t");
  w.header().Set("Content-Length", std::to_string(body.size()));
  co_await w.Write(body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem> [body bytes] [threads]\n", argv[0]);
    return 2;
  }
  size_t size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100 * 1024;
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = char('A' + i % 26);

  hls::server::Config c;
  c.Address = std::string(":") + argv[1];
  c.TLSCertFile = argv[2];
  c.TLSKeyFile = argv[3];
  c.Threads = argc > 5 ? std::atoi(argv[5]) : 0;
  auto engine = hls::server::NewWithConfig(c);
  engine->SetHandler([&body](hls::server::Request&, hls::server::ResponseWriter& w) { return Serve(body, w); });
  hls::Error err = engine->Start();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
