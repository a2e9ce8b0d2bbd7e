// Reading an HTTP/1.1 request: the framing checks beyond Beast's parser,
// and the parser that fills the connection's Request in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "server/http.h"

namespace hls::server::h1 {

// Framing checks beyond the parser's own (it refuses a Content-Length list
// with different values, and Content-Length with "chunked"), fed the fields
// in the order received. A body may come only with Content-Length, or with
// Transfer-Encoding whose one coding is chunked: any other coding is not
// implemented (501); chunked anywhere but last, Transfer-Encoding beside
// Content-Length or on HTTP/1.0, or a list that does not parse leaves the
// body's end unknown (400).
class FramingCheck {
 public:
  void Field(boost::beast::http::field name, std::string_view value);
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
class RequestParser final : public boost::beast::http::basic_parser<true> {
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
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view valueText,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return put({body.data(), body.size()}, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return put({body.data(), body.size()}, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t put(std::string_view b, error_code& ec);

  Request& req_;
  char* dst_ = nullptr;
  size_t room_ = 0;
  unsigned version_ = 11;
  int hosts_ = 0;
  bool chunkSeen_ = false;
  uint64_t chunkTotal_ = 0;
  FramingCheck framing_;
};

}  // namespace hls::server::h1
