/*
 * Cuts incoming chunks at newlines, finds the URIs in the lines and passes other bytes through
 * untouched. Write completes a line held from the previous call, then hands lines to Line, which
 * sends URI lines to Rewrite, URI-bearing tags to TagLine and variable definitions to Define.
 * Define fills the table Rewrite substitutes from, so a definition affects only URIs after it.
 * Unchanged lines gather in a run that must reach the output before a changed line does. Call
 * Write in text order, then Finish; the first error is kept and returned by later calls.
 */
#include "m3u8/lossless.h"

#include <array>
#include <cstring>

#include "m3u8/attr_scan.h"
#include "m3u8/internal.h"

namespace hls::m3u8 {

// The tags whose attributes hold URIs, and those attributes.
struct URITag {
  // Spelled without '#' and colon, because Line compares it with the text between them.
  std::string_view name;
  // An empty second name means the tag has one such attribute; TagLine then skips that comparison.
  std::array<std::string_view, 2> attrs;
};

namespace {

constexpr URITag kURIAttributes[] = {
    {"EXT-X-KEY", {"URI", ""}},
    {"EXT-X-SESSION-KEY", {"URI", ""}},
    {"EXT-X-MAP", {"URI", ""}},
    {"EXT-X-MEDIA", {"URI", ""}},
    {"EXT-X-I-FRAME-STREAM-INF", {"URI", ""}},
    {"EXT-X-IMAGE-STREAM-INF", {"URI", ""}},
    {"EXT-X-PART", {"URI", ""}},
    {"EXT-X-PRELOAD-HINT", {"URI", ""}},
    {"EXT-X-RENDITION-REPORT", {"URI", ""}},
    {"EXT-X-SESSION-DATA", {"URI", ""}},
    {"EXT-X-CONTENT-STEERING", {"SERVER-URI", ""}},
    {"EXT-X-DATERANGE", {"X-ASSET-URI", "X-ASSET-LIST"}},
};
constexpr std::string_view kDefine = "EXT-X-DEFINE";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A value that can stand between the quotes of a quoted string.
bool Quotable(std::string_view v) {
  for (char c : v)
    if (c == '"' || c == '\r' || c == '\n') return false;
  return true;
}

}  // namespace

const Error& LosslessRewriter::ErrLineTooLong() {
  static const Error e("playlist line longer than the cap");
  return e;
}

// onURI must hold a callable, since Rewrite calls it untested; an empty query leaves QUERYPARAM
// definitions as written.
LosslessRewriter::LosslessRewriter(URIFn onURI, QueryFn query, size_t maxLine)
    : onURI_(std::move(onURI)), query_(std::move(query)), maxLine_(maxLine) {}

Error LosslessRewriter::Write(std::string_view in, std::string& out) {
  if (err_) return err_;
  const char* data = in.data();
  const size_t n = in.size();
  size_t pos = 0;
  if (!carry_.empty()) {
    const void* nl = n ? std::memchr(data, '\n', n) : nullptr;
    size_t take = nl ? size_t(static_cast<const char*>(nl) - data) + 1 : n;
    // The newline does not count toward the cap: with a cap of 10 and 6 bytes held, "abcd\n" gives
    // 11 > 11, which passes.
    if (carry_.size() + take > maxLine_ + (nl ? 1 : 0)) {
      carry_.clear();
      return err_ = ErrLineTooLong();
    }
    carry_.append(data, take);
    if (!nl) return Error();
    std::string line = std::move(carry_);
    carry_.clear();
    if (!Line(line, out)) out.append(line);
    pos = take;
  }
  // Lines that come out unchanged are copied in one run, written out when
  // a line that changes begins or the chunk ends.
  size_t run = pos;
  while (pos < n) {
    const void* nl = std::memchr(data + pos, '\n', n - pos);
    if (!nl) break;
    size_t end = size_t(static_cast<const char*>(nl) - data) + 1;
    // The lines before the overlong one are still written, so out ends exactly where that line
    // starts.
    if (end - pos - 1 > maxLine_) {
      out.append(data + run, pos - run);
      return err_ = ErrLineTooLong();
    }
    std::string_view raw(data + pos, end - pos);
    // Most lines need no look: "#EXTINF:..." and comments.
    bool plain = raw[0] == '#' && (raw.size() < 8 || raw[4] != '-') && !first_;
    if (!plain) {
      // Line needs the pending run so that it can write it ahead of its own output. If the line
      // stays as is, run does not move and the line joins the run.
      run_ = std::string_view(data + run, pos - run);
      if (Line(raw, out)) run = end;
      run_ = {};
    }
    pos = end;
  }
  out.append(data + run, pos - run);
  if (pos < n) {
    // An unfinished line already over the cap fails now, so carry_ never grows past it.
    if (n - pos > maxLine_) return err_ = ErrLineTooLong();
    carry_.assign(data + pos, n - pos);
  }
  return Error();
}

Error LosslessRewriter::Finish(std::string& out) {
  if (err_) return err_;
  if (!carry_.empty()) {
    std::string line = std::move(carry_);
    carry_.clear();
    if (!Line(line, out)) out.append(line);
  }
  return Error();
}

void LosslessRewriter::FlushRun(std::string& out) {
  out.append(run_);
  run_ = {};
}

bool LosslessRewriter::Line(std::string_view raw, std::string& out) {
  std::string_view body = raw;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (first_) {
    first_ = false;
    // trimSpace keeps the mark, so without this exit a marked header would not start with '#' and
    // would be taken for a URI.
    if (body.starts_with(kBOM) && body.substr(kBOM.size()).starts_with("#")) return false;
  }
  std::string_view t = trimSpace(body);
  if (t.empty()) return false;
  // t is a view into raw, so this offset lets the surrounding white space and line ending, "\r\n"
  // included, be copied back exactly.
  const size_t at = size_t(t.data() - raw.data());
  if (t[0] != '#') {
    FlushRun(out);
    out.append(raw.substr(0, at));
    Rewrite(t, {}, {}, out);
    out.append(raw.substr(at + t.size()));
    return true;
  }
  if (!t.starts_with("#EXT-X-")) return false;
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view tag = t.substr(1, colon - 1);
  if (tag == kDefine) return Define(raw, at + colon + 1, at + t.size(), out);
  for (const URITag& u : kURIAttributes)
    if (u.name == tag) return TagLine(raw, u, at + colon + 1, at + t.size(), out);
  return false;
}

bool LosslessRewriter::TagLine(std::string_view raw, const URITag& spec, size_t from, size_t to, std::string& out) {
  // Also tells whether anything matched: a value lies after the tag name, so its end is never 0.
  // Values must be views into raw and arrive in text order.
  size_t copied = 0;  // bytes of raw already written
  ForEachAttrPair(raw.substr(from, to - from), [&](const AttrPair& p) {
    if (p.value.empty()) return;
    if (p.name != spec.attrs[0] && (spec.attrs[1].empty() || p.name != spec.attrs[1])) return;
    if (copied == 0) FlushRun(out);
    size_t at = size_t(p.value.data() - raw.data());
    out.append(raw.substr(copied, at - copied));
    Rewrite(p.value, spec.name, p.name, out);
    copied = at + p.value.size();
  });
  if (copied == 0) return false;
  out.append(raw.substr(copied));
  return true;
}

bool LosslessRewriter::Define(std::string_view raw, size_t from, size_t to, std::string& out) {
  std::string_view name, value, queryParam;
  bool hasValue = false;
  ForEachAttrPair(raw.substr(from, to - from), [&](const AttrPair& p) {
    if (p.name == "NAME") name = p.value;
    else if (p.name == "VALUE") value = p.value, hasValue = true;
    else if (p.name == "QUERYPARAM") queryParam = p.value;
  });
  auto remember = [&](std::string_view k, std::string_view v) {
    // Past the budget a variable is silently not remembered, and references to it stay as written.
    if (varBytes_ + k.size() + v.size() > kMaxVariableBytes) return;
    // The first definition of a name wins; a repeat neither replaces the value nor adds to
    // varBytes_.
    auto [it, fresh] = vars_.try_emplace(std::string(k), v);
    if (fresh) varBytes_ += k.size() + v.size();
  };
  if (!name.empty() && hasValue) {
    remember(name, value);
    return false;
  }
  if (queryParam.empty() || !query_) return false;
  // A player looks the parameter up in the URL it fetched, which is the
  // relay's: the value the origin's URL carries is written out instead.
  std::optional<std::string> v = query_(queryParam);
  // A quote or line break would end the written string early. This check precedes all output,
  // because returning false promises that nothing was written.
  if (!v || !Quotable(*v)) return false;
  remember(queryParam, *v);
  FlushRun(out);
  // The whole attribute list is replaced: QUERYPARAM="tok" with the value abc becomes
  // NAME="tok",VALUE="abc".
  out.append(raw.substr(0, from));
  out.append("NAME=\"");
  out.append(queryParam);
  out.append("\",VALUE=\"");
  out.append(*v);
  out.push_back('"');
  out.append(raw.substr(to));
  return true;
}

void LosslessRewriter::Substitute(std::string_view s, std::string& out) const {
  // One pass only: references inside a substituted value are not expanded again.
  ForEachVarRef(
      s, [&](std::string_view text) { out.append(text); },
      [&](std::string_view name, std::string_view whole) {
        auto it = vars_.find(std::string(name));
        out.append(it != vars_.end() ? std::string_view(it->second) : whole);
      });
}

void LosslessRewriter::Rewrite(std::string_view written, std::string_view tag, std::string_view attr,
                               std::string& out) {
  std::string_view uri = written;
  if (!vars_.empty() && written.find("{$") != std::string_view::npos) {
    scratch_.clear();
    Substitute(written, scratch_);
    uri = scratch_;
  }
  const URISite site{tag, attr, written};
  size_t mark = out.size();
  // On refusal, anything the callback appended is cut off and the original text goes out with its
  // references, not the substituted form.
  if (!onURI_(uri, site, out)) {
    out.resize(mark);
    out.append(written);
  }
}

Error RewriteLossless(std::string_view text, const LosslessRewriter::URIFn& onURI, std::string& out,
                      const LosslessRewriter::QueryFn& query) {
  LosslessRewriter rw(onURI, query);
  // On failure out keeps what was rewritten before the error.
  if (Error e = rw.Write(text, out)) return e;
  return rw.Finish(out);
}

}  // namespace hls::m3u8
