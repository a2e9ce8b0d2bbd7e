// The HTTP/2 connection loop: a reader that feeds TLS bytes to nghttp2, a
// writer that drains nghttp2's output to the socket, and one coroutine per
// stream running the handler. All of them run on the connection's loop,
// which one thread runs.
#include "server/h2_session.h"

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "log/logger.h"
#include "net/header.h"
#include "net/url.h"
#include "server/h2_conn.h"
#include "server/host.h"
#include "server/http1.h"

namespace hls::server {
namespace h2 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Socket reads: TLS hands out at most one 16 KiB record per read anyway.
constexpr size_t kReadBuffer = 32 * 1024;
// One socket write gathers frames up to this size.
constexpr size_t kWriteBatch = 128 * 1024;
// The connection window only needs to be large enough that it never limits
// a stream: request bodies are bounded per stream, and the connection's
// share is given back as soon as bytes arrive.
constexpr int32_t kConnectionWindow = 16 << 20;

// nghttp2's allocator over a connection's pool. Each block starts with its
// size, since nghttp2 frees without one.
constexpr size_t kBlockHead = alignof(std::max_align_t);

void* PoolMalloc(size_t n, void* pool) {
  void* p;
  try {
    p = static_cast<std::pmr::memory_resource*>(pool)->allocate(n + kBlockHead, kBlockHead);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  *static_cast<size_t*>(p) = n;
  return static_cast<char*>(p) + kBlockHead;
}

void PoolFree(void* p, void* pool) {
  if (!p) return;
  char* block = static_cast<char*>(p) - kBlockHead;
  static_cast<std::pmr::memory_resource*>(pool)->deallocate(block, *reinterpret_cast<size_t*>(block) + kBlockHead,
                                                            kBlockHead);
}

void* PoolCalloc(size_t count, size_t size, void* pool) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = PoolMalloc(count * size, pool);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* PoolRealloc(void* p, size_t n, void* pool) {
  if (!p) return PoolMalloc(n, pool);
  if (n == 0) {
    PoolFree(p, pool);
    return nullptr;
  }
  size_t old = *reinterpret_cast<size_t*>(static_cast<char*>(p) - kBlockHead);
  if (n <= old) return p;
  void* q = PoolMalloc(n, pool);
  if (!q) return nullptr;
  std::memcpy(q, p, old);
  PoolFree(p, pool);
  return q;
}

Stream* StreamOf(nghttp2_session* s, int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

const Error& ConnectionClosed() {
  static const Error e("http2: connection closed");
  return e;
}

}  // namespace

// Completion of the coroutines a connection spawns: a fault that escapes
// one is logged, never dropped.
void H2Connection::fail(std::exception_ptr fault, std::string_view what) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    logger_.Errorf("http2: %s failed: %s", what, e.what());
  } catch (...) {
    logger_.Errorf("http2: %s failed", what);
  }
}

// The connection's TLS stream.
class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(TlsStream s) : s_(std::move(s)) {
    // The engine's handshake deadline must not cut the session short.
    beast::get_lowest_layer(s_).expires_never();
    // Small frames (WINDOW_UPDATE, SETTINGS ACK, short answers) must not
    // wait for the peer's delayed ACK.
    beast::error_code ec;
    beast::get_lowest_layer(s_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  }
  asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(s_, b, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  void Cancel() override { beast::get_lowest_layer(s_).cancel(); }
  void Close() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(s_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  TlsStream s_;
};

H2Connection::H2Connection(std::unique_ptr<Transport> io, ServeFn serve, std::string remoteAddr, H2Options opts, Executor ex)
    : io_(std::move(io)),
      serve_(std::move(serve)),
      remoteAddr_(std::move(remoteAddr)),
      opts_(opts),
      logger_(*opts.logger),
      ex_(std::move(ex)),
      mem_{&pool_, &PoolMalloc, &PoolFree, &PoolCalloc, &PoolRealloc},
      writerWake_(ex_),
      changed_(ex_),
      idleTimer_(ex_),
      stallTimer_(ex_) {}

H2Connection::~H2Connection() {
  if (session_) nghttp2_session_del(session_);
}

bool H2Connection::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Connection::OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::OnStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Connection::OnSendData);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &H2Connection::OnBeginFrame);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &H2Connection::OnInvalidFrame);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Window updates follow what handlers actually read (Stream::Read).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, &mem_);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }

  uint32_t window = std::min<uint32_t>(opts_.initialWindowSize, (1u << 31) - 1);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, opts_.maxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

