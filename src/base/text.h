// Text helpers shared by every module: ASCII case folding, trimming and
// comma-list walking for protocol text, UTF-8 decoding, and the one quoting
// routine behind log messages (%q), error texts that show outside input
// (URLs, flag values, playlist lines) and playlist attribute maps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hls::text {

// Protocol text folds case in ASCII only, whatever the locale.
constexpr char LowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
void LowerInPlace(std::string& s) noexcept;
std::string Lower(std::string_view s);

// s without its leading and trailing spaces and tabs (the optional white
// space around HTTP field values and list items).
std::string_view TrimBlank(std::string_view s) noexcept;
// The same for every ASCII space: blanks, CR and LF (lines of files and
// of settings read from /proc and /sys).
std::string_view TrimSpace(std::string_view s) noexcept;

// The next item of a comma-separated list, trimmed of blanks, and rest
// advanced past it. Empty items come back empty: callers skip them.
//   for (std::string_view rest = v; !rest.empty();) { auto item = NextListItem(rest); ... }
std::string_view NextListItem(std::string_view& rest) noexcept;

struct Rune {
  char32_t r;    // the code point, U+FFFD when the sequence is invalid
  size_t width;  // bytes consumed (1 for an invalid sequence)
  bool ok;
};

// Unpadded base64url (the URL-safe alphabet, no "="): signatures and the
// header fields carried in relay URLs.
constexpr size_t Base64URLSize(size_t n) noexcept { return n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0); }
// Writes the Base64URLSize(n) bytes of p's encoding at out.
void WriteBase64URL(char* out, const unsigned char* p, size_t n) noexcept;
void AppendBase64URL(std::string& out, std::string_view in);
bool IsBase64URL(char c) noexcept;
// False for any other byte, padding, or a length no encoder writes.
bool DecodeBase64URL(std::string_view in, std::string& out);

// Decodes the UTF-8 sequence at the start of a non-empty s. An invalid,
// overlong or cut-off sequence, a surrogate or a value above U+10FFFF yields
// width 1 and ok == false.
Rune DecodeRune(std::string_view s);

// Appends r encoded as UTF-8 (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Whether r is shown as itself inside quotes: ASCII from the space to the
// tilde, and every character above ASCII except controls, spaces other than
// U+0020, invisible format characters, private use and noncharacters.
bool IsPrint(char32_t r);

// s in double quotes, written so that any byte string reads back without
// ambiguity: a double quote and a backslash get a backslash, controls their
// short escapes (\n, \t ...) or \xHH, an invalid UTF-8 byte \xHH, other
// characters that IsPrint rejects \uHHHH or \UHHHHHHHH.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace hls::text
