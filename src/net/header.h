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
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }

 private:
  std::vector<Field> fields_;
};

// True for the bytes of an HTTP token (header names, cookie names).
bool IsTokenByte(unsigned char c);

// Case-insensitive ASCII comparison, for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace hls::net
