// HTTP/1.1 connection loop, written once for plain and TLS streams and
// instantiated in http1_tcp.cpp and http1_tls.cpp (Beast templates compile
// slowly, so each stream type gets its own translation unit).
#pragma once

#include <time.h>

#include <charconv>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "net/header.h"
#include "net/url.h"
#include "server/http.h"
#include "server/http1.h"
#include "server/emptying_read.h"
#include "server/pace.h"
#include "server/splice.h"
#include "base/text.h"

namespace hls::server::h1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Responses up to this size that the handler finishes without flushing go
// out in one write with a Content-Length; larger ones stream.
inline constexpr size_t kSmallBody = 4096;

// What requests are read from and answers written to: on plain TCP the
// socket itself, past the stream wrapper's per-operation deadline machinery
// (the connection keeps its own deadlines, see WaitDeadline); otherwise the
// stream.
template <class Stream>
auto& IoOf(Stream& s) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    return s.socket();
  } else {
    return s;
  }
}

// Reads until the parser has a whole request head, as Beast's header read
// does, but without its layers of composed operations: one socket read per
// step, parsed in place. A connection that ends before any byte of a head
// reads as end_of_stream, one that ends inside a head as partial_message.
template <class Io>
awaitable<beast::error_code> ReadHead(Io& io, beast::flat_buffer& buf, http::basic_parser<true>& p) {
  beast::error_code ec;
  while (!p.is_header_done()) {
    if (buf.size() > 0) {
      ec = {};
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return ec;
    }
    size_t room = std::min<size_t>(std::max<size_t>(512, buf.capacity() - buf.size()), 65536);
    if (buf.max_size() - buf.size() < room) room = buf.max_size() - buf.size();
    if (room == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await io.async_read_some(buf.prepare(room), kTuple);
    if (rec == asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      ec = {};
      p.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
    buf.commit(n);
  }
  co_return ec;
}

// A deadline over one kind of wait of a connection (for its next request
// head, for request body bytes, for the player to take answer bytes), kept
// lazily: each wait only notes when it began and how long it may last, and
// one timer, armed while waits happen rather than around each of them,
// looks at the note when it fires and cuts a wait that has lasted its whole
// allowance (a silent connection, a head or body that trickles in too
// slowly, a player that stopped reading).
class WaitDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // cut ends the connection's pending operations (they fail, and the
  // connection ends with them).
  WaitDeadline(const asio::any_io_executor& ex, std::function<void()> cut)
      : st_(std::make_shared<State>(ex, std::move(cut))) {}
  ~WaitDeadline() {
    st_->ended = true;
    st_->timer.cancel();
  }
  WaitDeadline(const WaitDeadline&) = delete;
  WaitDeadline& operator=(const WaitDeadline&) = delete;

  void Begin(Clock::duration limit) {
    State& st = *st_;
    st.since = Clock::now();
    st.limit = limit;
    st.waiting = true;
    if (st.since + limit < st.armedFor) Arm(st_, st.since + limit);
  }
  void End() { st_->waiting = false; }
  bool waiting() const { return st_->waiting; }
  // A wait was cut by this deadline.
  bool expired() const { return st_->expired; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, std::function<void()> c) : timer(ex), cut(std::move(c)) {}
    asio::steady_timer timer;
    std::function<void()> cut;
    Clock::time_point since;
    Clock::duration limit{};
    Clock::time_point armedFor = Clock::time_point::max();  // max: not armed
    bool waiting = false;
    bool ended = false;  // the connection is gone: the timer must not touch it
    bool expired = false;
  };

  static void Arm(const std::shared_ptr<State>& st, Clock::time_point at) {
    st->armedFor = at;
    st->timer.expires_at(at);  // a wait armed before ends as cancelled
    st->timer.async_wait([st](boost::system::error_code ec) {
      if (ec || st->ended) return;
      st->armedFor = Clock::time_point::max();
      if (!st->waiting) return;  // the next wait arms it again
      Clock::time_point due = st->since + st->limit;
      if (Clock::now() >= due) {
        st->expired = true;
        st->cut();
        return;
      }
      Arm(st, due);
    });
  }

  std::shared_ptr<State> st_;
};