// ---- nghttp2 callbacks: they run inside mem_recv/mem_send, on the connection's executor ----

int H2Connection::OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = c->TakeStream(f->hd.stream_id);
  nghttp2_session_set_stream_user_data(s, f->hd.stream_id, st.get());
  c->streams_.emplace(f->hd.stream_id, std::move(st));
  return 0;
}

int H2Connection::OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_) return 0;
  Stream* st = StreamOf(s, f->hd.stream_id);
  if (!st) return 0;
  // Counted as HTTP/2 counts a header list. Past the limit the request is
  // answered 431; far past it (a compression bomb, endless CONTINUATION)
  // the connection ends.
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > c->opts_.maxHeaderListSize) {
    st->headersTooLarge = true;
    if (st->headerBytes > 4 * size_t(c->opts_.maxHeaderListSize)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  if (st->dispatched || st->headersTooLarge) return 0;  // trailers are not passed on
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") st->req.method = v;
    else if (n == ":path") st->req.target = v;
    else if (n == ":authority") st->authority = v;
    return 0;  // ":scheme" is checked by nghttp2 and not needed further
  }
  if (n == "cookie") {
    // HTTP/2 may split cookies into several fields; handlers expect one.
    if (!st->cookie.empty()) st->cookie += "; ";
    st->cookie += v;
    return 0;
  }
  if (n == "host") {
    // Like HTTP/1.1 requests, the host is in Request::host, not the header map.
    if (st->hostHeaders++ == 0) st->hostHeader = v;
    return 0;
  }
  st->req.header.Add(n, std::string(v));
  return 0;
}

int H2Connection::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_) return 0;
  switch (f->hd.type) {
    // Past a cap the input is refused at once: the session ends (see Calm).
    case NGHTTP2_RST_STREAM:
      return c->CountReset() ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    case NGHTTP2_PRIORITY:
      return c->CountEmptyFrame() ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    case NGHTTP2_WINDOW_UPDATE:
      if (f->window_update.window_size_increment == 0 && c->CountEmptyFrame()) return NGHTTP2_ERR_CALLBACK_FAILURE;
      return 0;
    case NGHTTP2_DATA:
      if (f->hd.length <= f->data.padlen && !(f->hd.flags & NGHTTP2_FLAG_END_STREAM) && c->CountEmptyFrame())
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      break;
    default:
      break;
  }
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  Stream* st = StreamOf(s, f->hd.stream_id);
  if (!st) return 0;
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->OnRequestEnd();
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST && !st->dispatched)
    c->Dispatch(*st);
  return 0;
}

int H2Connection::OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_) return 0;
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    // Sending is never inside nghttp2's input handling: the session may end here.
    if (c->CountReset()) c->ApplyCalm();
    return 0;
  }
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (Stream* st = StreamOf(s, f->hd.stream_id)) st->OnEndSent();
  }
  return 0;
}

int H2Connection::OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_) return 0;
  // The connection window comes back at once so that one stream whose
  // handler does not read cannot stall the others; the stream's own window
  // comes back as its handler reads.
  nghttp2_session_consume_connection(s, len);
  if (Stream* st = StreamOf(s, id)) st->OnData(data, len);
  else nghttp2_session_consume_stream(s, id, len);
  return 0;
}

