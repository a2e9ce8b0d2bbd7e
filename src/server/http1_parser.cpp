#include "server/http1_parser.h"

#include <cstring>
#include <string>

#include <boost/beast/http/error.hpp>

#include "base/text.h"
#include "net/header.h"

namespace hls::server::h1 {

namespace http = boost::beast::http;

void FramingCheck::Field(http::field name, std::string_view value) {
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

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = unsigned(version);
  req_.protoMajor = version / 10;
  req_.protoMinor = version % 10;
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view valueText, error_code&) {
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

// A chunk size whose total with the chunks before does not fit a signed
// 64-bit count is refused as a malformed chunk.
void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  chunkSeen_ = true;
  constexpr uint64_t kMax = uint64_t(INT64_MAX);
  if (size > kMax - chunkTotal_) {
    ec = http::error::bad_chunk;
    return;
  }
  chunkTotal_ += size;
}

size_t RequestParser::put(std::string_view b, error_code& ec) {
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

}  // namespace hls::server::h1
