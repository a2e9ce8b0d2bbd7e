// Internals of the HTTP/2 server session, shared by h2_session.cpp (the
// connection loop and the nghttp2 callbacks) and h2_stream.cpp (one stream's
// request body reader and response writer). Not for use outside src/web.
//
// Threading: a connection and all its streams live on one loop run by one
// thread. nghttp2 is only called from coroutines there, so it needs no
// locking, and a stream coroutine that waits never blocks the connection
// loop.
#pragma once

#include <nghttp2/nghttp2.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/h2_session.h"
#include "server/http.h"
#include "server/pace.h"
#include "server/tls_stream.h"

namespace hls::server::h2 {

// The executor of the connection's loop, run by one thread.
using Executor = boost::asio::any_io_executor;

// Wakes one waiting coroutine. A Notify with nobody waiting is remembered, so
// the next Wait returns at once: no wakeup is lost between a check and a wait.
// Both sides run on the connection's loop.
class Signal {
 public:
  explicit Signal(const Executor& ex) : timer_(ex) {}
  void Notify() {
    pending_ = true;
    timer_.cancel();
  }
  // Forgets a Notify nobody waited for (the owner is being reused).
  void Clear() { pending_ = false; }
  boost::asio::awaitable<void> Wait() {
    if (!pending_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

// A byte FIFO over one string: appended at the back, consumed from the front,
// compacted when the consumed part dominates so its capacity stays near the
// peak fill.
class ByteQueue {
 public:
  size_t size() const { return buf_.size() - off_; }
  bool empty() const { return size() == 0; }
  const char* data() const { return buf_.data() + off_; }
  void Append(const char* p, size_t n) {
    if (off_ > 0 && (off_ == buf_.size() || off_ >= buf_.size() / 2)) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    buf_.append(p, n);
  }
  void Consume(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
  }
  void Release() {
    std::string().swap(buf_);
    off_ = 0;
  }

 private:
  std::string buf_;
  size_t off_ = 0;
};

// What a session reads from and writes to: the connection's TLS stream, or
// bytes in memory.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(
      boost::asio::mutable_buffer b) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer b) = 0;
  // Ends the pending read and write: they fail.
  virtual void Cancel() = 0;
  virtual void Close() = 0;
};

// At most `cap` events a second, counted in windows of one second.
struct RateCap {
  std::chrono::steady_clock::time_point window;
  uint32_t count = 0;
  // Counts one; true exactly once, when the count first passes cap.
  bool Exceeded(uint32_t cap) {
    if (cap == 0) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - window >= std::chrono::seconds(1)) {
      window = now;
      count = 0;
    }
    return ++count == cap + 1;
  }
};

// Blocks for nghttp2 and the stream records of one connection: up to 4 KiB
// in size classes of powers of two, each class a list of the blocks freed,
// so the blocks made and freed by the thousand on a busy connection (frames,
// header lists, stream records) come back in a few instructions; larger
// ones come from the heap each time. What the lists hold goes back to the
// heap with the connection. Only the connection's loop uses it.
class BlockCache final : public std::pmr::memory_resource {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() override {
    for (FreeBlock*& head : free_) {
      while (FreeBlock* b = head) {
        head = b->next;
        ::operator delete(b);
      }
    }
  }

 private:
  static constexpr size_t kMinShift = 5;  // 32 bytes
  static constexpr size_t kClasses = 8;   // to 4 KiB
  static constexpr size_t kLargest = size_t(1) << (kMinShift + kClasses - 1);
  struct FreeBlock {
    FreeBlock* next;
  };
  static bool Listed(size_t n, size_t align) { return n <= kLargest && align <= alignof(std::max_align_t); }
  static size_t ClassOf(size_t n) { return n <= (size_t(1) << kMinShift) ? 0 : size_t(std::bit_width(n - 1)) - kMinShift; }

  void* do_allocate(size_t n, size_t align) override {
    if (!Listed(n, align)) return ::operator new(n, std::align_val_t(align));
    size_t c = ClassOf(n);
    if (FreeBlock* b = free_[c]) {
      free_[c] = b->next;
      return b;
    }
    return ::operator new(size_t(1) << (c + kMinShift));
  }
  void do_deallocate(void* p, size_t n, size_t align) override {
    if (!Listed(n, align)) {
      ::operator delete(p, std::align_val_t(align));
      return;
    }
    size_t c = ClassOf(n);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = free_[c];
    free_[c] = b;
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  FreeBlock* free_[kClasses] = {};
};

class H2Connection;

// One HTTP/2 stream: the request as received and the response the handler
// writes. The connection owns it until nghttp2 closes the stream; the
// handler's coroutine holds it until the handler returns.
class Stream final : public BodyReader, public ResponseWriter {
 public:
  Stream(H2Connection& conn, int32_t id);
  // Makes a stream whose request and response are over ready for a new one,
  // keeping the capacity of its strings and lists.
  void Reuse(int32_t id);

