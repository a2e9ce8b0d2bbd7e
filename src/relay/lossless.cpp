/*
 * Turns a playlist's URIs into relay URLs for m3u8::LosslessRewriter and answers its lookups in
 * the playlist URL's query. A URI with a variable reference is resolved with tokens in the
 * references' place; any other is tried as a fixed head plus its escaped name before it is
 * resolved in full. The first plain name decides whether the head stays in use, so each rewriter
 * owns a writer of its own. Carrying delivery directives upstream shares no state with this.
 */
#include "relay/lossless.h"

#include <cstdint>
#include <vector>

#include "log/stdlog.h"
#include "m3u8/attr_scan.h"
#include "net/header.h"
#include "relay/plain_name.h"

namespace hls::relay {

RelayURIWriter::RelayURIWriter(const net::URL& playlistURL, URIModifier modifier)
    : base_(playlistURL), modifier_(std::move(modifier)) {
  // The head is learnt from probe names; the first real name it is used for
  // is checked against the full resolution.
  static constexpr std::string_view kProbe = "probe";
  net::URL u;
  if (net::ParseURI(base_, kProbe, u) || (u.Scheme != "http" && u.Scheme != "https")) return;
  std::string full = modifier_(u);
  // A modifier that adds anything after the URL cannot be written as head plus name, so head_
  // stays empty and Full does the work.
  if (!full.ends_with(kProbe)) return;
  full.resize(full.size() - kProbe.size());
  // The bare name alone would not tell an escaping modifier from one that copies the URL as it is,
  // so a slash and a query must also land percent-encoded behind the same head.
  if (net::ParseURI(base_, "probe/probe?p=1&q", u) || modifier_(u) != full + "probe%2Fprobe%3Fp%3D1%26q") return;
  head_ = std::move(full);
}

bool RelayURIWriter::operator()(std::string_view uri, std::string& out) {
  if (uri.find("{$") != std::string_view::npos) return WithReferences(uri, out);
  if (Plain(uri, out)) return true;
  return Full(uri, out);
}

bool RelayURIWriter::Plain(std::string_view uri, std::string& out) {
  if (head_.empty()) return false;
  size_t mark = out.size();
  out += head_;
  if (!AppendPlainName(out, uri)) {
    out.resize(mark);
    return false;
  }
  // One comparison settles the shortcut: on a mismatch head_ is cleared for good, out is cut back
  // to mark, and the caller falls through to Full.
  if (!checked_) {
    std::string full;
    if (!Full(uri, full) || std::string_view(out).substr(mark) != full) {
      head_.clear();
      out.resize(mark);
      return false;
    }
    checked_ = true;
  }
  return true;
}

bool RelayURIWriter::Full(std::string_view uri, std::string& out) {
  if (net::HasScheme(uri)) {
    // Another scheme is kept even when the rest would not parse as a URL.
    std::string_view scheme = uri.substr(0, uri.find(':'));
    if (!net::EqualFold(scheme, "http") && !net::EqualFold(scheme, "https")) return false;
  }
  net::URL u;
  if (Error err = net::ParseURI(base_, uri, u)) {
    log::StdLog(err.Text());
    return false;
  }
  if (u.Scheme != "http" && u.Scheme != "https") return false;
  out += modifier_(u);
  return true;
}

bool RelayURIWriter::WithReferences(std::string_view uri, std::string& out) {
  // Each reference stands in as a word of lower-case letters and digits,
  // which resolution and escaping leave as it is, and is put back after.
  std::string tokenBase = "hlsvarq";
  while (uri.find(tokenBase) != std::string_view::npos) tokenBase += 'q';
  std::string stand;
  std::vector<std::pair<std::string, std::string_view>> refs;  // token, "{$name}"
  m3u8::ForEachVarRef(
      uri, [&](std::string_view text) { stand.append(text); },
      [&](std::string_view, std::string_view whole) {
        // The closing z keeps tokens apart: without it hlsvarq1 would also be found inside
        // hlsvarq10. {$b}/a.ts is resolved as hlsvarq0z/a.ts.
        std::string token = tokenBase + std::to_string(refs.size()) + "z";
        stand += token;
        refs.emplace_back(std::move(token), whole);
      });
  std::string written;
  if (refs.empty()) return Full(uri, out);
  if (!Full(stand, written)) return false;
  for (const auto& [token, ref] : refs) {
    size_t at = written.find(token);
    // A token lost or doubled by the modifier leaves no single place for the reference, so the URI
    // stays as written; out is untouched because the work is done in written.
    if (at == std::string::npos || written.find(token, at + 1) != std::string::npos) return false;
    written.replace(at, token.size(), ref);
  }
  out += written;
  return true;
}

m3u8::LosslessRewriter MakeLosslessRewriter(const net::URL& playlistURL, URIModifier modifier) {
  auto onURI = [w = RelayURIWriter(playlistURL, std::move(modifier))](std::string_view uri, const m3u8::URISite&,
                                                                        std::string& out) mutable {
    return w(uri, out);
  };
  auto query = [q = playlistURL.RawQuery](std::string_view name) -> std::optional<std::string> {
    std::string v = net::QueryGet(q, name);
    // An empty result does not tell an absent name from an empty value, so the raw pairs are
    // searched: with a=1&b=&c, b and c give an empty string and d gives nullopt.
    if (!v.empty()) return v;
    // Present with an empty value: "name=" or a bare "name".
    std::string_view rest = q;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair == name || (pair.size() == name.size() + 1 && pair.starts_with(name) && pair.back() == '='))
        return std::string();
    }
    return std::nullopt;
  };
  return m3u8::LosslessRewriter(std::move(onURI), std::move(query));
}

Error RewriteLosslessText(std::string_view text, const net::URL& playlistURL, URIModifier modifier, std::string& out) {
  m3u8::LosslessRewriter rw = MakeLosslessRewriter(playlistURL, std::move(modifier));
  // Relay URLs about double a playlist of relative names.
  out.reserve(out.size() + 2 * text.size() + 4096);
  if (Error e = rw.Write(text, out)) return e;
  return rw.Finish(out);
}

// Player query x=1&_HLS_msn=5 and upstream query _HLS_msn=3&t=a give t=a&_HLS_msn=5: only
// directives cross over, and they follow the upstream's remaining pairs, which keep their order.
void ForwardDeliveryDirectives(std::string_view playerQuery, net::URL& upstream) {
  constexpr std::string_view kPrefix = "_HLS_";
  auto key = [](std::string_view pair) { return pair.substr(0, pair.find('=')); };
  std::vector<std::string_view> directives;
  std::string_view rest = playerQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.starts_with(kPrefix)) directives.push_back(pair);
  }
  if (directives.empty()) return;
  // rest and pair view upstream.RawQuery, so the new query is built apart and moved in last.
  std::string q;
  rest = upstream.RawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    bool replaced = false;
    for (std::string_view d : directives) replaced = replaced || key(d) == key(pair);
    if (replaced) continue;
    if (!q.empty()) q.push_back('&');
    q.append(pair);
  }
  for (std::string_view d : directives) {
    if (!q.empty()) q.push_back('&');
    q.append(d);
  }
  upstream.RawQuery = std::move(q);
}

}  // namespace hls::relay
