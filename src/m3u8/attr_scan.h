#pragma once
// The one scanner for attribute lists: NAME=value and NAME="quoted value"
// pairs anywhere in a line. Real playlists separate them with commas,
// spaces or nothing at all, so the scanner looks for pairs rather than
// parsing a strict grammar. The decoder and the lossless rewriter both walk
// lines with it, so they always agree on what a pair is; the same holds for
// variable references.
#include <cstddef>
#include <string_view>

namespace hls::m3u8 {

constexpr bool IsAttrNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Drops leading and trailing spaces and double quotes.
constexpr std::string_view TrimAttrValue(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '"')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '"')) --e;
  return v.substr(b, e - b);
}

// One NAME=value pair: value is the span the decoder keeps (spaces and
// quotes trimmed from both ends).
struct AttrPair {
  std::string_view name;
  std::string_view value;
};

// Calls fn(pair) for every pair of s, in order, duplicates included: the
// value quoted or running to the next comma or quote; an unterminated or
// empty value is no pair.
template <class F>
void ForEachAttrPair(std::string_view s, F&& fn) {
  const size_t n = s.size();
  size_t p = 0;
  while (p < n) {
    if (!IsAttrNameChar(s[p])) {
      ++p;
      continue;
    }
    // Every start inside one run of name characters ends at the same place,
    // so a failed run is skipped whole.
    size_t e = p;
    while (e < n && IsAttrNameChar(s[e])) ++e;
    if (e >= n || s[e] != '=') {
      p = e;
      continue;
    }
    size_t v = e + 1, end = 0;
    std::string_view value;
    if (v < n && s[v] == '"') {
      size_t close = s.find('"', v + 1);
      if (close == std::string_view::npos || close == v + 1) {  // unterminated or ""
        p = e;
        continue;
      }
      end = close + 1;
      value = s.substr(v + 1, close - v - 1);
    } else {
      end = v;
      while (end < n && s[end] != '"' && s[end] != ',') ++end;
      if (end == v) {
        p = e;
        continue;
      }
      value = s.substr(v, end - v);
    }
    fn(AttrPair{s.substr(p, e - p), TrimAttrValue(value)});
    p = end;
  }
}

// Walks the variable references "{$name}" of s: calls ref(name, whole) for
// each and text(span) for everything between them, in order, so that the
// spans and the wholes laid end to end give s again. A "{$" that opens no
// well-formed reference is text.
template <class Text, class Ref>
void ForEachVarRef(std::string_view s, Text&& text, Ref&& ref) {
  size_t pos = 0;
  for (;;) {
    size_t open = s.find("{$", pos);
    if (open == std::string_view::npos) break;
    size_t e = open + 2;
    while (e < s.size() && IsAttrNameChar(s[e])) ++e;
    if (e == s.size() || s[e] != '}' || e == open + 2) {
      text(s.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    text(s.substr(pos, open - pos));
    ref(s.substr(open + 2, e - open - 2), s.substr(open, e + 1 - open));
    pos = e + 1;
  }
  text(s.substr(pos));
}

}  // namespace hls::m3u8
