// Attribute lists: the pairs of a line (attr_scan.h), later duplicates
// replacing earlier ones.
#include <unordered_map>

#include "m3u8/attr_scan.h"
#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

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
  bool dup = false;
  ForEachAttrPair(s, [&](const AttrPair& pair) {
    if (!dup && out.size() > 16) {
      dup = true;  // long lists are deduplicated by hashing at the end
    } else if (!dup) {
      for (const auto& a : out) {
        if (a.first == pair.name) {
          dup = true;
          break;
        }
      }
    }
    out.emplace_back(pair.name, pair.value);
  });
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
