#include "relay/plain_name.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hls::relay {

namespace {

// Letters, digits and "-._~", one lookup per byte.
struct UnreservedTable {
  bool is[256]{};
  constexpr UnreservedTable() {
    for (int c = 0; c < 256; ++c)
      is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~';
  }
};
constexpr UnreservedTable kUnreserved{};

constexpr char kHex[] = "0123456789ABCDEF";

// A path segment: not "." or "..", and empty only at the end.
bool Segment(std::string_view seg, bool last) {
  if (seg.empty()) return last;
  return seg.size() > 2 || seg[0] != '.' || (seg.size() == 2 && seg[1] != '.');
}

void WriteEscape(char* at, char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  at[0] = '%';
  at[1] = kHex[u >> 4];
  at[2] = kHex[u & 15];
}

#if defined(__SSE2__)
// The bytes of v that are not letters, digits or "-._~", one bit each:
// a byte c is in the range [lo, lo + len) when c - lo, taken modulo 256,
// is below len; adding 128 - lo moves the range to the bottom of the
// signed bytes, where one signed compare tells it.
unsigned OtherBytes(__m128i v) {
  auto in = [](__m128i x, int lo, int len) {
    return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(128 - lo))),
                          _mm_set1_epi8(static_cast<char>(-128 + len)));
  };
  __m128i ok = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  ok = _mm_or_si128(ok, in(v, '0', 10));
  ok = _mm_or_si128(ok, in(v, '-', 2));  // "-" and "."
  ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('~'))));
  return ~unsigned(_mm_movemask_epi8(ok)) & 0xFFFFu;
}
#endif

}  // namespace

char* EscapePlainName(char* d, std::string_view s) {
  const char* const p = s.data();
  const size_t n = s.size();
  if (n == 0 || p[0] == '/' || p[0] == '?') return nullptr;
  size_t segStart = 0;
  bool query = false;
  // Whether the byte at i, which is not unreserved, may stand there.
  auto allowed = [&](size_t i) {
    const char c = p[i];
    if (query) return c == '=' || c == '&';
    if (c != '/' && c != '?') return false;
    if (!Segment(std::string_view(p + segStart, i - segStart), c == '?')) return false;
    if (c == '?') {
      if (i + 1 == n) return false;
      query = true;
    }
    segStart = i + 1;
    return true;
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes classified and stored at a time. Each byte among them
  // that needs a look is written over with its escape, and the bytes after
  // it in the block are stored again past the escape, read afresh from
  // the name (or copied, where sixteen bytes from there would run past
  // its end).
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    size_t grown = 0;  // what the escapes so far add to the block
    for (unsigned others = OtherBytes(v); others != 0; others &= others - 1) {
      const size_t j = size_t(__builtin_ctz(others));
      if (!allowed(i + j)) return nullptr;
      char* const at = d + j + grown;
      WriteEscape(at, p[i + j]);
      grown += 2;
      if (i + j + 17 <= n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 3),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + j + 1)));
      } else {
        std::memcpy(at + 3, p + i + j + 1, 15 - j);
      }
    }
    d += 16 + grown;
  }
#endif
  for (; i < n; ++i) {
    if (kUnreserved.is[static_cast<unsigned char>(p[i])]) {
      *d++ = p[i];
    } else if (allowed(i)) {
      WriteEscape(d, p[i]);
      d += 3;
    } else {
      return nullptr;
    }
  }
  return query || Segment(std::string_view(p + segStart, n - segStart), true) ? d : nullptr;
}

bool AppendPlainName(std::string& out, std::string_view name) {
  const size_t pos = out.size();
  out.resize(pos + PlainNameRoom(name.size()));
  char* end = EscapePlainName(out.data() + pos, name);
  out.resize(end ? size_t(end - out.data()) : pos);
  return end != nullptr;
}

}  // namespace hls::relay