  // BodyReader: the DATA frames of the request, window given back to the
  // client only as the handler reads.
  boost::asio::awaitable<io::ReadResult> Read(char* p, size_t n) override;

  // ResponseWriter
  net::Header& header() override { return respHeader_; }
  boost::asio::awaitable<Error> WriteHead(int status) override;
  boost::asio::awaitable<Error> Write(std::string_view data) override;
  boost::asio::awaitable<Error> Flush() override;
  // Takes data when it is copied whole into the stream's buffer.
  bool WriteNow(int status, std::string_view data, Error& err) override;
  bool headWritten() const override { return headWritten_; }
  uint64_t bytesWritten() const override { return written_; }
  int status() const override { return status_; }
  bool peerGone() const override { return closed_ && !endSent_; }
  // The body broke half-way: the stream is reset instead of ended, so the
  // client cannot take the truncated body for a complete one.
  void Abort() override;
  // Called when the stream is reset or the connection ends while the
  // handler still runs, so it can drop upstream work it is waiting on.
  void OnPeerGone(std::function<void()> cb) override;

  // Connection side.
  // Answers at once without calling the handler (400, 431, 500).
  void RespondNow(int status, std::string_view text);
  // The handler returned: ends the response or resets a short one.
  void Finish();
  // The handler threw: a 500 if nothing was sent yet, else a reset.
  void HandlerThrew();
  // nghttp2 closed the stream or the connection ended.
  void OnClosed(Error why);
  // Copies one DATA frame (nghttp2's 9 header bytes, then our payload) into
  // the connection's write buffer.
  void SendData(std::string& wbuf, const nghttp2_frame* frame, const uint8_t* framehd, size_t length);
  // The last frame of the response (END_STREAM) went out.
  void OnEndSent();
  void OnData(const uint8_t* p, size_t n);
  void OnRequestEnd();
  bool requestEnded() const { return inEnd_; }
  // Resets the stream if it has waited on the client past its limits: for
  // the client to take response bytes (sendTimeout), or for request body
  // bytes (BodyPace). True when it did.
  bool ResetIfStalled(std::chrono::steady_clock::time_point now);

  int32_t id;
  Request req;
  obs::Trace trace;  // the request's, while something observes
  std::string authority;
  std::string hostHeader;
  int hostHeaders = 0;
  std::string cookie;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool dispatched = false;
  bool handlerDone = false;

 private:
  static ssize_t ReadCallback(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void* user_data);
  Error SubmitHead(int status);
  // Write's first steps: the head, the stream's state, the cut at the
  // declared length (tooLong set). True when the write is over, with err.
  bool BeginWrite(std::string_view& data, bool& tooLong, Error& err);
  // Copies data into out_ (it fits) and tells nghttp2.
  void Queue(std::string_view data);
  void ResumeData();

  H2Connection& conn_;
  // Request body received but not read by the handler yet (bounded by the
  // stream's receive window).
  ByteQueue in_;
  bool inEnd_ = false;
  Signal readable_;
  // The handler waits in Read since readSince_, for at most readLimit_.
  bool reading_ = false;
  std::chrono::steady_clock::time_point readSince_;
  std::chrono::steady_clock::duration readLimit_{};
  std::optional<BodyPace> pace_;

  net::Header respHeader_;
  int status_ = 0;  // the final status submitted
  bool headWritten_ = false;
  bool bodyAllowed_ = true;  // false for HEAD and 204/304
  bool hasProvider_ = false;  // HEADERS went out without END_STREAM
  std::optional<uint64_t> declared_;  // response Content-Length
  uint64_t written_ = 0;
  // Response body accepted from the handler, not yet framed by nghttp2.
  ByteQueue out_;
  // The caller's bytes of a large Write in progress, framed without a copy.
  std::string_view borrowed_;
  bool outEnd_ = false;
  bool deferred_ = false;  // nghttp2 waits for resume_data
  bool endSent_ = false;
  // The body is broken (short of its Content-Length, or aborted): what is
  // buffered still goes out, then the stream is reset instead of ended.
  bool resetWhenDrained_ = false;
  Signal writable_;
  // Response bytes have waited for nghttp2 to take them since this (the last
  // time some left, or the first byte queued).
  std::chrono::steady_clock::time_point sendSince_;