// Notes one wait on a deadline (if any) for the scope of one operation.
// With continued, a wait already begun (the wait for a request's first
// bytes, see AwaitRequest) goes on with its start kept.
struct DeadlineScope {
  DeadlineScope(WaitDeadline* d, WaitDeadline::Clock::duration limit, bool continued = false) : d_(d) {
    if (d_ && !(continued && d_->waiting())) d_->Begin(limit);
  }
  ~DeadlineScope() {
    if (d_) d_->End();
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  WaitDeadline* d_;
};

// The pieces of one write (head, chunk size line, held bytes, the caller's
// bytes, chunk end): a buffer sequence that needs no heap list.
struct BufList {
  std::array<asio::const_buffer, 5> b;
  size_t n = 0;
  void push_back(asio::const_buffer x) { b[n++] = x; }
  const asio::const_buffer* begin() const { return b.data(); }
  const asio::const_buffer* end() const { return b.data() + n; }
};

// The rest of bufs once its first n bytes are written.
inline BufList Dropped(const BufList& bufs, size_t n) {
  BufList rest;
  for (const asio::const_buffer& b : bufs) {
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    rest.push_back(b + n);
    n = 0;
  }
  return rest;
}

// With trySync (plain TCP), the bytes are first offered to the socket at
// once: an answer usually fits in its send buffer and is then written
// without suspending for an asynchronous write (the socket is in
// non-blocking mode, see Serve). What does not fit goes the asynchronous
// way, and trySync is cleared so that the rest of a large answer to a slow
// reader does not pay for a write that would fail each time. With a send
// deadline, every step of the asynchronous write is one wait on it: a
// player that takes no byte for its whole limit has the write cut.
template <class Stream>
awaitable<boost::system::error_code> WriteAll(Stream& s, const BufList& bufs, bool& trySync,
                                              WaitDeadline* send = nullptr,
                                              WaitDeadline::Clock::duration limit = {}) {
  BufList rest = bufs;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (trySync) {
      boost::system::error_code ec;
      size_t n = s.socket().write_some(bufs, ec);
      if (ec && ec != asio::error::would_block) co_return ec;
      rest = Dropped(bufs, n);
      if (rest.n == 0) co_return boost::system::error_code();
      trySync = false;
    }
  } else {
    (void)trySync;
  }
  if (!send) {
    auto [ec, n] = co_await asio::async_write(IoOf(s), rest, kTuple);
    (void)n;
    co_return ec;
  }
  while (rest.n > 0) {
    boost::system::error_code ec;
    size_t n = 0;
    {
      DeadlineScope wait(send, limit);
      std::tie(ec, n) = co_await IoOf(s).async_write_some(rest, kTuple);
    }
    if (ec) co_return ec;
    rest = Dropped(rest, n);
  }
  co_return boost::system::error_code();
}

template <class Stream>
awaitable<void> WriteSimple(Stream& s, int code) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), kTuple);
  (void)ec;
  (void)n;
}

// Answers a request that is refused before its body is read, and ends the
// connection: whatever follows the head is never read as a request. On plain
// TCP the sending side is shut first and what the peer still sends is read
// and dropped for a moment (up to 64 KiB), so that closing with unread bytes
// does not reset the connection before the peer has read the answer.
template <class Stream>
awaitable<void> Refuse(Stream& s, int code) {
  auto& lowest = beast::get_lowest_layer(s);
  lowest.expires_after(std::chrono::seconds(5));
  co_await WriteSimple(s, code);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ec;
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    lowest.expires_after(std::chrono::seconds(2));
    char scratch[4096];
    for (size_t dropped = 0; dropped < (64u << 10);) {
      auto [rec, n] = co_await lowest.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      dropped += n;
    }
  }
}

// The address a connection came in on as "host:port": the host of an
// HTTP/1.0 request that names none, so that URLs built from it still work.
template <class Socket>
std::string LocalHostPort(Socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.local_endpoint(ec);
  if (ec) return "localhost";
  auto a = ep.address();
  std::string host;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  } else if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    host = "[" + v6.to_string() + "]";
  } else {
    host = a.to_string();
  }
  return host + ":" + std::to_string(ep.port());
}

// Framing checks beyond the parser's own (it refuses a Content-Length list
// with different values, and Content-Length with "chunked"), fed the fields
// in the order received. A body may come only with Content-Length, or with
// Transfer-Encoding whose one coding is chunked: any other coding is not
// implemented (501); chunked anywhere but last, Transfer-Encoding beside
// Content-Length or on HTTP/1.0, or a list that does not parse leaves the
// body's end unknown (400).
class FramingCheck {
 public:
  void Field(http::field name, std::string_view value) {
    if (name == http::field::content_length) {
      hasLength_ = true;
      return;
    }
    if (name != http::field::transfer_encoding) return;
    hasCoding_ = true;
    std::string_view list = value;
    while (!list.empty() && !bad_) {
      std::string_view item = text::NextListItem(list);
      size_t semi = item.find(';');
      std::string_view coding = text::TrimBlank(item.substr(0, semi));
      if (coding.empty()) {
        // An empty list element is allowed; an empty name with parameters is not.
        if (semi != std::string_view::npos) bad_ = true;
        continue;
      }
      for (unsigned char c : coding)
        if (!net::IsTokenByte(c)) bad_ = true;
      if (chunked_) bad_ = true;  // something after chunked, or chunked twice
      if (net::EqualFold(coding, "chunked")) {
        chunked_ = true;
        if (semi != std::string_view::npos) bad_ = true;  // chunked takes no parameters
      } else {
        unknown_ = true;
      }
    }
  }
  bool hasCoding() const { return hasCoding_; }
  // 0 when the request may be served, else the status that refuses it.
  int Refusal(unsigned version) const {
    if (!hasCoding_) return 0;
    if (bad_ || hasLength_ || version < 11) return 400;
    if (unknown_) return 501;
    return chunked_ ? 0 : 400;
  }

 private:
  bool hasLength_ = false;
  bool hasCoding_ = false;
  bool chunked_ = false;
  bool unknown_ = false;
  bool bad_ = false;
};

