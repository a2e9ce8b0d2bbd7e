/*
 * Sends HTTP/1.x answers and reads request bodies over a connection's Wire. Small body pieces are
 * collected in pending_ until a flush, a larger write or Finish forces the head out; the framing
 * is chosen at that moment and stays fixed for the answer. Reset comes before each answer and
 * Finish after its last byte. A failed write is remembered, and later writes return the same
 * error. Reading goes through the request parser, which places body bytes straight into the
 * caller's buffer. Writer and Body both clear the owed "100 Continue", so it goes out at most once
 * and not after a final head.
 */
#include "server/http1_writer.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http1_parser.h"
#include "server/splice.h"

namespace hls::server::h1 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

// With pieces of 10 and 5 bytes and n = 12, the first is skipped (n becomes 2) and the second is
// kept from its third byte on. Empty pieces are skipped even at n = 0, so a result without pieces
// means nothing is left to write.
BufList Dropped(const BufList& bufs, size_t n) {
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

// ---- Writer ----

void Writer::Reset(int major, int minor, bool isHead, bool keepAlive) {
  major_ = major;
  minor_ = minor;
  isHead_ = isHead;
  keepAlive_ = keepAlive;
  h_.Clear();
  status_ = 0;
  headSent_ = bodyOut_ = chunked_ = failed_ = overflow_ = aborted_ = watchable_ = false;
  // A short write turns this off for the rest of an answer; the next answer tries the socket
  // directly again.
  trySync_ = true;
  watch_.reset();
  failErr_ = Error();
  declared_.reset();
  written_ = bodyBytes_ = 0;
  pending_.clear();
  // An answer with unusually many headers does not pin its head's size.
  if (head_.capacity() > (16u << 10)) std::string().swap(head_);
}

void Writer::Release() {
  watch_.reset();
  failErr_ = Error();
}

void Writer::OnPeerGone(std::function<void()> cb) {
  if (!watchable_) return;
  if (!watch_) {
    // Clearing a callback that was never set must not start a watch.
    if (!cb) return;
    watch_ = std::make_shared<PeerWatch>();
    wire_->Watch(watch_);
  }
  watch_->cb = std::move(cb);
  if (watch_->gone && watch_->cb) {
    // Called through a copy, since the callback may itself replace or clear watch_->cb, which
    // would destroy the function while it runs.
    auto f = watch_->cb;
    f();
  }
}

bool Writer::EndWatch() {
  if (!watch_) return false;
  // watch_ itself is kept, so gone can still be read until Reset or Release drops it.
  watch_->done = true;
  watch_->cb = nullptr;
  wire_->EndWatch();
  if (watch_->timer) watch_->timer->cancel();
  return watch_->gone;
}

awaitable<Error> Writer::WriteHead(int status) {
  // The first status wins. Nothing is sent yet, so headers can still change until the head is
  // built.
  if (status_ == 0) status_ = status;
  co_return Error();
}

// True when the write is settled without touching the stream: refused after an earlier failure,
// dropped because this answer carries no body, or kept in pending_. False leaves status_, pending_
// and written_ as they were, and the caller has to send d.
bool Writer::hold(std::string_view d, Error& err) {
  if (failed_) {
    err = failErr_;
    return true;
  }
  int status = status_ == 0 ? 200 : status_;
  bool dropped = headSent_ ? !bodyOut_ : isHead_ || !BodyAllowed(status);
  // Bytes are held only while the head is unsent and no Content-Length is set; a total of exactly
  // kSmallBody still fits.
  bool held = !headSent_ && !dropped && pending_.size() + d.size() <= kSmallBody && !h_.Has("Content-Length");
  if (!dropped && !held) return false;
  status_ = status;
  if (held) pending_.append(d);
  written_ += d.size();
  err = Error();
  return true;
}

awaitable<Error> Writer::Write(std::string_view d) {
  Error err;
  if (hold(d, err)) co_return err;
  if (status_ == 0) status_ = 200;
  co_return co_await send(d, false);
}

bool Writer::WriteNow(int status, std::string_view d, Error& err) {
  int before = status_;
  if (status_ == 0) status_ = status;  // as WriteHead
  if (hold(d, err)) return true;
  // Undone so that a false return leaves no trace and the same write can be made again through the
  // asynchronous calls.
  status_ = before;
  return false;
}

awaitable<Error> Writer::Flush() {
  if (failed_) co_return failErr_;
  // Held bytes exist only before the head is sent, so afterwards there is nothing to flush.
  if (headSent_) co_return Error();
  if (status_ == 0) status_ = 200;
  co_return co_await send({}, false);
}

awaitable<Error> Writer::Finish() {
  if (failed_) co_return failErr_;
  if (aborted_) co_return Error("aborted");
  if (status_ == 0) status_ = 200;
  // The whole body is in pending_ here, so the final flag lets frame() announce its exact length
  // instead of using chunks.
  if (!headSent_) co_return co_await send({}, true);
  if (chunked_) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    BufList last;
    last.push_back(asio::const_buffer(kLast.data(), kLast.size()));
    if (auto ec = co_await writeAll(last)) co_return fail(ec);
  } else if (declared_ && bodyBytes_ < *declared_) {
    // Shorter than announced: the peer can only tell by the connection closing.
    keepAlive_ = false;
  }
  co_return Error();
}