  bool closed_ = false;
  std::function<void()> peerGone_;
  Error closeErr_;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::unique_ptr<Transport> io, ServeFn serve, std::string remoteAddr, H2Options opts, Executor ex);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  boost::asio::awaitable<void> Run();

  nghttp2_session* session() const { return session_; }
  const H2Options& options() const { return opts_; }
  const Executor& executor() const { return ex_; }
  bool dead() const { return dead_; }
  void WakeWriter() { writerWake_.Notify(); }
  // Count a stream reset by either side against maxResetsPerSecond, and a
  // frame that carries nothing against maxEmptyFramesPerSecond; true once
  // the session is to end.
  bool CountReset();
  bool CountEmptyFrame();

  // nghttp2 callbacks (user_data is the H2Connection).
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                      uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int OnSendData(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t, nghttp2_data_source*, void*);
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void*);

 private:
  bool Init();
  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<void> WriteLoop();
  boost::asio::awaitable<void> IdleWatch();
  boost::asio::awaitable<void> StallWatch();
  // The session is to end with GOAWAY code (why, when given, is logged).
  void Calm(uint32_t code, const char* why);
  // Ends the session as Calm asked; false when nothing was asked or it is done.
  bool ApplyCalm();
  boost::asio::awaitable<void> RunHandler(std::shared_ptr<Stream> st, std::chrono::steady_clock::time_point started);
  struct HandlerDone;
  // After a stream's handler returned or threw (fault set): the stream is
  // ended, or answered for the fault, and given back.
  void EndHandler(std::shared_ptr<Stream> st, std::exception_ptr fault,
                  std::chrono::steady_clock::time_point started);
  // The one place the connection reports a fault of a coroutine it spawned.
  void fail(std::exception_ptr fault, std::string_view what);
  void Dispatch(Stream& st);
  // A stream for a new request: a spare one when there is, else a new one.
  std::shared_ptr<Stream> TakeStream(int32_t id);
  // Keeps st for a later request once nothing else holds it.
  void Recycle(std::shared_ptr<Stream>& st);
  // The peer is gone or the session failed: every stream fails from now on.
  void MarkDead();
  void CloseSocket();

  std::unique_ptr<Transport> io_;
  ServeFn serve_;
  std::string remoteAddr_;
  H2Options opts_;
  log::Logger& logger_;
  Executor ex_;
  // nghttp2's own allocations (streams, frames, header blocks) come from
  // here rather than the heap: they are made and freed by the thousand on
  // a busy connection, always on the connection's executor. Declared before
  // the session, which is deleted first.
  BlockCache pool_;
  nghttp2_mem mem_;
  nghttp2_session* session_ = nullptr;
  // The open streams; their nodes come from the pool, made and freed once
  // per request.
  std::pmr::unordered_map<int32_t, std::shared_ptr<Stream>> streams_{&pool_};
  // Streams whose exchange is over, kept for the next requests.
  std::vector<std::shared_ptr<Stream>> spare_;
  std::string wbuf_;
  Signal writerWake_;
  Signal changed_;  // the writer or a handler finished
  boost::asio::steady_timer idleTimer_;
  std::chrono::steady_clock::time_point lastActive_;
  RateCap resets_;
  RateCap emptyFrames_;
  std::optional<uint32_t> calm_;  // see Calm
  bool calmApplied_ = false;
  int32_t highestStream_ = 0;  // the highest stream id a client's HEADERS opened
  boost::asio::steady_timer stallTimer_;
  // A socket write in progress since writeSince_.
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeSince_;
  bool dead_ = false;
  bool readerDone_ = false;
  bool writerDone_ = false;
  size_t liveHandlers_ = 0;
};

// Serves one HTTP/2 connection over io, as ServeHTTP2 does over TLS.
boost::asio::awaitable<void> Serve(std::unique_ptr<Transport> io, ServeFn serve, std::string remoteAddr,
                                   H2Options opts, Executor ex);

}  // namespace hls::server::h2
