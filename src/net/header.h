// HTTP header map: canonical keys ("Content-Type"), several values per key,
// insertion order kept so heads go out in the order they were built.
// Header counts are small, so a flat vector beats a hash map here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hls::net {

// "content-type" -> "Content-Type": first letter and every letter after '-'
// upper case, the rest lower case. Keys holding a space or a byte outside
// the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  struct Field {
    std::string key;    // canonical
    std::string value;
  };

  // First value of key, or empty.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  // Replaces every value of key by value.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // The same for a field made once and added to many heads (CORS, the
  // type of a text answer): its key must be canonical already.
  void Set(const Field& f);
  void Add(const Field& f) { fields_.push_back(f); }
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }

 private:
  std::vector<Field> fields_;
};

// True for the bytes of an HTTP token (methods, header names, cookie names,
// codings).
bool IsTokenByte(unsigned char c);
// A non-empty run of token bytes.
bool IsToken(std::string_view s);

// A field value holds no CR, LF or NUL: any of them would end the header
// line early or let a peer reset the stream.
bool IsFieldValue(std::string_view v);
// Appends v with each CR, LF and NUL written as a space.
void AppendFieldValue(std::string& out, std::string_view v);

// Headers that describe one HTTP/1.1 connection rather than the message:
// Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade. A
// writer that frames the message itself drops them, and an HTTP/2 message
// must not carry them at all.
bool IsConnectionSpecific(std::string_view key);

// What a proxy must not pass on: the connection-specific headers, those
// meant for the next hop only (Proxy-Authenticate, Proxy-Authorization, TE,
// Trailer), and every header the Connection field names.
void RemoveHopByHop(Header& h);

// Case-insensitive ASCII comparison, for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace hls::net