awaitable<RawSend> Writer::SendRaw(io::RawSource& src) {
  RawSend out;
  asio::ip::tcp::socket* sock = wire_->plainSocket();
  // Raw bytes go to the socket past send(), so they cannot be wrapped in chunks; taken stays false
  // when this path does not apply.
  if (!sock || failed_ || aborted_ || isHead_ || chunked_) co_return out;
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed(status_)) co_return out;
  if (!headSent_) {
    // Checked before the head is sent: without a length, send() would choose chunked or
    // close-delimited framing.
    if (!h_.Has("Content-Length")) co_return out;
    if (Error e = co_await send({}, false)) {
      out.taken = true;
      out.writeErr = e;
      co_return out;
    }
  }
  // The source must supply exactly what is still owed: with 1000 declared and 200 sent, left() has
  // to be 800. The min keeps the unsigned subtraction from wrapping.
  if (!bodyOut_ || chunked_ || !declared_ || *declared_ - std::min(*declared_, bodyBytes_) != src.left())
    co_return out;
  uint64_t sent = 0;
  SpliceResult r =
      co_await SpliceBody(src, *sock, sent, [this] { return DeadlineScope(send_, sendLimit_); });
  written_ += sent;
  // Counted even when the splice fails, so Finish sees a body shorter than declared and does not
  // keep the connection.
  bodyBytes_ += sent;
  if (!r.started) co_return out;
  out.taken = true;
  out.readErr = std::move(r.readErr);
  if (r.writeErr) out.writeErr = fail(r.writeErr);
  co_return out;
}

Error Writer::fail(boost::system::error_code ec) {
  failed_ = true;
  if (send_ && send_->expired()) {
    failErr_ = Error("write: the player took no byte of the answer for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(sendLimit_).count()) + "s");
  } else {
    failErr_ = Error("write: " + ec.message());
  }
  return failErr_;
}

// The fields that frame this answer on this connection are this writer's
// own: whatever a handler set of them is dropped, and the writer writes its
// own (Connection, Transfer-Encoding; Keep-Alive only ever qualifies a
// Connection field).
static bool IsFraming(std::string_view key) {
  // The length picks the candidates (both names in the first case have 10 letters, the other has
  // 17), so other keys cost no comparison.
  switch (key.size()) {
    case 10:
      return net::EqualFold(key, "Connection") || net::EqualFold(key, "Keep-Alive");
    case 17:
      return net::EqualFold(key, "Transfer-Encoding");
    default:
      return false;
  }
}

void Writer::frame(bool final) {
  if (cont_.owed) {
    cont_.owed = false;
    keepAlive_ = false;
  }
  bool body = BodyAllowed(status_);
  std::erase_if(h_.fields(), [](const net::Header::Field& f) { return IsFraming(f.key); });
  if (!body) h_.Del("Content-Length");
  std::string_view cl = h_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t v = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be a number that fits 64 bits: "12x" stops early and is removed, as is
    // one that overflows.
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) {
      declared_ = v;
    } else {
      h_.Del("Content-Length");  // a broken length is not sent on
    }
  }
  // With the body complete its length is known, so "abc" held until Finish gets Content-Length: 3.
  // Otherwise HTTP/1.1 uses chunks, and HTTP/1.0, which has none, marks the end by closing. A HEAD
  // answer gets no length made up from its unsent body.
  if (body && !declared_ && !isHead_) {
    if (final) {
      declared_ = pending_.size();
      h_.Set(net::Header::Field{"Content-Length", std::to_string(pending_.size())});
    } else if (major_ == 1 && minor_ >= 1) {
      chunked_ = true;
    } else {
      keepAlive_ = false;  // close-delimited body
    }
  }
}

void Writer::buildHead(bool final) {
  // Has to run first: it edits the fields and settles chunked_ and keepAlive_, which the lines
  // below write out.
  frame(final);
  head_.clear();
  head_.reserve(256 + h_.size() * 48);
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
  // HTTP/1.1 connections persist by default, so only closing is announced; HTTP/1.0 needs
  // keep-alive said explicitly.
  if (!keepAlive_) {
    head_ += "Connection: close\r\n";
  } else if (major_ == 1 && minor_ == 0) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
}

