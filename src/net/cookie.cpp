/*
 * Turns raw header lines into cookies in one pass, checking names against the HTTP token set and
 * values byte by byte. A bad pair is dropped alone and the rest of its line is still read.
 */
#include "net/cookie.h"

#include "net/header.h"

#include <string_view>
#include "base/text.h"

namespace hls::net {
namespace {



// Blanks and commas are accepted inside values: browsers send them.
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::vector<Cookie> ReadCookies(const std::vector<std::string>& lines) {
  std::vector<Cookie> out;
  for (const std::string& l : lines) {
    std::string_view line = text::TrimBlank(l);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = text::TrimBlank(line.substr(0, semi));
      // The line moves past this part before any check, so each "continue" below still makes
      // progress.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = text::TrimBlank(part.substr(0, eq));
      // Later '=' signs stay in the value: "a=b=c" gives name "a" and value "b=c".
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      bool quoted = false;
      // The size test keeps a lone '"' from counting as both ends.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        quoted = true;
      }
      bool ok = true;
      for (unsigned char c : value)
        if (!ValidValueByte(c)) {
          ok = false;
          break;
        }
      if (!ok) continue;
      out.push_back(Cookie{std::string(name), std::string(value), quoted});
    }
  }
  return out;
}

}  // namespace hls::net
