// One HTTP/2 stream as the handler sees it: the request body reader and the
// response writer, with HTTP/2 flow control in both directions.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "server/h2_conn.h"

namespace hls::server::h2 {
namespace {

namespace asio = boost::asio;

// Writes at least one DATA frame long are not copied (Stream::Write).
constexpr size_t kBorrowMin = 16 * 1024;

std::optional<uint64_t> ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// An answer's head as nghttp2 takes it: ":status", the fields (those
// HTTP/2 forbids or that are no token left out, values with line breaks
// sent with spaces), and "date" unless the handler set one. nghttp2 copies
// names and values, writing the names in lower case as it does, so this
// lives only for the submit and names are passed as the handler wrote them.
// The usual few fields are laid out in place; a long list takes the heap.
class HeadFields {
 public:
  HeadFields(int status, const net::Header& h);
  HeadFields(const HeadFields&) = delete;
  HeadFields& operator=(const HeadFields&) = delete;
  const nghttp2_nv* data() const { return nva_; }
  size_t size() const { return nvlen_; }

 private:
  static constexpr size_t kInline = 16;
  void add(std::string_view name, std::string_view value) {
    nva_[nvlen_++] = {(uint8_t*)name.data(), (uint8_t*)value.data(), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  char statusText_[4];
  nghttp2_nv nvInline_[kInline + 2];
  std::vector<nghttp2_nv> nvHeap_;
  std::vector<std::string> fixed_;  // sanitized values; reserved so pointers stay put
  nghttp2_nv* nva_ = nvInline_;
  size_t nvlen_ = 0;
};

HeadFields::HeadFields(int status, const net::Header& h) {
  statusText_[0] = char('0' + status / 100);
  statusText_[1] = char('0' + status / 10 % 10);
  statusText_[2] = char('0' + status % 10);
  statusText_[3] = 0;
  const auto& fields = h.fields();
  if (fields.size() > kInline) {
    nvHeap_.resize(fields.size() + 2);
    nva_ = nvHeap_.data();
  }
  add(":status", std::string_view(statusText_, 3));
  bool hasDate = false;
  for (const auto& f : fields) {
    if (net::IsConnectionSpecific(f.key) || !net::IsToken(f.key)) continue;
    hasDate = hasDate || net::EqualFold(f.key, "Date");
    std::string_view v = f.value;
    if (!net::IsFieldValue(v)) {
      // NUL, CR and LF would make the peer reset the stream: they go out as
      // spaces, as on HTTP/1.1.
      if (fixed_.capacity() == 0) fixed_.reserve(fields.size());
      std::string& t = fixed_.emplace_back();
      net::AppendFieldValue(t, v);
      v = t;
    }
    add(f.key, v);
  }
  if (!hasDate) add("date", HttpDate());
}

}  // namespace

Stream::Stream(H2Connection& conn, int32_t streamId)
    : id(streamId), conn_(conn), readable_(conn.executor()), writable_(conn.executor()) {
  req.protoMajor = 2;
  req.protoMinor = 0;
  req.tls = true;
  req.body = this;
  // Room for the usual fields at once, rather than growing one by one.
  req.header.fields().reserve(8);
  respHeader_.fields().reserve(8);
}

void Stream::Reuse(int32_t streamId) {
  id = streamId;
  // The request: what the next HEADERS frame fills in (the target is
  // parsed again before a handler runs).
  req.method.clear();
  req.target.clear();
  req.host.clear();
  req.header.Clear();
  req.protoMajor = 2;
  req.protoMinor = 0;
  req.tls = true;
  req.contentLength = 0;
  req.body = this;
  req.trace = nullptr;
  authority.clear();
  hostHeader.clear();
  hostHeaders = 0;
  cookie.clear();
  headerBytes = 0;
  headersTooLarge = false;
  dispatched = false;
  handlerDone = false;
  in_.Release();
  inEnd_ = false;
  readable_.Clear();
  reading_ = false;
  pace_.reset();
  // The response.
  respHeader_.Clear();
  headWritten_ = false;
  status_ = 0;
  bodyAllowed_ = true;
  hasProvider_ = false;
  declared_.reset();
  written_ = 0;
  out_.Release();
  borrowed_ = {};
  outEnd_ = false;
  deferred_ = false;
  endSent_ = false;
  resetWhenDrained_ = false;
  writable_.Clear();
  closed_ = false;
  peerGone_ = nullptr;
  closeErr_ = Error();
}

// ---- request body ----

void Stream::OnData(const uint8_t* p, size_t n) {
  if (handlerDone || closed_) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume_stream(conn_.session(), id, n);
    return;
  }
  in_.Append(reinterpret_cast<const char*>(p), n);
  readable_.Notify();
}

void Stream::OnRequestEnd() {
  inEnd_ = true;
  readable_.Notify();
}

asio::awaitable<io::ReadResult> Stream::Read(char* p, size_t n) {
  if (n == 0) co_return io::ReadResult{};
  for (;;) {
    if (!in_.empty()) {
      size_t k = std::min(n, in_.size());
      std::memcpy(p, in_.data(), k);
      in_.Consume(k);
      if (!closed_) {
        // Only now may the client send more on this stream.
        nghttp2_session_consume_stream(conn_.session(), id, k);
        conn_.WakeWriter();
      }
      co_return io::ReadResult{k, {}};
    }
    if (inEnd_) co_return io::ReadResult{0, io::Eof()};
    if (closed_) co_return io::ReadResult{0, closeErr_};
    const H2Options& o = conn_.options();
    if (o.bodyTimeout.count() <= 0) {
      co_await readable_.Wait();
      continue;
    }
    // The stall watch resets the stream once this wait outlasts what the
    // body's pace allows.
    if (!pace_) pace_.emplace(o.bodyTimeout, o.minBodyRate);
    reading_ = true;
    readSince_ = std::chrono::steady_clock::now();
    readLimit_ = pace_->Allowance();
    co_await readable_.Wait();
    reading_ = false;
    pace_->Waited(std::chrono::steady_clock::now() - readSince_, in_.size());
  }
}

bool Stream::ResetIfStalled(std::chrono::steady_clock::time_point now) {
  if (closed_) return false;
  const H2Options& o = conn_.options();
  const char* why = nullptr;
  if (reading_ && now - readSince_ >= readLimit_) {
    why = "http2: the request body came too slowly";
  } else if (o.sendTimeout.count() > 0 && (!out_.empty() || !borrowed_.empty()) && now - sendSince_ >= o.sendTimeout) {
    why = "http2: the client took no byte of the answer in time";
  }
  if (!why) return false;
  nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  OnClosed(Error(why));
  return true;
}

// ---- response ----

Error Stream::SubmitHead(int status) {
  if (headWritten_) return {};
  // Informational answers are not relayed on HTTP/2; the final status follows.
  const bool informational = status >= 100 && status < 200;
  if (!informational) status_ = status = status < 100 || status > 999 ? 500 : status;
  if (closed_) return closeErr_;
  if (informational) return {};
  headWritten_ = true;

  bool isHead = req.method == "HEAD";
  bodyAllowed_ = !isHead && status != 204 && status != 304;
  if (status == 204) respHeader_.Del("Content-Length");
  if (respHeader_.Has("Content-Length")) {
    declared_ = ParseLength(respHeader_.Get("Content-Length"));
    if (!declared_) respHeader_.Del("Content-Length");
  }

  HeadFields head(status, respHeader_);

  // HEADERS carries END_STREAM when no body can follow: HEAD, 204/304, a
  // declared empty body, or a handler that returned without writing.
  bool withBody = bodyAllowed_ && !(declared_ && *declared_ == 0) && !(handlerDone && !declared_ && out_.empty());
  nghttp2_data_provider prd;
  prd.source.ptr = this;
  prd.read_callback = &Stream::ReadCallback;
  int rv = nghttp2_submit_response(conn_.session(), id, head.data(), head.size(), withBody ? &prd : nullptr);
  if (rv != 0) {
    nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    OnClosed(Error(std::string("http2: ") + nghttp2_strerror(rv)));
    conn_.WakeWriter();
    return closeErr_;
  }
  hasProvider_ = withBody;
  if (!withBody) outEnd_ = true;
  conn_.WakeWriter();
  return {};
}

asio::awaitable<Error> Stream::WriteHead(int status) { co_return SubmitHead(status); }

void Stream::ResumeData() {
  if (deferred_ && !closed_) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_.session(), id);
  }
  conn_.WakeWriter();
}