int H2Connection::OnStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_) return 0;
  Stream* st = StreamOf(s, id);
  if (!st) return 0;
  nghttp2_session_set_stream_user_data(s, id, nullptr);
  if (code == NGHTTP2_NO_ERROR) {
    static const Error closed("http2: stream closed");
    st->OnClosed(closed);
  } else {
    st->OnClosed(Error(std::string("http2: stream reset: ") + nghttp2_http2_strerror(code)));
  }
  // The handler, if any, still holds it; else it is kept for a next request.
  if (auto it = c->streams_.find(id); it != c->streams_.end()) {
    std::shared_ptr<Stream> done = std::move(it->second);
    c->streams_.erase(it);
    c->Recycle(done);
  }
  // The idle time counts from the last open stream's end (the idle watch
  // takes a connection with open streams as busy anyway).
  if (c->streams_.empty()) c->lastActive_ = std::chrono::steady_clock::now();
  return 0;
}

int H2Connection::OnSendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                     nghttp2_data_source* src, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  static_cast<Stream*>(src->ptr)->SendData(c->wbuf_, f, framehd, length);
  return 0;
}

int H2Connection::OnBeginFrame(nghttp2_session* s, const nghttp2_frame_hd* hd, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_ || hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
  if (hd->stream_id > c->highestStream_) {
    c->highestStream_ = hd->stream_id;
    return 0;
  }
  // HEADERS on a stream id at or below one already opened: trailers of a
  // stream still open, or a stream that can no longer be opened, which
  // ends the connection (nghttp2 would drop it silently once the stream
  // is forgotten).
  if (nghttp2_session_find_stream(s, hd->stream_id)) return 0;
  c->Calm(NGHTTP2_PROTOCOL_ERROR, "HEADERS on a stream id lower than one already used");
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int H2Connection::OnInvalidFrame(nghttp2_session*, const nghttp2_frame* f, int, void* u) {
  auto* c = static_cast<H2Connection*>(u);
  if (c->dead_) return 0;
  // A WINDOW_UPDATE of zero is refused by nghttp2 before it counts as received.
  if (f->hd.type == NGHTTP2_WINDOW_UPDATE && f->window_update.window_size_increment == 0 && c->CountEmptyFrame())
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

bool H2Connection::CountReset() {
  if (calm_) return true;
  if (!resets_.Exceeded(opts_.maxResetsPerSecond)) return false;
  logger_.Warnf("http2: %s had more than %d streams reset in a second: closing", remoteAddr_,
                                         int64_t(opts_.maxResetsPerSecond));
  Calm(NGHTTP2_ENHANCE_YOUR_CALM, nullptr);
  return true;
}

bool H2Connection::CountEmptyFrame() {
  if (calm_) return true;
  if (!emptyFrames_.Exceeded(opts_.maxEmptyFramesPerSecond)) return false;
  logger_.Warnf("http2: %s sent more than %d frames carrying nothing in a second: closing",
                                         remoteAddr_, int64_t(opts_.maxEmptyFramesPerSecond));
  Calm(NGHTTP2_ENHANCE_YOUR_CALM, nullptr);
  return true;
}

// Only noted here: ending the session from inside one of nghttp2's
// callbacks would leave it half-way through a frame. ApplyCalm ends it once
// nghttp2 has returned.
void H2Connection::Calm(uint32_t code, const char* why) {
  if (why) logger_.Warnf("http2: %s: %s: closing", remoteAddr_, why);
  if (!calm_) calm_ = code;
  WakeWriter();
}

bool H2Connection::ApplyCalm() {
  if (!calm_ || calmApplied_) return false;
  calmApplied_ = true;
  nghttp2_session_terminate_session(session_, *calm_);
  return true;
}

// ---- streams ----

// The completion of a stream's handler coroutine: it holds the connection
// until the coroutine is gone. The stream was ended within the coroutine
// (RunHandler); a fault that escapes that ending is reported here.
struct H2Connection::HandlerDone {
  std::shared_ptr<H2Connection> conn;
  void operator()(std::exception_ptr fault) {
    if (fault) conn->fail(fault, "stream ending");
  }
};

void H2Connection::Dispatch(Stream& st) {
  st.dispatched = true;
  if (st.headersTooLarge) {
    st.RespondNow(431, "Request Header Fields Too Large\n");
    return;
  }
  // Handlers of reset streams may still be winding down; a client that keeps
  // opening and resetting streams is refused instead of piling them up.
  if (liveHandlers_ >= 2 * size_t(opts_.maxConcurrentStreams)) {
    st.handlerDone = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  Request& r = st.req;
  std::optional<std::string_view> host = ChooseHost(HostRules::kHttp2, st.hostHeaders, st.hostHeader, st.authority);
  bool badHost = !host;
  if (!st.authority.empty()) {
    r.host = std::move(st.authority);
  } else {
    r.host = st.hostHeader;
  }
  if (!st.cookie.empty()) r.header.Add("Cookie", std::move(st.cookie));
  if (r.header.Has("Content-Length")) {
    std::string_view v = r.header.Get("Content-Length");
    uint64_t n = 0;
    for (char ch : v) n = n * 10 + uint64_t(ch - '0');  // nghttp2 has checked the digits
    r.contentLength = n;
  } else if (st.requestEnded()) {
    r.contentLength = 0;  // END_STREAM came with the headers: no body
  } else {
    r.contentLength = std::nullopt;
  }
  if (badHost || r.target.empty() || net::ParseRequestURI(r.target, r.url)) {
    st.RespondNow(400, "Bad Request\n");
    return;
  }
  ++liveHandlers_;
  std::shared_ptr<Stream> sp = streams_.at(st.id);
  std::chrono::steady_clock::time_point started;
  if (opts_.finished) {
    sp->trace.Clear();
    sp->req.trace = &sp->trace;
    started = std::chrono::steady_clock::now();
  }
  auto handler = RunHandler(std::move(sp), started);
  asio::co_spawn(ex_, std::move(handler), HandlerDone{shared_from_this()});
}


// Streams kept per connection for reuse: about as many as a client runs at
// once.
constexpr size_t kSpareStreams = 32;

std::shared_ptr<Stream> H2Connection::TakeStream(int32_t id) {
  if (spare_.empty()) {
    auto st = std::make_shared<Stream>(*this, id);
    st->req.remoteAddr = remoteAddr_;
    return st;
  }
  std::shared_ptr<Stream> st = std::move(spare_.back());
  spare_.pop_back();
  st->Reuse(id);
  if (st->req.remoteAddr != remoteAddr_) st->req.remoteAddr = remoteAddr_;
  return st;
}

void H2Connection::Recycle(std::shared_ptr<Stream>& st) {
  // Only this connection's executor touches streams, so the count is exact:
  // one means neither the session nor a handler holds it any more.
  if (!dead_ && st.use_count() == 1 && spare_.size() < kSpareStreams) spare_.push_back(std::move(st));
  st.reset();
}

// The stream is ended here, within the handler's own coroutine, rather than
// by the coroutine's completion, which Asio posts when the handler never
// waited: a small answer written whole then leaves in the writer's next
// turn as HEADERS and one DATA frame carrying END_STREAM, not with an
// empty DATA frame of its own in a later turn.
asio::awaitable<void> H2Connection::RunHandler(std::shared_ptr<Stream> st,
                                               std::chrono::steady_clock::time_point started) {
  std::exception_ptr fault;
  try {
    co_await serve_(st->req, *st);
  } catch (...) {
    fault = std::current_exception();
  }
  EndHandler(std::move(st), fault, started);
}

void H2Connection::EndHandler(std::shared_ptr<Stream> st, std::exception_ptr fault,
                      std::chrono::steady_clock::time_point started) {
  if (fault) {
    // A handler's fault ends its own stream only: the others go on.
    fail(fault, "handler for " + st->req.target);
    st->HandlerThrew();
  } else {
    st->Finish();
  }
  if (opts_.finished) (*opts_.finished)(st->req, *st, started);
  Recycle(st);
  --liveHandlers_;
  changed_.Notify();
}

// ---- the connection loop ----

void H2Connection::MarkDead() {
  if (dead_) return;
  dead_ = true;
  for (auto& [id, st] : streams_) {
    nghttp2_session_set_stream_user_data(session_, id, nullptr);
    st->OnClosed(ConnectionClosed());
  }
  streams_.clear();
  spare_.clear();
  idleTimer_.cancel();
  stallTimer_.cancel();
  // A write or read still pending on a peer that stopped reading must not
  // hold the connection open.
  io_->Cancel();
  writerWake_.Notify();
}

void H2Connection::CloseSocket() { io_->Close(); }

asio::awaitable<void> H2Connection::ReadLoop() {
  std::vector<uint8_t> buf(kReadBuffer);
  bool peerGone = false;
  while (!dead_ && nghttp2_session_want_read(session_)) {
    auto [ec, n] = co_await io_->ReadSome(asio::buffer(buf));
    if (ec) {
      // Every read error is an expected ending, not reported: the peer
      // closed (eof, or stream_truncated without its TLS close_notify) or
      // reset the connection, or MarkDead or the writer cancelled the read
      // (operation_aborted).
      peerGone = true;
      break;
    }
    if (dead_) break;
    lastActive_ = std::chrono::steady_clock::now();
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    if (rv < 0) {
      if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        peerGone = true;  // not an HTTP/2 client: nothing to say to it
      } else {
        // Protocol errors nghttp2 handles itself (GOAWAY queued); what comes
        // back here is fatal for the session: say goodbye and stop reading.
        // A callback that refused the input has noted its own GOAWAY.
        if (!ApplyCalm())
          nghttp2_session_terminate_session(
              session_, rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
      }
      break;
    }
    writerWake_.Notify();
  }
  readerDone_ = true;
  if (peerGone) MarkDead();
  writerWake_.Notify();
}

asio::awaitable<void> H2Connection::WriteLoop() {
  auto self = shared_from_this();
  while (!dead_) {
    ApplyCalm();
    wbuf_.clear();
    bool failed = false;
    while (wbuf_.size() < kWriteBatch) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &p);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(p), size_t(n));
    }
    if (failed) {
      MarkDead();
      break;
    }
    if (!wbuf_.empty()) {
      writing_ = true;
      writeSince_ = std::chrono::steady_clock::now();
      boost::system::error_code ec = co_await io_->Write(asio::buffer(wbuf_));
      writing_ = false;
      if (ec) {
        // Expected too: the peer went away, or MarkDead cancelled a write
        // to a peer that stopped reading (operation_aborted).
        MarkDead();
        break;
      }
      continue;
    }
    // Nothing to send. The session is over once nghttp2 wants neither to
    // read nor to write (GOAWAY exchanged and no stream left), or when the
    // reader stopped and there is nothing left to flush.
    if (readerDone_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
    co_await writerWake_.Wait();
  }
  if (wbuf_.capacity() > kWriteBatch * 2) std::string().swap(wbuf_);
  writerDone_ = true;
  // Unblock a reader still waiting on the socket.
  if (!readerDone_) io_->Cancel();
  changed_.Notify();
}

asio::awaitable<void> H2Connection::IdleWatch() {
  auto self = shared_from_this();
  while (!dead_ && !writerDone_) {
    idleTimer_.expires_at(lastActive_ + opts_.idleTimeout);
    co_await idleTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (dead_ || writerDone_) break;
    auto now = std::chrono::steady_clock::now();
    if (!streams_.empty() || liveHandlers_ > 0) {
      lastActive_ = now;  // busy: look again a full period later
    } else if (now >= lastActive_ + opts_.idleTimeout) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      WakeWriter();
      break;
    }
  }
}