// Reads one request: the head straight into the connection's Request (no
// field list of its own in between), the body into whatever buffer the
// handler's read offers, as Beast's buffer_body does. A new one is made for
// every request.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // Body bytes go to [dst, dst + n) until it is full (null: none wanted now).
  void SetBodyBuffer(char* dst, size_t n) {
    dst_ = dst;
    room_ = n;
  }
  size_t bodyRoom() const { return room_; }
  unsigned version() const { return version_; }
  int hosts() const { return hosts_; }
  const FramingCheck& framing() const { return framing_; }
  // A chunk's size line has been read.
  bool chunkSeen() const { return chunkSeen_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = unsigned(version);
    req_.protoMajor = version / 10;
    req_.protoMinor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view valueText,
                     beast::error_code&) override {
    std::string_view value(valueText.data(), valueText.size());
    // Values without the blanks around them, as the parser's own field list keeps them.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    framing_.Field(name, value);
    // Like on HTTP/2, the host is in Request::host, not in the header map.
    if (name == http::field::host) {
      if (hosts_++ == 0) req_.host.assign(value);
      return;
    }
    req_.header.Add(std::string_view(nameText.data(), nameText.size()), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return put({body.data(), body.size()}, ec);
  }
  // A chunk size whose total with the chunks before does not fit a signed
  // 64-bit count is refused as a malformed chunk.
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override {
    chunkSeen_ = true;
    constexpr uint64_t kMax = uint64_t(INT64_MAX);
    if (size > kMax - chunkTotal_) {
      ec = http::error::bad_chunk;
      return;
    }
    chunkTotal_ += size;
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return put({body.data(), body.size()}, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t put(std::string_view b, beast::error_code& ec) {
    if (!dst_) {
      ec = http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(b.size(), room_);
    if (n > 0) std::memcpy(dst_, b.data(), n);
    dst_ += n;
    room_ -= n;
    if (n < b.size()) ec = http::error::need_buffer;
    return n;
  }

  Request& req_;
  char* dst_ = nullptr;
  size_t room_ = 0;
  unsigned version_ = 11;
  int hosts_ = 0;
  bool chunkSeen_ = false;
  uint64_t chunkTotal_ = 0;
  FramingCheck framing_;
};

// Watches a connection for the player going away while its handler is busy
// elsewhere (waiting on a stalled upstream): a peer that closed or shut its
// sending side down counts as gone. Bytes waiting instead (a pipelined
// request, a TLS record) are looked at again shortly, since a TLS close
// arrives as a record followed by the close.
struct PeerWatch {
  std::function<void()> cb;
  std::shared_ptr<asio::steady_timer> timer;
  bool gone = false;
  bool done = false;
};

template <class Stream>
void WatchPeer(Stream& s, const std::shared_ptr<PeerWatch>& w) {
  auto& sock = beast::get_lowest_layer(s).socket();
  sock.async_wait(asio::ip::tcp::socket::wait_read, [w, &s, &sock](boost::system::error_code ec) {
    if (ec || w->done) return;  // cancelled: the socket may be gone, do not touch it
    pollfd pf{sock.native_handle(), POLLRDHUP, 0};
    bool gone = ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR));
    if (!gone) {
      if (!w->timer) w->timer = std::make_shared<asio::steady_timer>(sock.get_executor());
      w->timer->expires_after(std::chrono::milliseconds(200));
      w->timer->async_wait([w, &s](boost::system::error_code ec2) {
        if (!ec2 && !w->done) WatchPeer(s, w);
      });
      return;
    }
    w->gone = true;
    if (w->cb) {
      auto cb = w->cb;
      cb();
    }
  });
}

// The interim "100 Continue" a request asked for: sent on the handler's
// first body read, unless the final response has begun by then. A final
// response that goes out while it is still owed ends the connection, since
// the player may or may not send the body it was holding back.
struct ContinueState {
  bool owed = false;
};

// What a connection's requests size (read buffer, the request's header
// list, the answer's header list and head text), taken from the connection
// while it waits for its next request. Each event loop keeps up to
// kParkedPerLoop of them for the connections whose next bytes arrive, so a
// busy connection pays a few moves rather than new allocations; past that,
// and for a set that grew unusually large, they are freed.
struct Parked {
  boost::beast::flat_buffer buf;
  net::Header header;
  net::Header answerHeader;
  std::string head, pending;
};
// The request's own strings (method, target, host, the parsed URL) are
// short for most requests and cost more to move than they hold: a waiting
// connection keeps them unless the target outgrew this.
inline constexpr size_t kKeptTarget = 64;
inline constexpr size_t kParkedPerLoop = 64;
// Loops are threads: each has its own.
inline std::vector<Parked>& LoopParked() {
  thread_local std::vector<Parked> sets;
  return sets;
}
// Connections of the loop waiting for their next request with their set
// kept (see AwaitRequest); with the parked sets they stay within
// kParkedPerLoop.
inline constexpr size_t kWaitRoom = 2048;
inline size_t& LoopKeptSets() {
  thread_local size_t kept = 0;
  return kept;
}

// One per connection, made ready for each request by Reset: the header
// list, the head text and the held body bytes keep their capacity from one
// answer to the next.
template <class Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Stream& s, ContinueState& cont) : s_(s), cont_(cont) {}
  // Every write to the player waits on d, for at most limit at a time.
  void SetSendDeadline(WaitDeadline* d, std::chrono::milliseconds limit) {
    send_ = d;
    sendLimit_ = limit;
  }

  void Reset(int major, int minor, bool isHead, bool keepAlive) {
    major_ = major;
    minor_ = minor;
    isHead_ = isHead;
    keepAlive_ = keepAlive;
    h_.Clear();
    status_ = 0;
    headSent_ = bodyOut_ = chunked_ = failed_ = overflow_ = aborted_ = watchable_ = false;
    trySync_ = true;
    watch_.reset();
    failErr_ = Error();
    declared_.reset();
    written_ = bodyBytes_ = 0;
    pending_.clear();
    // An answer with unusually many headers does not pin its head's size.
    if (head_.capacity() > (16u << 10)) std::string().swap(head_);
  }

  // What the answers sized (header list, head text, held body bytes) goes
  // to p, or comes back from it, while the connection waits for its next
  // request.
  void Park(Parked& p) {
    p.answerHeader = std::move(h_);
    p.head = std::move(head_);
    p.pending = std::move(pending_);
    h_ = net::Header();
    head_ = std::string();
    pending_ = std::string();
    watch_.reset();
    failErr_ = Error();
  }
  void Unpark(Parked& p) {
    h_ = std::move(p.answerHeader);
    head_ = std::move(p.head);
    pending_ = std::move(p.pending);
  }

  net::Header& header() override { return h_; }
  bool headWritten() const override { return status_ != 0; }
  uint64_t bytesWritten() const override { return written_; }
  int status() const override { return status_; }
  bool peerGone() const override { return failed_ || (watch_ && watch_->gone); }
  bool keepAlive() const { return keepAlive_ && !failed_ && !aborted_; }
  void Abort() override { aborted_ = true; }
  // The socket is watched from the first registration on, so handlers that
  // never wait on anything (ping) pay nothing for it.
  void OnPeerGone(std::function<void()> cb) override {
    if (!watchable_) return;
    if (!watch_) {
      if (!cb) return;
      watch_ = std::make_shared<PeerWatch>();
      WatchPeer(s_, watch_);
    }
    watch_->cb = std::move(cb);
    if (watch_->gone && watch_->cb) {
      auto f = watch_->cb;
      f();
    }
  }
  // Allows watching: the request was read whole and nothing follows it yet.
  void AllowWatch() { watchable_ = true; }
  // Ends the watch; true when the player was seen leaving.
  bool EndWatch() {
    if (!watch_) return false;
    watch_->done = true;
    watch_->cb = nullptr;
    boost::system::error_code ig;
    beast::get_lowest_layer(s_).socket().cancel(ig);
    if (watch_->timer) watch_->timer->cancel();
    return watch_->gone;
  }

  awaitable<Error> WriteHead(int status) override {
    if (status_ == 0) status_ = status;
    co_return Error();
  }

  awaitable<Error> Write(std::string_view d) override {
    if (failed_) co_return failErr_;
    if (status_ == 0) status_ = 200;
    if (!headSent_ && (isHead_ || !BodyAllowed(status_))) {
      written_ += d.size();
      co_return Error();
    }
    if (!headSent_) {
      if (pending_.size() + d.size() <= kSmallBody && !h_.Has("Content-Length")) {
        pending_.append(d);
        written_ += d.size();
        co_return Error();
      }
      co_return co_await send(d, false);
    }
    if (!bodyOut_) {
      written_ += d.size();
      co_return Error();
    }
    co_return co_await send(d, false);
  }

  awaitable<Error> Flush() override {
    if (failed_) co_return failErr_;
    if (headSent_) co_return Error();
    if (status_ == 0) status_ = 200;
    co_return co_await send({}, false);
  }

  // Ends the response: sends what is pending and the last chunk.
  awaitable<Error> Finish() {
    if (failed_) co_return failErr_;
    if (aborted_) co_return Error("aborted");
    if (status_ == 0) status_ = 200;
    if (!headSent_) co_return co_await send({}, true);
    if (chunked_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      BufList last;
      last.push_back(asio::const_buffer(kLast.data(), kLast.size()));
      if (auto ec = co_await WriteAll(s_, last, trySync_, send_, sendLimit_)) co_return fail(ec);
    } else if (declared_ && bodyBytes_ < *declared_) {
      // Shorter than announced: the peer can only tell by the connection closing.
      keepAlive_ = false;
    }
    co_return Error();
  }

  // A body that passes unchanged goes from the upstream socket to the
  // player's through a pipe, on plain TCP only, once the head and anything
  // written before are out through send. The declared length must be what
  // src has left, so the framing stays this writer's.
  bool TakesRaw() const override { return std::is_same_v<Stream, beast::tcp_stream> && !isHead_; }

  awaitable<RawSend> SendRaw(io::RawSource& src) override {
    RawSend out;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_return out;
    } else {
      if (failed_ || aborted_ || isHead_ || chunked_) co_return out;
      if (status_ == 0) status_ = 200;
      if (!BodyAllowed(status_)) co_return out;
      if (!headSent_) {
        if (!h_.Has("Content-Length")) co_return out;
        if (Error e = co_await send({}, false)) {
          out.taken = true;
          out.writeErr = e;
          co_return out;
        }
      }
      if (!bodyOut_ || chunked_ || !declared_ || *declared_ - std::min(*declared_, bodyBytes_) != src.left())
        co_return out;
      uint64_t sent = 0;
      SpliceResult r = co_await SpliceBody(src, beast::get_lowest_layer(s_).socket(), sent,
                                           [this] { return DeadlineScope(send_, sendLimit_); });
      written_ += sent;
      bodyBytes_ += sent;
      if (!r.started) co_return out;
      out.taken = true;
      out.readErr = std::move(r.readErr);
      if (r.writeErr) out.writeErr = fail(r.writeErr);
      co_return out;
    }
  }

 private:
  static bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

  Error fail(boost::system::error_code ec) {
    failed_ = true;
    if (send_ && send_->expired()) {
      failErr_ = Error("write: the player took no byte of the answer for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(sendLimit_).count()) + "s");
    } else {
      failErr_ = Error("write: " + ec.message());
    }
    return failErr_;
  }

  void buildHead(bool final) {
    if (cont_.owed) {
      cont_.owed = false;
      keepAlive_ = false;
    }
    head_.clear();
    head_.reserve(256 + h_.size() * 48);
    bool body = BodyAllowed(status_);
    // The framing below is this writer's own.
    std::erase_if(h_.fields(), [](const net::Header::Field& f) { return net::IsConnectionSpecific(f.key); });
    if (!body) h_.Del("Content-Length");
    std::string_view cl = h_.Get("Content-Length");
    if (!cl.empty()) {
      uint64_t v = 0;
      auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) {
        declared_ = v;
      } else {
        h_.Del("Content-Length");  // a broken length is not sent on
      }
    }
    if (body && !declared_ && !isHead_) {
      if (final) {
        declared_ = pending_.size();
        h_.Set("Content-Length", std::to_string(pending_.size()));
      } else if (major_ == 1 && minor_ >= 1) {
        chunked_ = true;
      } else {
        keepAlive_ = false;  // close-delimited body
      }
    }
    head_ += major_ == 1 && minor_ == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char code[16];
    head_.append(code, size_t(std::to_chars(code, code + sizeof code, status_).ptr - code));
    head_.push_back(' ');
    std::string_view reason = StatusText(status_);
    head_ += reason.empty() ? std::string_view("status code") : reason;
    head_ += "\r\n";
    bool hasDate = false;
    for (const auto& f : h_.fields()) {
      if (f.key == "Date") hasDate = true;
      head_ += f.key;
      head_ += ": ";
      net::AppendFieldValue(head_, f.value);  // never a line break on the wire
      head_ += "\r\n";
    }
    if (!hasDate) {
      head_ += "Date: ";
      head_ += HttpDate();
      head_ += "\r\n";
    }
    if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) {
      head_ += "Connection: close\r\n";
    } else if (major_ == 1 && minor_ == 0) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  awaitable<Error> send(std::string_view d, bool final) {
    BufList bufs;
    if (!headSent_) {
      buildHead(final);
      headSent_ = true;
      bodyOut_ = BodyAllowed(status_) && !isHead_;
      bufs.push_back(asio::buffer(head_));
      if (!bodyOut_) {
        pending_.clear();
        d = {};
      }
    }
    size_t total = pending_.size() + d.size();
    std::string_view p = pending_;
    if (declared_) {
      // Never send more than announced.
      uint64_t room = *declared_ - std::min(*declared_, bodyBytes_);
      if (total > room) {
        size_t keepP = std::min<uint64_t>(p.size(), room);
        size_t keepD = std::min<uint64_t>(d.size(), room - keepP);
        p = p.substr(0, keepP);
        d = d.substr(0, keepD);
        total = keepP + keepD;
        overflow_ = true;
      }
    }
    char sizeLine[24];
    if (chunked_ && total > 0) {
      auto r = std::to_chars(sizeLine, sizeLine + 16, total, 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      bufs.push_back(asio::buffer(sizeLine, size_t(r.ptr - sizeLine)));
    }
    if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
    if (!d.empty()) bufs.push_back(asio::buffer(d.data(), d.size()));
    if (chunked_ && total > 0) bufs.push_back(asio::buffer("\r\n", 2));
    written_ += d.size();
    bodyBytes_ += total;
    auto ec = co_await WriteAll(s_, bufs, trySync_, send_, sendLimit_);
    pending_.clear();
    if (ec) co_return fail(ec);
    if (overflow_) co_return Error("answer: more body bytes written than its Content-Length declares");
    co_return Error();
  }

  Stream& s_;
  ContinueState& cont_;
  WaitDeadline* send_ = nullptr;
  WaitDeadline::Clock::duration sendLimit_{};
  int major_ = 1, minor_ = 1;
  bool isHead_ = false;
  bool keepAlive_ = true;
  net::Header h_;
  int status_ = 0;
  bool headSent_ = false;
  bool bodyOut_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool overflow_ = false;
  bool aborted_ = false;
  bool watchable_ = false;
  bool trySync_ = true;  // see WriteAll
  std::shared_ptr<PeerWatch> watch_;
  Error failErr_;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;    // bytes the handler wrote
  uint64_t bodyBytes_ = 0;  // body bytes sent on the wire
  std::string pending_;
  std::string head_;
};