namespace {

Error TooLong() { return Error("http2: wrote more than the declared Content-Length"); }

}  // namespace

bool Stream::BeginWrite(std::string_view& data, bool& tooLong, Error& err) {
  if (!headWritten_) {
    if (Error e = SubmitHead(200)) {
      err = std::move(e);
      return true;
    }
  }
  if (closed_ || resetWhenDrained_) {
    err = closeErr_;
    return true;
  }
  if (data.empty()) return true;
  if (!bodyAllowed_) {
    // A HEAD answer is the GET answer without its body: drop the bytes.
    if (req.method == "HEAD") {
      written_ += data.size();
      return true;
    }
    err = Error("http2: response status does not allow a body");
    return true;
  }
  if (declared_) {
    uint64_t room = *declared_ - std::min(*declared_, written_);
    if (data.size() > room) {
      data = data.substr(0, room);
      tooLong = true;
    }
  }
  return false;
}

void Stream::Queue(std::string_view data) {
  if (out_.empty() && borrowed_.empty() && conn_.options().sendTimeout.count() > 0)
    sendSince_ = std::chrono::steady_clock::now();
  out_.Append(data.data(), data.size());
  written_ += data.size();
  // All declared bytes are in: END_STREAM can ride on the last DATA frame.
  if (declared_ && written_ == *declared_) outEnd_ = true;
  ResumeData();
}