// Looks at every stream a few times per limit for one that waits on the
// client past its limits, and at the socket for a write that makes no
// progress: streams are reset, a stuck connection ends.
asio::awaitable<void> H2Connection::StallWatch() {
  auto self = shared_from_this();
  auto shortest = std::chrono::milliseconds::max();
  if (opts_.sendTimeout.count() > 0) shortest = opts_.sendTimeout;
  if (opts_.bodyTimeout.count() > 0) shortest = std::min(shortest, opts_.bodyTimeout);
  auto period = std::max(shortest / 4, std::chrono::milliseconds(10));
  std::vector<std::shared_ptr<Stream>> stalled;
  while (!dead_ && !writerDone_) {
    stallTimer_.expires_after(period);
    co_await stallTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (dead_ || writerDone_) break;
    auto now = std::chrono::steady_clock::now();
    if (writing_ && opts_.sendTimeout.count() > 0 && now - writeSince_ >= opts_.sendTimeout) {
      logger_.Warnf("http2: %s took no byte for %dms: closing", remoteAddr_,
                                             int64_t(opts_.sendTimeout.count()));
      MarkDead();
      break;
    }
    // Resetting a stream may close it, which changes streams_.
    stalled.clear();
    for (auto& [id, st] : streams_) stalled.push_back(st);
    bool any = false;
    for (auto& st : stalled) any = st->ResetIfStalled(now) || any;
    stalled.clear();
    if (any) WakeWriter();
  }
}