template <class Stream>
class Body final : public BodyReader {
 public:
  // Each wait for body bytes waits on deadline (when set), as long as pace allows.
  Body(Stream& s, beast::flat_buffer& buf, RequestParser& p, ContinueState& cont, WaitDeadline* deadline,
       BodyPace pace)
      : s_(s), buf_(buf), p_(p), cont_(cont), deadline_(deadline), pace_(pace) {}

  bool failed() const { return failed_; }

  awaitable<io::ReadResult> Read(char* dst, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    if (failed_) co_return io::ReadResult{0, err_};
    if (p_.is_done()) co_return io::ReadResult{0, io::Eof()};
    if (cont_.owed) {
      cont_.owed = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, w] = co_await asio::async_write(IoOf(s_), asio::buffer(k100.data(), k100.size()), kTuple);
      (void)w;
      if (ec) co_return fail("write: " + ec.message());
    }
    for (;;) {
      p_.SetBodyBuffer(dst, n);
      beast::error_code ec;
      if (!deadline_) {
        size_t r = 0;
        std::tie(ec, r) = co_await http::async_read_some(IoOf(s_), buf_, p_, kTuple);
      } else {
        auto begun = WaitDeadline::Clock::now();
        {
          DeadlineScope wait(deadline_, pace_.Allowance());
          size_t r = 0;
          std::tie(ec, r) = co_await http::async_read_some(IoOf(s_), buf_, p_, kTuple);
        }
        pace_.Waited(WaitDeadline::Clock::now() - begun, n - p_.bodyRoom());
        if (ec && deadline_->expired()) ec = asio::error::timed_out;
      }
      size_t got = n - p_.bodyRoom();
      p_.SetBodyBuffer(nullptr, 0);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (got > 0) {
          // Hand out what arrived; the failure shows on the next read.
          failed_ = true;
          err_ = ReadError(ec);
          co_return io::ReadResult{got, {}};
        }
        co_return fail(ReadError(ec));
      }
      if (got > 0) co_return io::ReadResult{got, {}};
      if (p_.is_done()) co_return io::ReadResult{0, io::Eof()};
    }
  }

 private:
  io::ReadResult fail(Error e) {
    failed_ = true;
    err_ = std::move(e);
    return io::ReadResult{0, err_};
  }
  io::ReadResult fail(std::string msg) { return fail(Error(std::move(msg))); }
  // A body cut short by the client is the shared "ended early" sentinel.
  static Error ReadError(boost::system::error_code ec) {
    if (ec == http::error::partial_message || ec == asio::error::eof) return io::UnexpectedEof();
    if (ec == asio::error::timed_out) return Error("read: the request body came too slowly");
    return Error("read: " + ec.message());
  }

  Stream& s_;
  beast::flat_buffer& buf_;
  RequestParser& p_;
  ContinueState& cont_;
  WaitDeadline* deadline_;
  BodyPace pace_;
  bool failed_ = false;
  Error err_;
};

