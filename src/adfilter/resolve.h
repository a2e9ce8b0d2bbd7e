// URI resolution against the playlist's own URL, for runs that are given one:
// segment and variant lines and the URI of "#EXT-X-MEDIA:" lines become
// absolute URLs so the playlist can be served from another place.
#pragma once

#include <string>
#include <string_view>

namespace hls::adfilter {

// The playlist's own absolute URL, as far as resolution needs it.
struct DocumentURL {
  std::string scheme;  // "https"
  std::string host;    // with port: "cdn.example.com:8443"
  std::string path;    // "/live/index.m3u8"; the query plays no part
};

// True when ref begins with a URI scheme: a letter, then letters, digits,
// '+', '-' or '.', then ':' before any '/', '?' or '#'.
bool HasScheme(std::string_view ref) noexcept;

// Appends the absolute form of uri against doc to out:
// - a reference with a scheme is kept as it is;
// - "//host/p" takes the document's scheme;
// - "/p" takes the document's scheme and host;
// - anything else is joined to the document's directory after leading "./"
//   and "../" pieces are applied (never above the root), and the path part
//   is cleaned (repeated slashes and dot segments removed). Query and
//   fragment of the reference are kept byte for byte.
void AppendAbsolute(const DocumentURL& doc, std::string_view uri, std::string& out);

// The same for many URIs of one document, with its directory worked out
// once. Borrows doc.
class Resolver {
 public:
  explicit Resolver(const DocumentURL& doc);
  void Append(std::string_view uri, std::string& out) const;

 private:
  const DocumentURL& doc_;
  std::string dir_;  // cleaned, rooted directory of doc.path
};

std::string Absolute(const DocumentURL& doc, std::string_view uri);

// For a line beginning "#EXT-X-MEDIA:": finds the first URI="..." (either
// quote on each side, at least one character between) after the prefix and
// writes the line with that value made absolute and double-quoted to out.
// Returns false, leaving out alone, when there is no such attribute.
bool ResolveMediaLine(const DocumentURL& doc, std::string_view line, std::string& out);
bool ResolveMediaLine(const Resolver& resolver, std::string_view line, std::string& out);

}  // namespace hls::adfilter