bool Stream::WriteNow(int status, std::string_view data, Error& err) {
  // Only a write that Write would copy whole at once, without waiting.
  if (!borrowed_.empty() || data.size() >= kBorrowMin ||
      out_.size() + data.size() > std::max<size_t>(conn_.options().maxBufferedPerStream, 1))
    return false;
  if (status != 0) (void)SubmitHead(status);  // as WriteHead: Write reports the stream's state
  bool tooLong = false;
  err = Error();
  if (BeginWrite(data, tooLong, err)) return true;
  if (!data.empty()) Queue(data);
  if (tooLong) err = TooLong();
  return true;
}

asio::awaitable<Error> Stream::Write(std::string_view data) {
  bool tooLong = false;
  Error err;
  if (BeginWrite(data, tooLong, err)) co_return err;
  const size_t cap = std::max<size_t>(conn_.options().maxBufferedPerStream, 1);
  while (!data.empty()) {
    if (closed_ || resetWhenDrained_) co_return closeErr_;
    if (!borrowed_.empty()) {  // another coroutine's write is in progress
      co_await writable_.Wait();
      continue;
    }
    if (out_.empty() && data.size() >= kBorrowMin) {
      if (conn_.options().sendTimeout.count() > 0) sendSince_ = std::chrono::steady_clock::now();
      // A large write is framed straight from the caller's bytes, saving a
      // copy: the handler waits until nghttp2 has taken all of it (which the
      // peer's flow-control window paces).
      borrowed_ = data;
      written_ += data.size();
      data = {};
      if (declared_ && written_ == *declared_) outEnd_ = true;
      ResumeData();
      while (!borrowed_.empty() && !closed_ && !resetWhenDrained_) co_await writable_.Wait();
      if (!borrowed_.empty()) {
        borrowed_ = {};
        co_return closeErr_;
      }
      break;
    }
    if (out_.size() >= cap) {
      // Back-pressure: the peer's flow-control window (or the socket) decides
      // when this stream may go on.
      co_await writable_.Wait();
      continue;
    }
    size_t k = std::min(data.size(), cap - out_.size());
    Queue(data.substr(0, k));
    data.remove_prefix(k);
  }
  if (tooLong) co_return TooLong();
  co_return Error();
}

asio::awaitable<Error> Stream::Flush() {
  if (!headWritten_) {
    if (Error e = SubmitHead(200)) co_return e;
  }
  if (closed_ || resetWhenDrained_) co_return closeErr_;
  conn_.WakeWriter();
  co_return Error();
}