asio::awaitable<void> H2Connection::Run() {
  auto self = shared_from_this();
  if (!Init()) {
    CloseSocket();
    co_return;
  }
  lastActive_ = std::chrono::steady_clock::now();
  asio::co_spawn(ex_, WriteLoop(), [self](std::exception_ptr ep) {
    if (!ep) return;
    // The connection cannot go on without its writer; Run waits for it.
    self->fail(ep, "writer");
    self->MarkDead();
    self->writerDone_ = true;
    self->changed_.Notify();
  });
  if (opts_.idleTimeout.count() > 0) {
    asio::co_spawn(ex_, IdleWatch(), [self](std::exception_ptr ep) {
      if (ep) self->fail(ep, "idle watch");
    });
  }
  if (opts_.sendTimeout.count() > 0 || opts_.bodyTimeout.count() > 0) {
    asio::co_spawn(ex_, StallWatch(), [self](std::exception_ptr ep) {
      if (ep) self->fail(ep, "stall watch");
    });
  }
  if (opts_.drain) {
    // A graceful stop: the client learns that no new stream will be taken;
    // streams already open run to their end, then the session closes.
    opts_.drain->wake = [this] {
      if (dead_ || writerDone_) return;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      WakeWriter();
    };
    if (opts_.drain->draining) opts_.drain->wake();
  }
  co_await ReadLoop();
  while (!writerDone_) co_await changed_.Wait();
  if (opts_.drain) opts_.drain->wake = nullptr;
  MarkDead();
  CloseSocket();
  // Handlers see their streams fail now; wait until they have wound down so
  // that the connection's end means its work has ended.
  while (liveHandlers_ > 0) co_await changed_.Wait();
}

asio::awaitable<void> Serve(std::unique_ptr<Transport> io, ServeFn serve, std::string remoteAddr, H2Options opts,
                            Executor ex) {
  auto conn = std::make_shared<H2Connection>(std::move(io), std::move(serve), std::move(remoteAddr), opts, std::move(ex));
  co_await conn->Run();
}

}  // namespace h2

boost::asio::awaitable<void> ServeHTTP2(TlsStream stream, ServeFn serve, std::string remoteAddr, H2Options opts) {
  h2::Executor ex = stream.get_executor();
  std::unique_ptr<h2::Transport> io = std::make_unique<h2::TlsTransport>(std::move(stream));
  co_await h2::Serve(std::move(io), std::move(serve), std::move(remoteAddr), opts, std::move(ex));
}

}  // namespace hls::server