// Sends the head if it is still due, then the held bytes and d as one write. The pieces point into
// head_, pending_, sizeLine and the caller's d, so all of them must stay unchanged until the write
// is over.
awaitable<Error> Writer::send(std::string_view d, bool final) {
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
      // Held bytes come first in the stream and so get the room first: with 5 bytes of room, 3
      // held and 4 in d, all 3 and the first 2 of d go out. The error is returned only after that
      // write.
      size_t keepP = std::min<uint64_t>(p.size(), room);
      size_t keepD = std::min<uint64_t>(d.size(), room - keepP);
      p = p.substr(0, keepP);
      d = d.substr(0, keepD);
      total = keepP + keepD;
      overflow_ = true;
    }
  }
  char sizeLine[24];
  // A chunk of size 0 would end the body, so an empty send writes no size line. Held bytes and d
  // share one chunk: 3 + 23 bytes give "1a".
  if (chunked_ && total > 0) {
    auto r = std::to_chars(sizeLine, sizeLine + 16, total, 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    bufs.push_back(asio::buffer(sizeLine, size_t(r.ptr - sizeLine)));
  }
  if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
  if (!d.empty()) bufs.push_back(asio::buffer(d.data(), d.size()));
  if (chunked_ && total > 0) bufs.push_back(asio::buffer("\r\n", 2));
  // Only d is added, because hold() already counted the held bytes; bodyBytes_ counts both, since
  // it tracks what has gone out against the declared length.
  written_ += d.size();
  bodyBytes_ += total;
  boost::system::error_code ec;
  if (!writeNow(bufs, ec)) ec = co_await wire_->Write(bufs, send_, sendLimit_);
  // Not earlier, since bufs pointed into pending_ during the write.
  pending_.clear();
  if (ec) co_return fail(ec);
  if (overflow_) co_return Error("answer: more body bytes written than its Content-Length declares");
  co_return Error();
}

awaitable<boost::system::error_code> Writer::writeAll(const BufList& bufs) {
  BufList rest = bufs;
  boost::system::error_code ec;
  if (!writeNow(rest, ec)) ec = co_await wire_->Write(rest, send_, sendLimit_);
  co_return ec;
}

// Offers rest to the socket at once, when that is worth trying; true when
// nothing is left for an asynchronous write (all written, or ec failed).
bool Writer::writeNow(BufList& rest, boost::system::error_code& ec) {
  asio::ip::tcp::socket* sock = trySync_ ? wire_->plainSocket() : nullptr;
  if (!sock) return false;
  size_t n = sock->write_some(rest, ec);
  // A real failure also returns true, with ec set, so the caller does not start an asynchronous
  // write on it. would_block only means that no byte was taken.
  if (ec && ec != asio::error::would_block) return true;
  ec = {};
  rest = Dropped(rest, n);
  if (rest.n == 0) return true;
  // The socket took less than offered, so the rest of this answer goes straight to waiting writes.
  trySync_ = false;
  return false;
}

// ---- Body ----

namespace {

// A body cut short by the client is the shared "ended early" sentinel.
Error ReadError(boost::system::error_code ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof) return io::UnexpectedEof();
  if (ec == asio::error::timed_out) return Error("read: the request body came too slowly");
  return Error("read: " + ec.message());
}

}  // namespace

awaitable<io::ReadResult> Body::Read(char* dst, size_t n) {
  // An empty read is neither the end of the body nor an error.
  if (n == 0) co_return io::ReadResult{};
  if (failed_) co_return io::ReadResult{0, err_};
  if (p_.is_done()) co_return io::ReadResult{0, io::Eof()};
  if (cont_.owed) {
    // Cleared before the write, so that a later read does not send it again.
    cont_.owed = false;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    BufList interim;
    interim.push_back(asio::const_buffer(k100.data(), k100.size()));
    if (auto ec = co_await wire_->Write(interim, nullptr, {})) co_return fail("write: " + ec.message());
  }
  // One read may bring only framing, such as a chunk's size line, so reading goes on until there
  // are body bytes, the end or an error.
  for (;;) {
    p_.SetBodyBuffer(dst, n);
    boost::system::error_code ec;
    if (!deadline_) {
      ec = co_await wire_->ReadSome(buf_, p_);
    } else {
      auto begun = WaitDeadline::Clock::now();
      {
        DeadlineScope wait(deadline_, pace_.Allowance());
        ec = co_await wire_->ReadSome(buf_, p_);
      }
      // The pace is told the time waited and the bytes gained, and sets the next read's allowance
      // from its own account.
      pace_.Waited(WaitDeadline::Clock::now() - begun, n - p_.bodyRoom());
      if (ec && deadline_->expired()) ec = asio::error::timed_out;
    }
    // Must be taken before the buffer is withdrawn, which sets the room to 0: with n = 4096 and
    // 3000 bytes of room left, 1096 arrived.
    size_t got = n - p_.bodyRoom();
    // dst belongs to the caller, so the parser must not keep it past this read.
    p_.SetBodyBuffer(nullptr, 0);
    // This only says that dst is full.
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

// Reads off what the handler left of the request body. True means the parser reached the body's
// end; on false the start of a next request is not known.
awaitable<bool> Drain(Body& body, RequestParser& p) {
  std::unique_ptr<char[]> scratch(new char[16384]);
  size_t drained = 0;
  while (!p.is_done()) {
    io::ReadResult r = co_await body.Read(scratch.get(), 16384);
    drained += r.n;
    if (r.err) co_return r.err.Is(io::Eof()) && p.is_done();
    // Tested after each read, so the total can pass 256 KiB by up to one 16 KiB read before giving
    // up.
    if (drained > (256u << 10)) co_return false;
  }
  co_return true;
}

}  // namespace hls::server::h1
