// HTTP/1.1 connection fuzz target: the input is what a client sends on one
// connection, served by the real connection loop (h1::Serve) over an
// in-memory stream with a trivial handler. No crash, the loop ends once the
// input is used up, and what it writes stays within a small multiple of the
// input (no answer grows without bound).
// Build: see fuzz/run (links the web, net and log sources).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "server/http1_impl.h"

namespace asio = boost::asio;
using namespace hls::server;

namespace {

// Stands in for the socket under the connection: watching the peer and
// time-outs have nothing to act on in memory.
struct NullSocket {
  using executor_type = asio::any_io_executor;
  executor_type ex;
  executor_type get_executor() const { return ex; }
  void cancel(boost::system::error_code&) {}
  int native_handle() const { return -1; }
  asio::ip::tcp::endpoint local_endpoint(boost::system::error_code&) const {
    return {asio::ip::make_address_v4("192.0.2.2"), 8080};
  }
  template <class Handler>
  void async_wait(asio::socket_base::wait_type, Handler&&) {}  // never completes: nothing to watch
};

// Reads come from the input in slices whose sizes vary with the input, as a
// network splits a stream; writes are collected.
class MemStream {
 public:
  using executor_type = asio::any_io_executor;
  MemStream(executor_type ex, std::string_view in, size_t slice) : sock_{ex}, in_(in), slice_(slice) {}

  executor_type get_executor() const { return sock_.ex; }
  NullSocket& socket() { return sock_; }
  template <class Duration>
  void expires_after(Duration) {}
  void expires_never() {}
  void cancel() {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::system::error_code ec;
          size_t n = 0;
          if (pos_ >= in_.size()) {
            ec = asio::error::eof;
          } else {
            size_t want = std::min(slice_, in_.size() - pos_);
            n = asio::buffer_copy(b, asio::buffer(in_.data() + pos_, want));
            pos_ += n;
            slice_ = slice_ * 7 % 4093 + 1;
          }
          complete(std::move(handler), ec, n);
        },
        token, bufs);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          size_t n = asio::buffer_size(b);
          size_t at = out.size();
          out.resize(at + n);
          asio::buffer_copy(asio::buffer(out.data() + at, n), b);
          complete(std::move(handler), {}, n);
        },
        token, bufs);
  }

  std::string out;

 private:
  template <class Handler>
  void complete(Handler h, boost::system::error_code ec, size_t n) {
    auto ex = asio::get_associated_executor(h, sock_.ex);
    asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  NullSocket sock_;
  std::string_view in_;
  size_t pos_ = 0;
  size_t slice_;
};

// "/early" answers without reading the body, "/now" a whole small answer
// taken at once, "/head" sends a 207 head before reading it, every other
// target reads the body and answers its size.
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
  if (req.url.Path == "/head") {
    co_await w.WriteHead(207);
    co_await w.Flush();
  }
  char buf[1024];
  size_t total = 0;
  for (;;) {
    hls::io::ReadResult r = co_await req.body->Read(buf, sizeof buf);
    total += r.n;
    if (r.err) break;
  }
  co_await w.Write(std::to_string(total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static Config cfg = [] {
    Config c;
    c.MaxHeaderBytes = 8192;
    c.MaxRequestBodySize = 1 << 20;
    return c;
  }();
  static const ServeFn serve = Handle;
  asio::io_context ctx;
  MemStream s(ctx.get_executor(), in, size_t(data[0]) + 1);
  ConnSettings cs{&cfg, &serve, nullptr};
  bool ended = false;
  asio::co_spawn(ctx, h1::Serve(s, cs, "192.0.2.1:4000", false), [&](std::exception_ptr e) {
    if (e) std::abort();
    ended = true;
  });
  ctx.run();
  if (!ended) std::abort();
  // HTTP1_FUZZ_SHOW=1 prints what the connection answered (for a look at one input).
  static const bool show = std::getenv("HTTP1_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "----\n%s\n", s.out.c_str());
  // Every answer begins with a status line; none is larger than a few
  // hundred bytes and each needs at least a request line of input.
  if (!s.out.empty() && s.out.compare(0, 9, "HTTP/1.1 ") != 0 && s.out.compare(0, 9, "HTTP/1.0 ") != 0) std::abort();
  if (s.out.size() > 512 + 32 * in.size()) std::abort();
  return 0;
}