// Skips an unread request body so the next request can be read, but not an
// unbounded one: past 256 KiB the connection is closed instead.
template <class Stream>
awaitable<bool> Drain(Body<Stream>& body, RequestParser& p) {
  std::unique_ptr<char[]> scratch(new char[16384]);
  size_t drained = 0;
  while (!p.is_done()) {
    io::ReadResult r = co_await body.Read(scratch.get(), 16384);
    drained += r.n;
    if (r.err) co_return r.err.Is(io::Eof()) && p.is_done();
    if (drained > (256u << 10)) co_return false;
  }
  co_return true;
}

// What a connection keeps from one request to the next, so that a request
// on a kept-alive connection reuses what the previous one sized: the read
// buffer, the Request's strings and header list, the answer's writer.
template <class Stream>
struct Http1Conn {
  Http1Conn(Stream& s, const Config& cfg, std::string remote, bool tls) : w(s, cont) {
    req.remoteAddr = std::move(remote);
    req.tls = tls;
    auto& lowest = beast::get_lowest_layer(s);
    auto cut = [&lowest] { lowest.cancel(); };
    if (cfg.IdleTimeout.count() > 0) head.emplace(lowest.get_executor(), cut);
    if (cfg.BodyTimeout.count() > 0) body.emplace(lowest.get_executor(), cut);
    if (cfg.SendTimeout.count() > 0) {
      send.emplace(lowest.get_executor(), cut);
      w.SetSendDeadline(&*send, cfg.SendTimeout);
    }
  }
  Http1Conn(const Http1Conn&) = delete;
  Http1Conn& operator=(const Http1Conn&) = delete;

