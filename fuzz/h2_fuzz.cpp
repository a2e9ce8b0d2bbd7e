// HTTP/2 connection fuzz target: the input is what a client sends on one
// connection after the connection preface (added here), served by the real
// session (h2::Serve) over an in-memory transport with small handlers. No
// crash, the session ends once the input is used up, and what it writes
// stays within a small multiple of the input.
// Build: see fuzz/run (links the server, net and log sources and nghttp2).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "log/logger.h"
#include "server/h2_conn.h"

namespace asio = boost::asio;
using namespace hls::server;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads hand out the input in slices whose sizes vary with the input, as a
// network splits a stream; writes are counted.
class MemTransport final : public h2::Transport {
 public:
  MemTransport(std::string in, size_t slice, size_t& written) : in_(std::move(in)), slice_(slice), written_(written) {}

  asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    if (pos_ >= in_.size() || cancelled_) co_return std::pair{boost::system::error_code(asio::error::eof), size_t(0)};
    size_t n = std::min({slice_, in_.size() - pos_, b.size()});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    slice_ = slice_ * 7 % 4093 + 1;
    co_return std::pair{boost::system::error_code(), n};
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer b) override {
    written_ += b.size();
    co_return boost::system::error_code();
  }
  void Cancel() override { cancelled_ = true; }
  void Close() override {}

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t slice_;
  size_t& written_;
  bool cancelled_ = false;
};

// "/echo" answers the request body, "/big" 100 KB, "/early" answers
// without reading the body, "/now" a whole small answer taken at once,
// anything else a few bytes.
asio::awaitable<void> Handle(Request& req, ResponseWriter& w) {
  if (req.url.Path == "/early") {
    co_await w.Write("early");
    co_return;
  }
  if (req.url.Path == "/now") {
    hls::Error e;
    if (!w.WriteNow(201, "now", e)) {
      co_await w.WriteHead(201);
      co_await w.Write("now");
    }
    co_return;
  }
  if (req.url.Path == "/big") {
    static const std::string big(100 * 1024, 'b');
    w.header().Set("Content-Length", std::to_string(big.size()));
    co_await w.Write(big);
    co_return;
  }
  char buf[1024];
  size_t total = 0;
  for (;;) {
    hls::io::ReadResult r = co_await req.body->Read(buf, sizeof buf);
    if (req.url.Path == "/echo" && r.n > 0 && co_await w.Write(std::string_view(buf, r.n))) co_return;
    total += r.n;
    if (r.err) break;
  }
  co_await w.Write(std::to_string(total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(kPreface);
  in.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  H2Options o;
  o.logger = &hls::log::Default().GetLogger("orvo");
  o.idleTimeout = std::chrono::milliseconds(0);
  o.maxResetsPerSecond = 50;
  o.maxEmptyFramesPerSecond = 100;
  o.maxHeaderListSize = 8192;
  o.initialWindowSize = 65535;
  asio::io_context ctx;
  size_t written = 0;
  bool ended = false;
  auto io = std::make_unique<MemTransport>(std::move(in), size_t(data[0]) + 1, written);
  asio::co_spawn(ctx, h2::Serve(std::move(io), Handle, "192.0.2.1:4000", o, ctx.get_executor()),
                 [&](std::exception_ptr e) {
                   if (e) std::abort();
                   ended = true;
                 });
  ctx.run();
  if (!ended) std::abort();
  // The server's SETTINGS and a GOAWAY, then at most a bounded answer per
  // input byte (a PING is answered by a PING, a small request by a small
  // answer; "/big" by 100 KB per HEADERS block of a dozen bytes or more).
  if (written > 65536 + 16384 * size) std::abort();
  return 0;
}