ssize_t Stream::ReadCallback(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  // One segment at a time: the copied bytes, or a borrowed write (never both).
  size_t avail = s->out_.empty() ? s->borrowed_.size() : s->out_.size();
  if (avail == 0) {
    // nghttp2 answers this by resetting the stream (INTERNAL_ERROR).
    if (s->resetWhenDrained_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->outEnd_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(avail, length);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (s->outEnd_ && n == avail) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

void Stream::SendData(std::string& wbuf, const nghttp2_frame* frame, const uint8_t* framehd, size_t length) {
  wbuf.append(reinterpret_cast<const char*>(framehd), 9);
  size_t padlen = frame->data.padlen;
  if (padlen > 0) wbuf.push_back(char(padlen - 1));
  if (!out_.empty()) {
    wbuf.append(out_.data(), length);
    out_.Consume(length);
  } else {
    wbuf.append(borrowed_.data(), length);
    borrowed_.remove_prefix(length);
  }
  if (padlen > 1) wbuf.append(padlen - 1, '\0');
  // Bytes left behind wait from now on; with none left the time is not
  // looked at (the next bytes queued stamp their own).
  if ((!out_.empty() || !borrowed_.empty()) && conn_.options().sendTimeout.count() > 0)
    sendSince_ = std::chrono::steady_clock::now();
  if (borrowed_.empty() && out_.size() < conn_.options().maxBufferedPerStream) writable_.Notify();
}

void Stream::OnEndSent() {
  endSent_ = true;
  // The answer is complete; a body the client is still sending is not
  // wanted any more.
  if (handlerDone && !inEnd_) nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
}

void Stream::RespondNow(int status, std::string_view text) {
  handlerDone = true;
  respHeader_.Clear();
  respHeader_.Set("Content-Type", "text/plain; charset=utf-8");
  respHeader_.Set("Content-Length", std::to_string(text.size()));
  sendSince_ = std::chrono::steady_clock::now();
  out_.Append(text.data(), text.size());
  written_ = text.size();
  outEnd_ = true;
  // A stream already closed by the peer has nobody left to answer.
  (void)SubmitHead(status);
}

void Stream::Finish() {
  handlerDone = true;
  if (!in_.empty()) {
    if (!closed_) nghttp2_session_consume_stream(conn_.session(), id, in_.size());
    in_.Release();
  }
  if (closed_) return;
  if (!headWritten_ && SubmitHead(200)) return;
  if (hasProvider_ && !outEnd_ && !resetWhenDrained_) {
    // Ending normally would pass a body short of its Content-Length off as
    // complete.
    if (declared_ && written_ < *declared_) resetWhenDrained_ = true;
    else outEnd_ = true;
  }
  if (endSent_ && !inEnd_) nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  ResumeData();
}

void Stream::Abort() {
  if (closed_ || resetWhenDrained_) return;
  static const Error aborted("http2: response aborted");
  if (hasProvider_ && !endSent_) {
    resetWhenDrained_ = true;
    closeErr_ = aborted;  // later writes fail; what is buffered still goes out
    ResumeData();
    return;
  }
  if (!endSent_) nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  OnClosed(aborted);
  conn_.WakeWriter();
}

void Stream::HandlerThrew() {
  if (closed_) return;
  if (!headWritten_) {
    RespondNow(500, "Internal Server Error\n");
    return;
  }
  handlerDone = true;
  nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  conn_.WakeWriter();
}

void Stream::OnClosed(Error why) {
  if (closed_) return;
  closed_ = true;
  closeErr_ = std::move(why);
  out_.Release();
  borrowed_ = {};
  readable_.Notify();
  writable_.Notify();
  if (peerGone_) {
    auto cb = std::move(peerGone_);
    cb();
  }
}

void Stream::OnPeerGone(std::function<void()> cb) {
  peerGone_ = std::move(cb);
  if (closed_ && peerGone_) {
    auto f = std::move(peerGone_);
    f();
  }
}

}  // namespace hls::server::h2