  // Gives what the last request sized to the loop's parked sets (or frees
  // it), so that a connection waiting for its next request holds no read
  // buffer, parser or answer state; Unpark takes a set back.
  void Park() {
    parser.reset();
    trace = obs::Trace();
    std::vector<Parked>& sets = LoopParked();
    if (sets.size() >= kParkedPerLoop || buf.capacity() > (16u << 10)) {
      Parked gone;
      Move(gone);
      return;
    }
    if (sets.capacity() == 0) sets.reserve(kParkedPerLoop);
    Move(sets.emplace_back());
  }
  // Whether this connection may wait for its next request keeping its set,
  // reading straight into its buffer: one system call less per request
  // than parking, within the loop's bound on kept sets.
  bool MayKeep() const {
    return buf.capacity() != 0 && buf.capacity() <= (16u << 10) &&
           LoopKeptSets() + LoopParked().size() < kParkedPerLoop;
  }
  void Unpark() {
    std::vector<Parked>& sets = LoopParked();
    if (sets.empty()) return;
    Parked& p = sets.back();
    buf = std::move(p.buf);
    req.header = std::move(p.header);
    w.Unpark(p);
    sets.pop_back();
  }

  // Each made when its limit is set.
  std::optional<WaitDeadline> head;  // the wait for a request head
  std::optional<WaitDeadline> body;  // each wait for request body bytes
  std::optional<WaitDeadline> send;  // each write to the player
  beast::flat_buffer buf;

