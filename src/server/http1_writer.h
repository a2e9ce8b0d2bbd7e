// The HTTP/1.1 answer writer and request body reader of one connection,
// written against the Wire so that plain and TLS connections share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/header.h"
#include "server/http.h"
#include "server/http1_deadline.h"
#include "server/http1_wire.h"
#include "server/pace.h"

namespace hls::server::h1 {

class RequestParser;

// Responses up to this size that the handler finishes without flushing go
// out in one write with a Content-Length; larger ones stream.
inline constexpr size_t kSmallBody = 4096;


// One per connection, made ready for each request by Reset: the header
// list, the head text and the held body bytes keep their capacity from one
// answer to the next.
class Writer final : public ResponseWriter {
 public:
  explicit Writer(ContinueState& cont) : cont_(cont) {}
  // Writes go to wire; every write to the player waits on send (when set),
  // for at most limit at a time. Set before each connection's first answer.
  void Bind(Wire& wire, WaitDeadline* send, std::chrono::milliseconds limit) {
    wire_ = &wire;
    send_ = send;
    sendLimit_ = limit;
  }

  void Reset(int major, int minor, bool isHead, bool keepAlive);

  // Lets go of what ties it to the last answer's connection (the peer
  // watch, the failure), keeping what the answers sized.
  void Release();

  net::Header& header() override { return h_; }
  bool headWritten() const override { return status_ != 0; }
  uint64_t bytesWritten() const override { return written_; }
  int status() const override { return status_; }
  bool peerGone() const override { return failed_ || (watch_ && watch_->gone); }
  bool keepAlive() const { return keepAlive_ && !failed_ && !aborted_; }
  void Abort() override { aborted_ = true; }
  // The socket is watched from the first registration on, so handlers that
  // never wait on anything (ping) pay nothing for it.
  void OnPeerGone(std::function<void()> cb) override;
  // Allows watching: the request was read whole and nothing follows it yet.
  void AllowWatch() { watchable_ = true; }
  // Ends the watch; true when the player was seen leaving.
  bool EndWatch();

  boost::asio::awaitable<Error> WriteHead(int status) override;
  boost::asio::awaitable<Error> Write(std::string_view d) override;
  boost::asio::awaitable<Error> Flush() override;
  // Takes data when Write would hold it (a small answer) or drop it.
  bool WriteNow(int status, std::string_view d, Error& err) override;
  // Ends the response: sends what is pending and the last chunk.
  boost::asio::awaitable<Error> Finish();

  // A body that passes unchanged goes from the upstream socket to the
  // player's through a pipe, on plain TCP only, once the head and anything
  // written before are out through send. The declared length must be what
  // src has left, so the framing stays this writer's.
  bool TakesRaw() const override { return wire_->plainSocket() && !isHead_; }
  boost::asio::awaitable<RawSend> SendRaw(io::RawSource& src) override;

 private:
  static bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

  Error fail(boost::system::error_code ec);
  // What Write does without sending: true when d was held or dropped (or
  // the writer has failed), with err.
  bool hold(std::string_view d, Error& err);
  // Settles the framing (length, chunked or close-delimited, keep-alive).
  void frame(bool final);
  // The status line, the fields and the framing fields into head_.
  void buildHead(bool final);
  boost::asio::awaitable<Error> send(std::string_view d, bool final);
  // Writes bufs: offered to the socket at once first (see trySync_), the
  // rest asynchronously.
  boost::asio::awaitable<boost::system::error_code> writeAll(const BufList& bufs);
  bool writeNow(BufList& rest, boost::system::error_code& ec);

  Wire* wire_ = nullptr;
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
  // On plain TCP, the bytes are first offered to the socket at once: an
  // answer usually fits in its send buffer and is then written without
  // suspending for an asynchronous write (the socket is in non-blocking
  // mode, see Serve). What does not fit goes the asynchronous way, and this
  // is cleared so that the rest of a large answer to a slow reader does not
  // pay for a write that would fail each time.
  bool trySync_ = true;
  std::shared_ptr<PeerWatch> watch_;
  Error failErr_;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;    // bytes the handler wrote
  uint64_t bodyBytes_ = 0;  // body bytes sent on the wire
  std::string pending_;
  std::string head_;
};

class Body final : public BodyReader {
 public:
  // Each wait for body bytes waits on deadline (when set), as long as pace allows.
  Body(Wire& wire, boost::beast::flat_buffer& buf, RequestParser& p, ContinueState& cont, WaitDeadline* deadline,
       BodyPace pace)
      : wire_(&wire), buf_(buf), p_(p), cont_(cont), deadline_(deadline), pace_(pace) {}

  bool failed() const { return failed_; }

  boost::asio::awaitable<io::ReadResult> Read(char* dst, size_t n) override;

 private:
  io::ReadResult fail(Error e) {
    failed_ = true;
    err_ = std::move(e);
    return io::ReadResult{0, err_};
  }
  io::ReadResult fail(std::string msg) { return fail(Error(std::move(msg))); }

  Wire* wire_;
  boost::beast::flat_buffer& buf_;
  RequestParser& p_;
  ContinueState& cont_;
  WaitDeadline* deadline_;
  BodyPace pace_;
  bool failed_ = false;
  Error err_;
};

// Skips an unread request body so the next request can be read, but not an
// unbounded one: past 256 KiB the connection is closed instead.
boost::asio::awaitable<bool> Drain(Body& body, RequestParser& p);

}  // namespace hls::server::h1
