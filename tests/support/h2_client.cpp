/*
 * Speaks HTTP/2 over TLS to a server on the loopback address, driven wholly by the calling thread.
 * The constructor connects, shakes hands and queues SETTINGS; requests and resets are also only
 * queued in the nghttp2 session, and go out when Pump flushes. Pump then feeds decrypted input to
 * the session, whose callbacks fill responses and the GOAWAY fields. Without a session, bytes pass
 * through the raw calls instead, and Submit and Reset must not be used.
 */
#include "h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace h2test {

// The match is exact and HTTP/2 field names are lower case, so ask for "content-type". The first
// of repeated fields wins, and a missing one looks the same as an empty one.
std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

// Every early return before the handshake has succeeded leaves ssl_ null, which is what
// connected() tests; the destructor releases whatever was made by then.
Client::Client(int port, ClientOptions opts) : opts_(opts) {
  // Writing to a connection the server closed must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  // Small frames leave at once instead of waiting for the acknowledgement of earlier ones.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  // ALPN wire form: a length byte of 2, then the name. The array has 4 bytes with its terminating
  // NUL, so 3 are passed.
  static const unsigned char alpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
  // session_ stays null here, and Pump then reads input without parsing it.
  if (!opts_.sendPreface) return;

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Client::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Client::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Client::OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Client::OnFrameRecv);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // WINDOW_UPDATE frames now depend on the bytes OnData reports as consumed.
  if (!opts_.autoWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, opts_.peerMaxConcurrentStreams);
  // nghttp2 judges a block by its uncompressed worst case; the tests send
  // large header lists that compress to little.
  nghttp2_option_set_max_send_header_block_length(opt, 4 << 20);
  // The session keeps this as the callbacks' user pointer, so the client must stay at one address.
  // Options and callbacks are copied and can be freed right after.
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // SETTINGS must be the first frame after the connection preface, so it is queued before any
  // request can be.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

// SSL_set_fd does not hand over the socket, so it is closed separately. No TLS close_notify is
// sent.
Client::~Client() {
  if (session_) nghttp2_session_del(session_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Returns the new stream's id (1, 3, 5 and so on) or a negative nghttp2 error.
int32_t Client::Submit(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers, const std::string* body,
                       bool holdOpen) {
  // Pseudo-header fields must precede the regular ones. Index 2 below is ":authority", so keep
  // this order.
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  for (auto& h : headers) {
    if (h.first == ":authority") all[2].second = std::move(h.second);  // one of its own instead
    else all.push_back(std::move(h));
  }
  // The entries point into the strings of all, so they are built only once all has stopped
  // growing. nghttp2 copies them on submit.
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : all)
    nva.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider prd{};
  nghttp2_data_provider* p = nullptr;
  if (body || holdOpen) {
    // nghttp2 keeps a raw pointer to the body until it is sent; the separate allocation keeps that
    // address valid when bodies_ grows.
    auto b = std::make_unique<Body>();
    if (body) b->data = *body;
    b->holdOpen = holdOpen;
    prd.source.ptr = b.get();
    prd.read_callback = &Client::ReadBody;
    p = &prd;
    bodies_.push_back(std::move(b));
  }
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), p, this);
  // Makes the entry at once, so a test can look at the response before anything has arrived.
  if (id > 0) responses[id];
  return id;
}

void Client::Reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }

// Called while Flush collects output. A body of 20000 bytes with a length of 16384 goes out as
// 16384 and then 3616 bytes, the second call setting EOF.
ssize_t Client::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  auto* b = static_cast<Body*>(src->ptr);
  size_t n = std::min(length, b->data.size() - b->off);
  std::memcpy(buf, b->data.data() + b->off, n);
  b->off += n;
  if (b->off == b->data.size()) {
    // The last bytes go out without EOF; the next call defers the stream, and as nothing here
    // resumes it, the request stays open.
    if (b->holdOpen) return n > 0 ? ssize_t(n) : ssize_t(NGHTTP2_ERR_DEFERRED);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return ssize_t(n);
}

int Client::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto* c = static_cast<Client*>(u);
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  auto& r = c->responses[f->hd.stream_id];
  // ":status" is also kept in headers. A later one overwrites status, so 103 followed by 200 ends
  // as 200.
  if (n == ":status") r.status = std::atoi(v.c_str());
  r.headers.emplace_back(std::move(n), std::move(v));
  return 0;
}

int Client::OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* c = static_cast<Client*>(u);
  c->responses[id].body.append(reinterpret_cast<const char*>(data), len);
  // The connection window is always given back, so a stalled stream cannot starve the others. Its
  // own window, 65535 bytes by default, is not refilled, and the server must stop there.
  if (!c->opts_.autoWindow) {
    nghttp2_session_consume_connection(s, len);
    if (!c->stalled.count(id)) nghttp2_session_consume_stream(s, id, len);
  }
  return 0;
}

int Client::OnClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
  auto* c = static_cast<Client*>(u);
  auto& r = c->responses[id];
  r.closed = true;
  r.errorCode = code;
  return 0;
}

int Client::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<Client*>(u);
  if (f->hd.type == NGHTTP2_GOAWAY) {
    c->goaway = true;
    c->goawayCode = f->goaway.error_code;
  }
  // Counted here because OnData can run several times for one frame and not at all for an empty
  // one.
  if (f->hd.type == NGHTTP2_DATA) ++c->responses[f->hd.stream_id].dataFrames;
  return 0;
}

bool Client::WriteRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + off, int(bytes.size() - off));
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// The pointer from nghttp2 is valid only until the next call, so the pieces are copied together
// and written in one go.
bool Client::Flush() {
  std::string out;
  for (;;) {
    const uint8_t* p;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(p), size_t(n));
  }
  return out.empty() || WriteRaw(out);
}

bool Client::Pump(int timeoutMs) {
  if (!ssl_ || eof) return false;
  if (session_ && !Flush()) {
    eof = true;
    return false;
  }
  // Bytes OpenSSL has already decrypted are invisible to poll, which would wait although input is
  // there. A time-out is not an end, hence true.
  if (SSL_pending(ssl_) == 0) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return true;
  }
  char buf[16384];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) {
    eof = true;
    return false;
  }
  if (session_) {
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), size_t(n)) < 0) {
      eof = true;
      return false;
    }
    // Answers the input just fed, such as SETTINGS acknowledgements and window updates, without
    // waiting for the next Pump.
    Flush();
  }
  return true;
}

bool Client::RunUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The failing Pump may have run callbacks before its error, so done() is asked once more.
    if (!Pump(20)) return done();
  }
  return true;
}

bool Client::Done(int32_t id) const {
  auto it = responses.find(id);
  return it != responses.end() && it->second.closed;
}

std::string Client::ReadUntilClosed(int timeoutMs) {
  return ReadUntil([](const std::string&) { return false; }, timeoutMs);
}

// Bypasses nghttp2. done gets everything read so far, so a match may span reads, and the result
// can hold bytes beyond it.
std::string Client::ReadUntil(const std::function<bool(const std::string&)>& done, int timeoutMs) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (SSL_pending(ssl_) == 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
    }
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      break;
    }
    got.append(buf, size_t(n));
    if (done(got)) break;
  }
  return got;
}

}  // namespace h2test