 private:
  void Move(Parked& p) {
    p.buf = std::move(buf);
    p.header = std::move(req.header);
    buf = beast::flat_buffer();
    req.header = net::Header();
    if (req.target.capacity() > kKeptTarget) {
      std::string().swap(req.method);
      std::string().swap(req.target);
      std::string().swap(req.host);
      req.url = net::URL();
    }
    w.Park(p);
  }

 public:
  Request req;
  obs::Trace trace;  // the request's, while something observes
  std::optional<RequestParser> parser;
  ContinueState cont;
  Writer<Stream> w;
};

// Reads a chunked body up to its first chunk's size line, into the
// connection's buffer. 0 when it is there (or the body is over), else the
// status that refuses the request, or -1 when the connection just ends.
template <class Stream>
awaitable<int> ReadFirstChunkLine(Stream& s, Http1Conn<Stream>& conn, RequestParser& p, const Config& cfg) {
  BodyPace pace(cfg.BodyTimeout, cfg.MinBodyRate);
  while (!p.chunkSeen() && !p.is_done()) {
    p.SetBodyBuffer(nullptr, 0);  // body bytes stay in the buffer
    beast::error_code ec;
    {
      DeadlineScope wait(conn.body ? &*conn.body : nullptr, pace.Allowance());
      size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_some(IoOf(s), conn.buf, p, kTuple);
    }
    if (ec == http::error::need_buffer) break;
    if (!ec) continue;
    if (ec == http::error::body_limit) co_return 413;
    if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_return 400;
    co_return -1;
  }
  co_return 0;
}

// Reads and answers one request; false when the connection must end.
template <class Stream>
awaitable<bool> ServeOne(Stream& s, Http1Conn<Stream>& conn, const ConnSettings& cs) {
  auto& lowest = beast::get_lowest_layer(s);
  const Config& cfg = *cs.config;
  beast::flat_buffer& buf = conn.buf;
  Request& req = conn.req;
  req.method.clear();
  req.target.clear();
  req.host.clear();
  req.header.Clear();
  req.body = nullptr;
  req.trace = nullptr;
  RequestParser& p = conn.parser.emplace(req);
  p.header_limit(std::uint32_t(cfg.MaxHeaderBytes));
  if (cfg.MaxRequestBodySize > 0) {
    p.body_limit(std::uint64_t(cfg.MaxRequestBodySize));
  } else {
    p.body_limit(boost::none);
  }
  ConnDrain* drain = cs.drain;
  if (drain) {
    if (drain->draining) co_return false;
    // A graceful stop ends the wait for a next request that has not begun.
    drain->wake = [&buf, &lowest] {
      if (buf.size() == 0) lowest.cancel();
    };
  }
  beast::error_code ec;
  {
    DeadlineScope wait(conn.head ? &*conn.head : nullptr, cfg.IdleTimeout, true);
    ec = co_await ReadHead(IoOf(s), buf, p);
  }
  if (drain) {
    drain->wake = nullptr;
    drain->busy = !ec;
  }
  struct Idle {
    ConnDrain* d;
    ~Idle() {
      if (d) d->busy = false;
    }
  } idle{drain};
  if (ec) {
    // Only a head over the limit or one that does not parse is answered.
    // The rest are the expected endings of a connection, dropped without a
    // report: the client closed between requests (end_of_stream) or within
    // a head (partial_message), a TLS client left without its close_notify
    // (stream_truncated) or reset the connection, the idle wait ran out or a
    // graceful stop cancelled it (operation_aborted).
    if (ec == http::error::header_limit) {
      co_await Refuse(s, 431);
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // A request that does not parse gets a plain 400 and the connection ends.
      co_await Refuse(s, 400);
    }
    co_return false;
  }
  int framing = p.framing().Refusal(p.version());
  // The parser must read the same framing: a coding list it would not take
  // as chunked leaves the body to be read as the next request.
  if (framing == 0 && p.framing().hasCoding() && !p.chunked()) framing = 400;
  if (framing != 0) {
    co_await Refuse(s, framing);
    co_return false;
  }
  // Exactly one Host, a valid host[:port] (HTTP/1.0 may leave it out: the
  // local address stands in); an absolute-form target's authority takes its
  // place and must be valid too. Relay URLs are built from it.
  int hosts = p.hosts();
  bool badRequest = static_cast<bool>(net::ParseRequestURI(req.target, req.url));
  if (hosts > 1 || (hosts == 1 && !net::ValidHostPort(req.host)) ||
      (req.protoMajor == 1 && req.protoMinor >= 1 && hosts == 0))
    badRequest = true;
  if (!req.url.Host.empty()) {
    req.host = req.url.Host;
    if (!net::ValidHostPort(req.host)) badRequest = true;
  }
  if (badRequest) {
    co_await Refuse(s, 400);
    co_return false;
  }
  if (req.host.empty()) req.host = LocalHostPort(lowest.socket());
  if (p.chunked()) {
    req.contentLength.reset();
  } else {
    req.contentLength = p.content_length() ? *p.content_length() : 0;
  }
  ContinueState& cont = conn.cont;
  cont.owed = req.protoMinor >= 1 && net::EqualFold(req.header.Get("Expect"), "100-continue") && !p.is_done();
  // A chunked body's first size line is read before the handler runs, so a
  // malformed one is answered 400 before anything goes upstream. Not when
  // the client waits for "100 Continue" before it sends the body.
  if (p.chunked() && !cont.owed) {
    if (int refusal = co_await ReadFirstChunkLine(s, conn, p, cfg)) {
      if (refusal > 0) co_await Refuse(s, refusal);
      co_return false;
    }
  }
  Body<Stream> body(s, buf, p, cont, conn.body ? &*conn.body : nullptr, BodyPace(cfg.BodyTimeout, cfg.MinBodyRate));
  req.body = &body;
  // While the server stops, answers say the connection ends with them.
  bool keepAlive = p.keep_alive() && !(drain && drain->draining);
  Writer<Stream>& w = conn.w;
  w.Reset(req.protoMajor, req.protoMinor, req.method == "HEAD", keepAlive);
  // Requests without a body leave the socket idle while the handler runs:
  // it may be watched, so a handler stuck on its upstream learns the player left.
  if (p.is_done() && buf.size() == 0) w.AllowWatch();
  std::chrono::steady_clock::time_point started;
  if (cfg.OnFinished) {
    conn.trace.Clear();
    req.trace = &conn.trace;
    started = std::chrono::steady_clock::now();
  }
  co_await (*cs.serve)(req, w);
  req.body = nullptr;
  if (cfg.OnFinished) cfg.OnFinished(req, w, started);
  if (w.EndWatch()) co_return false;
  Error fe = co_await w.Finish();
  if (fe || !w.keepAlive() || body.failed()) co_return false;
  if (drain && drain->draining) co_return false;
  if (!p.is_done() && !co_await Drain(body, p)) co_return false;
  co_return true;
}

