#include "adfilter/resolve.h"

namespace hls::adfilter {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the elements of p to out[root..], a cleaned rooted path: one
// slash between elements, "." dropped, ".." removing the element before it
// (and nothing at the root), no trailing slash except for the root itself.
void CleanInto(std::string_view p, size_t root, std::string& out) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      size_t cut = out.rfind('/');
      out.resize(cut > root ? cut : root + 1);
      continue;
    }
    if (out.size() > root + 1) out.push_back('/');
    out.append(elem);
  }
}

// The directory of a rooted, cleaned path: everything before its last
// element ("/a/b" -> "/a", "/a" -> "/", "/" -> "/").
std::string_view ParentDir(std::string_view dir) {
  size_t cut = dir.rfind('/');
  if (cut == std::string_view::npos || cut == 0) return "/";
  return dir.substr(0, cut);
}

}  // namespace

bool HasScheme(std::string_view ref) noexcept {
  if (ref.empty() || !IsAlpha(ref[0])) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return true;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Resolver::Resolver(const DocumentURL& doc) : doc_(doc) {
  // The document's directory, rooted even when its path is empty.
  std::string_view path = doc.path;
  size_t slash = path.rfind('/');
  dir_.push_back('/');
  if (slash != std::string_view::npos) CleanInto(path.substr(0, slash), 0, dir_);
}

void Resolver::Append(std::string_view uri, std::string& out) const {
  if (HasScheme(uri)) {
    out.append(uri);
    return;
  }
  out.append(doc_.scheme);
  if (uri.size() >= 2 && uri[0] == '/' && uri[1] == '/') {
    // A network-path reference names its own host.
    out.push_back(':');
    out.append(uri);
    return;
  }
  out.append("://");
  out.append(doc_.host);
  if (!uri.empty() && uri[0] == '/') {
    out.append(uri);
    return;
  }

  while (uri.substr(0, 2) == "./") uri.remove_prefix(2);
  std::string_view dir = dir_;
  while (uri.substr(0, 3) == "../") {
    uri.remove_prefix(3);
    dir = ParentDir(dir);
  }

  // Only the path part is cleaned; a query may hold slashes and dots that
  // mean something else ("seg.ts?src=http://cdn/x").
  size_t q = uri.find_first_of("?#");
  if (q == std::string_view::npos) q = uri.size();
  const size_t root = out.size();
  out.append(dir);
  CleanInto(uri.substr(0, q), root, out);
  out.append(uri.substr(q));
}

void AppendAbsolute(const DocumentURL& doc, std::string_view uri, std::string& out) {
  Resolver(doc).Append(uri, out);
}

std::string Absolute(const DocumentURL& doc, std::string_view uri) {
  std::string out;
  AppendAbsolute(doc, uri, out);
  return out;
}

bool ResolveMediaLine(const DocumentURL& doc, std::string_view line, std::string& out) {
  return ResolveMediaLine(Resolver(doc), line, out);
}

bool ResolveMediaLine(const Resolver& resolver, std::string_view line, std::string& out) {
  constexpr std::string_view kPrefix = "#EXT-X-MEDIA:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  for (size_t pos = line.find("URI=", kPrefix.size()); pos != std::string_view::npos;
       pos = line.find("URI=", pos + 1)) {
    size_t open = pos + 4;
    if (open >= line.size() || !isQuote(line[open])) continue;
    size_t close = open + 1;
    while (close < line.size() && !isQuote(line[close])) ++close;
    if (close >= line.size() || close == open + 1) continue;
    out.clear();
    out.append(line.substr(0, pos));
    out.append("URI=\"");
    resolver.Append(line.substr(open + 1, close - open - 1), out);
    out.push_back('"');
    out.append(line.substr(close + 1));
    return true;
  }
  return false;
}

}  // namespace hls::adfilter

