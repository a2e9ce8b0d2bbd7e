// Attribute lists: NAME=value and NAME="quoted value" pairs anywhere in a
// line. Real playlists separate them with commas, spaces or nothing at all,
// so the scanner looks for pairs rather than parsing a strict grammar.
#include <unordered_map>

#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

constexpr bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Drops leading and trailing spaces and double quotes.
std::string_view trimValue(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '"')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '"')) --e;
  return v.substr(b, e - b);
}

// A later pair of the same name replaces the earlier one, keeping the
// earlier one's place. Short lists are searched directly; long ones (only
// hostile input has them) through a hash map so the cost stays linear.
void dedupe(AttrList& out) {
  constexpr size_t kSmall = 16;
  size_t w = 0;
  if (out.size() <= kSmall) {
    for (size_t r = 0; r < out.size(); ++r) {
      size_t j = 0;
      while (j < w && out[j].first != out[r].first) ++j;
      if (j < w) out[j].second = out[r].second;
      else out[w++] = out[r];
    }
  } else {
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(out.size());
    for (size_t r = 0; r < out.size(); ++r) {
      auto [it, fresh] = seen.emplace(out[r].first, w);
      if (fresh) out[w++] = out[r];
      else out[it->second].second = out[r].second;
    }
  }
  out.resize(w);
}

}  // namespace

void decodeParamsLine(std::string_view s, AttrList& out) {
  out.clear();
  const size_t n = s.size();
  size_t p = 0;
  bool dup = false;
  while (p < n) {
    if (!isNameChar(s[p])) {
      ++p;
      continue;
    }
    // Every start inside one run of name characters ends at the same place,
    // so a failed run is skipped whole.
    size_t e = p;
    while (e < n && isNameChar(s[e])) ++e;
    if (e >= n || s[e] != '=') {
      p = e;
      continue;
    }
    size_t v = e + 1;
    size_t end = 0;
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
    std::string_view name = s.substr(p, e - p);
    if (!dup && out.size() > 16) {
      dup = true;  // long lists are deduplicated by hashing at the end
    } else if (!dup) {
      for (const auto& a : out) {
        if (a.first == name) {
          dup = true;
          break;
        }
      }
    }
    out.emplace_back(name, trimValue(value));
    p = end;
  }
  if (dup) dedupe(out);
}

std::pair<TVGParams, INFParams> infParse(std::string_view line) {
  std::pair<TVGParams, INFParams> r;
  if (line.find('=') == std::string_view::npos) return r;  // common case: no attributes
  AttrList attrs;
  decodeParamsLine(line, attrs);
  for (const auto& [name, value] : attrs) {
    bool tvg = name.size() > 4 && (name.starts_with("tvg-") || name.starts_with("x-tvg-"));
    (tvg ? r.first : r.second).Add(name, value);  // names are unique already
  }
  return r;
}

}  // namespace hls::m3u8
