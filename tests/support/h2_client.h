// A small blocking HTTP/2 client for the tests: OpenSSL over a plain socket
// and an nghttp2 client session, driven by the test thread. Unlike curl it
// can hold back one stream's flow-control window, reset a stream half-way
// and send raw bytes.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace h2test {

struct ClientOptions {
  // false: the client gives back only the windows of streams it reads,
  // so a stream listed in stalled never gets more than its first window.
  bool autoWindow = true;
  // What the client assumes until the server's SETTINGS arrive.
  uint32_t peerMaxConcurrentStreams = 100;
  bool sendPreface = true;  // false: raw TLS, nothing sent
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
  uint32_t errorCode = 0;  // RST_STREAM code (0: ended normally)
  int dataFrames = 0;      // DATA frames received, empty ones included
  std::string Header(const std::string& name) const;
};

class Client {
 public:
  explicit Client(int port, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return ssl_ != nullptr; }

  // Starts a request. With body == nullptr the request ends with its
  // headers; with holdOpen the request body never ends. An ":authority" in
  // headers replaces the default "localhost".
  int32_t Submit(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {}, const std::string* body = nullptr,
                 bool holdOpen = false);
  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL);

  // Sends what is pending, then waits up to timeoutMs for input and feeds
  // it. Returns false once the connection is over.
  bool Pump(int timeoutMs = 50);
  // Pumps until done() or the connection ends or the deadline passes.
  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 20000);
  bool Done(int32_t id) const;

  // Raw access for malformed input.
  bool WriteRaw(const std::string& bytes);
  // Reads until the peer closes (or timeout); returns what came.
  std::string ReadUntilClosed(int timeoutMs = 10000);
  // Reads until done(what came so far) holds, the peer closes or the
  // timeout passes; returns what came.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, int timeoutMs = 10000);

  std::map<int32_t, Response> responses;
  std::set<int32_t> stalled;  // streams whose window is not given back
  bool goaway = false;
  uint32_t goawayCode = 0;
  bool eof = false;

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                      uint8_t, void*);
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);
  bool Flush();

  ClientOptions opts_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  struct Body {
    std::string data;
    size_t off = 0;
    bool holdOpen = false;
  };
  std::vector<std::unique_ptr<Body>> bodies_;
};

}  // namespace h2test
