// Playlist text rewritten line by line, without records: every byte comes
// out as it went in except the URIs, which a callback replaces. URIs are
// found on URI lines and in the URI-bearing attributes of the tags that
// have them (see kURIAttributes in lossless.cpp). Text is fed in chunks of
// any size; only the line being read is held between chunks, so the memory
// a rewrite takes is bounded by the line-length cap, whatever the playlist's
// size.
//
// Variable references ("{$name}") are replaced inside URIs before the
// callback sees them, by the values the playlist's own EXT-X-DEFINE lines
// give (NAME/VALUE, and QUERYPARAM through a lookup the caller supplies);
// references to values the text does not give (IMPORT) stay as written.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace hls::m3u8 {

struct URITag;

// Where a URI stands.
struct URISite {
  std::string_view tag;      // "" for a URI line; "EXT-X-KEY", "EXT-X-DATERANGE", ...
  std::string_view attr;     // "" for a URI line; "URI", "SERVER-URI", "X-ASSET-URI", ...
  std::string_view written;  // the URI as the playlist wrote it (before substitution)
};

class LosslessRewriter {
 public:
  // Appends the replacement of uri (substituted) to out and returns true,
  // or returns false (appending nothing) to keep the URI as written.
  using URIFn = std::function<bool(std::string_view uri, const URISite& site, std::string& out)>;
  // The decoded value of the named query parameter of the playlist's URL.
  using QueryFn = std::function<std::optional<std::string>(std::string_view name)>;

  static constexpr size_t kMaxLine = 1u << 20;
  // Variables remembered at most, in bytes of names and values.
  static constexpr size_t kMaxVariableBytes = 1u << 20;

  explicit LosslessRewriter(URIFn onURI, QueryFn query = nullptr, size_t maxLine = kMaxLine);

  // Rewrites the complete lines of in (and of what earlier calls left),
  // appending them to out; an unfinished line waits for the next call.
  // A line longer than the cap fails with ErrLineTooLong, for good.
  Error Write(std::string_view in, std::string& out);
  // The end of the text: its last line, if it had no line ending.
  Error Finish(std::string& out);

  // Bytes of an unfinished line held between calls.
  size_t held() const noexcept { return carry_.size(); }

  static const Error& ErrLineTooLong();  // "playlist line longer than the cap"

 private:
  // Each writes the line (after the pending run) and returns true when it
  // changes, or writes nothing and returns false when it stays as it is.
  // raw holds the line with its ending; [from, to) its attribute list.
  bool Line(std::string_view raw, std::string& out);
  bool TagLine(std::string_view raw, const URITag& spec, size_t from, size_t to, std::string& out);
  bool Define(std::string_view raw, size_t from, size_t to, std::string& out);
  void FlushRun(std::string& out);
  void Rewrite(std::string_view written, std::string_view tag, std::string_view attr, std::string& out);
  void Substitute(std::string_view s, std::string& out) const;

  URIFn onURI_;
  QueryFn query_;
  size_t maxLine_;
  std::string carry_;      // the unfinished line
  std::string_view run_;   // unchanged lines of this chunk not yet written
  bool first_ = true;  // no line seen yet (a byte-order mark may lead)
  Error err_;
  std::unordered_map<std::string, std::string> vars_;
  size_t varBytes_ = 0;
  std::string scratch_;  // a substituted URI
};

// The whole text at once.
Error RewriteLossless(std::string_view text, const LosslessRewriter::URIFn& onURI, std::string& out,
                      const LosslessRewriter::QueryFn& query = nullptr);

}  // namespace hls::m3u8