// Appends to buf what the (non-blocking) socket holds now, read through a
// buffer on the thread's stack rather than in a coroutine frame, so that
// nothing is allocated for a connection with nothing to read.
[[gnu::noinline]] inline boost::system::error_code ReadWaiting(asio::ip::tcp::socket& sock,
                                                                beast::flat_buffer& buf) {
  char scratch[2048];
  boost::system::error_code ec;
  size_t n = sock.read_some(asio::buffer(scratch), ec);
  if (n > 0) {
    auto room = buf.prepare(n);
    std::memcpy(room.data(), scratch, n);
    buf.commit(n);
  }
  return ec;
}

// Plain TCP, before each request whose first byte has not arrived. While
// the loop keeps few enough sets (MayKeep), the connection keeps its own
// and waits reading into its buffer. Otherwise the
// socket is read at once (the next request is often there already); if it
// holds nothing, the connection gives back what its last request sized and
// waits for readability, then reads again. The reactor reports readiness
// by edges, and a wake-up may find nothing to read (or only the peer's
// close): each wait follows a read that found the socket empty, so no
// arrival goes unreported, and an empty read waits again. False: the
// connection ends (the peer closed or failed, or the idle deadline or a
// graceful stop ended the wait).
inline awaitable<bool> AwaitRequest(beast::tcp_stream& s, Http1Conn<beast::tcp_stream>& conn, const ConnSettings& cs) {
  auto& sock = s.socket();
  ConnDrain* drain = cs.drain;
  if (drain && drain->draining) co_return false;
  // The head's deadline runs from here; ServeOne goes on with it.
  if (conn.head) conn.head->Begin(cs.config->IdleTimeout);
  if (conn.MayKeep()) {
    // The reactor reads into the buffer once the socket is readable; after
    // a read that emptied the socket it goes straight to the wait, without
    // a read that would find nothing or a change of the watched events.
    ++LoopKeptSets();
    conn.parser.reset();
    if (drain) drain->wake = [&sock] { sock.cancel(); };
    // Room beyond the request, so that a read which fills less than it
    // shows the socket emptied.
    const size_t room = std::max<size_t>(conn.buf.capacity() - conn.buf.size(), kWaitRoom);
    auto [rec, n] = co_await sock.async_read_some(EmptyingBuffer(conn.buf.prepare(room)), kTuple);
    if (drain) drain->wake = nullptr;
    --LoopKeptSets();
    conn.buf.commit(n);
    if (n > 0) co_return true;  // ServeOne reads the rest
    if (conn.head) conn.head->End();
    co_return false;
  }
  for (;;) {
    boost::system::error_code ec = ReadWaiting(sock, conn.buf);
    if (conn.buf.size() > 0) co_return true;  // ServeOne reads the rest; errors show there
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    conn.Park();
    if (drain) drain->wake = [&sock] { sock.cancel(); };
    auto [wec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    if (drain) drain->wake = nullptr;
    conn.Unpark();
    if (wec || (drain && drain->draining)) break;
  }
  if (conn.head) conn.head->End();
  co_return false;
}

template <class Stream>
awaitable<void> Serve(Stream& s, ConnSettings cs, std::string remoteAddr, bool tls) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // Writes are tried at once and must never block the loop (WriteAll).
    boost::system::error_code ec;
    s.socket().non_blocking(true, ec);
    if (ec) co_return;
  }
  Http1Conn<Stream> conn(s, *cs.config, std::move(remoteAddr), tls);
  for (;;) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // Nothing of the next request read yet (no pipelined bytes): wait for
      // it holding nothing.
      if (conn.buf.size() == 0 && !co_await AwaitRequest(s, conn, cs)) break;
    }
    if (!co_await ServeOne(s, conn, cs)) break;
  }
}

}  // namespace hls::server::h1
