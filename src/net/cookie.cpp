/*
 * Splits Cookie header lines into pairs in one left-to-right pass, dropping a malformed pair and
 * carrying on with the next. Views into the caller's strings are narrowed step by step, and text
 * is copied only once a pair is accepted.
 */
#include "net/cookie.h"

#include "net/header.h"

#include <string_view>

namespace hls::net {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}


// Blanks and commas are accepted inside values: browsers send them.
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::vector<Cookie> ReadCookies(const std::vector<std::string>& lines) {
  std::vector<Cookie> out;
  for (const std::string& l : lines) {
    std::string_view line = Trim(l);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      // The rest of the line is cut off before any check, so every continue below still moves
      // forward.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = Trim(part.substr(0, eq));
      // Blanks after '=' stay: "a= b" gives the value " b".
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      bool quoted = false;
      // The size test keeps a lone quote from serving as both ends; it then fails the byte check.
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
