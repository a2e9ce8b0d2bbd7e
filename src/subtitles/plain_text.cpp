// The shortcut around the HTML parser. For text without markup the
// parse-and-render round trip is known in advance:
//   - the parser drops the white space before the first character of
//     content (space, tab, line feed, form feed);
//   - every other character lands in one text node of the body, unchanged,
//     as long as the text is valid UTF-8 without NUL, carriage return,
//     control characters or noncharacters (the parser drops NUL, turns CR
//     into LF and replaces the others by U+FFFD);
//   - the renderer escapes & ' < > " and CR, of which only ' " > can occur.
// The bold, italic, underline and font tags that most subtitles use are
// handled too, as long as they are written plainly and nest properly: then
// the tree is the tags as written (formatting elements that are closed in
// the order they were opened need none of the parser's repairs), and the
// ones left open are closed at the end of the text. Font becomes b without
// its attributes, as in the parser's path.
// Anything else ('&', other tags, controls, malformed UTF-8...) goes to the
// parser.
// Tests hold this to the parser's output over many generated texts.
#include "subtitles/plain_text.h"

#include <array>
#include <cstdint>
#include <string>

namespace hls::subtitles {
namespace {

enum : uint8_t { kCopy, kEscape, kParse, kMultiByte };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  t['\''] = t['"'] = t['>'] = kEscape;
  for (int c = 0; c < 0x20; ++c) t[c] = kParse;
  t['\t'] = t['\n'] = t['\f'] = kCopy;
  t[0x7F] = kParse;
  t['<'] = t['&'] = kParse;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

constexpr std::array<bool, 256> MakeEscapes() {
  std::array<bool, 256> t{};
  t['&'] = t['\''] = t['<'] = t['>'] = t['"'] = t['\r'] = true;
  return t;
}
constexpr std::array<bool, 256> kNeedsEscape = MakeEscapes();

std::string_view EscapeOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    default: return "&#13;";  // '\r'
  }
}

// C1 controls and noncharacters, which the parser replaces by U+FFFD.
bool ParserReplaces(uint32_t cp) {
  return cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Length of the well-formed UTF-8 sequence at s[0] (a byte >= 0x80) that
// the parser keeps as it is, or 0. Overlong forms, surrogates and values
// past U+10FFFF are malformed.
size_t Utf8Length(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  uint32_t cp;
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (c & 0x1Fu) << 6 | (s[1] & 0x3Fu);
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (s[1] < lo || s[1] > hi || !cont(2)) return 0;
    cp = (c & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi || !cont(2) || !cont(3)) return 0;
    cp = (c & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
    len = 4;
  } else {
    return 0;
  }
  return ParserReplaces(cp) ? 0 : len;
}

bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsAsciiAlnum(unsigned char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// Skips the attributes of a <font> start tag from s[i] and returns the
// index of its closing '>', or 0 when they are not of the plain forms
// ( name, name="...", name='...', name=word ) separated by spaces. Inside
// quotes only the closing quote matters to the tokenizer; the values are
// dropped anyway.
size_t SkipFontAttributes(const unsigned char* s, size_t n, size_t i) {
  for (;;) {
    if (i < n && s[i] == '>') return i;
    if (i >= n || s[i] != ' ') return 0;
    while (i < n && s[i] == ' ') ++i;
    if (i < n && s[i] == '>') return i;
    size_t name = i;
    while (i < n && IsAsciiLetter(s[i])) ++i;
    if (i == name) return 0;
    if (i < n && s[i] == '=') {
      ++i;
      if (i < n && (s[i] == '"' || s[i] == '\'')) {
        unsigned char q = s[i++];
        while (i < n && s[i] != q) ++i;
        if (i >= n) return 0;
        ++i;
      } else {
        size_t value = i;
        while (i < n && (IsAsciiAlnum(s[i]) || s[i] == '#')) ++i;
        if (i == value) return 0;
      }
    }
  }
}

// Recognises at s[0], which is '<', the start and end tags of b, i, u
// without attributes and of font with plain attributes, in either case.
// Returns the tag's length and sets id ('b', 'i', 'u' or 'f') and end, or 0.
size_t SimpleTag(const unsigned char* s, size_t n, char& id, bool& end) {
  size_t i = 1;
  end = i < n && s[i] == '/';
  if (end) ++i;
  if (i + 4 < n && (s[i] | 0x20) == 'f' && (s[i + 1] | 0x20) == 'o' && (s[i + 2] | 0x20) == 'n' &&
      (s[i + 3] | 0x20) == 't') {
    id = 'f';
    if (end) return s[i + 4] == '>' ? i + 5 : 0;
    size_t close = SkipFontAttributes(s, n, i + 4);
    return close ? close + 1 : 0;
  }
  if (i + 1 >= n || s[i + 1] != '>') return 0;
  switch (s[i] | 0x20) {
    case 'b': case 'i': case 'u': id = static_cast<char>(s[i] | 0x20); break;
    default: return 0;
  }
  return i + 2;
}

// <font> is written as <b>, like every element a cue cannot hold.
char OutputName(char id) { return id == 'f' ? 'b' : id; }

constexpr size_t kMaxNesting = 32;

}  // namespace

void AppendEscaped(std::string_view text, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!kNeedsEscape[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + run, i - run);
    out.append(EscapeOf(text[i]));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

bool AppendPlainCueText(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\f')) ++i;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const size_t mark = out.size();
  size_t run = i;
  std::array<char, kMaxNesting> open;
  size_t depth = 0;
  while (i < n) {
    if (s[i] == '<') {
      char letter;
      bool end;
      size_t len = SimpleTag(s + i, n - i, letter, end);
      if (len == 0 || (end ? depth == 0 || open[depth - 1] != letter : depth == kMaxNesting)) {
        out.resize(mark);
        return false;
      }
      out.append(text.data() + run, i - run);
      if (end) {
        --depth;
        out += "</";
      } else {
        open[depth++] = letter;
        out += '<';
      }
      out += OutputName(letter);
      out += '>';
      run = i += len;
      continue;
    }
    switch (kClass[s[i]]) {
      case kCopy:
        ++i;
        break;
      case kEscape:
        out.append(text.data() + run, i - run);
        out.append(EscapeOf(text[i]));
        run = ++i;
        break;
      case kMultiByte: {
        size_t len = Utf8Length(s + i, n - i);
        if (len == 0) {
          out.resize(mark);
          return false;
        }
        i += len;
        break;
      }
      default:
        out.resize(mark);
        return false;
    }
  }
  out.append(text.data() + run, n - run);
  while (depth > 0) {
    out += "</";
    out += OutputName(open[--depth]);
    out += '>';
  }
  return true;
}

}  // namespace hls::subtitles
