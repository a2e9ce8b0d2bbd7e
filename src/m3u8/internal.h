// Decoder internals shared by the line decoders; not part of the public API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "m3u8/decode.h"
#include "m3u8/m3u8.h"

namespace hls::m3u8 {

// State carried from line to line within one decoding run; the master and
// the media line decoder share it.
struct LineDecodeState {
  PlaylistKind kind = PlaylistKind::Unknown;
  bool sawHeader = false;
  bool sawWidevine = false;
  bool pendingStreamInf = false;
  bool sawMasterOnlyTag = false;  // session data or key, content steering
  bool pendingInf = false;
  bool pendingScte = false;
  bool pendingRange = false;
  bool pendingDiscontinuity = false;
  bool pendingProgramDateTime = false;
  bool pendingKey = false;
  bool pendingMap = false;
  bool pendingCustom = false;
  DateTime programDateTime;
  int64_t rangeLimit = 0;
  int64_t rangeOffset = 0;
  bool rangeOffsetOmitted = false;  // "#EXT-X-BYTERANGE:<n>" without "@<o>"
  double duration = 0;
  std::string title;
  // The title of an EXTINF without a comma is carried over from the one
  // before. Copies of carried titles are counted so that a long title
  // repeated by thousands of short EXTINF lines cannot blow up memory.
  bool titleCarried = false;
  size_t carriedTitleBytes = 0;
  size_t carriedTitleBudget = 0;
  std::shared_ptr<Variant> variant;
  std::vector<std::shared_ptr<Alternative>> alternatives;
  std::shared_ptr<Key> key;
  std::vector<std::shared_ptr<Key>> otherKeys;  // further key formats pending with key
  std::shared_ptr<Map> map;
  std::shared_ptr<SCTE> scte;
  CustomMap customTags;
  TVGParams tvg;
  INFParams params;
  std::vector<std::shared_ptr<DateRange>> dateRanges;
  AttrList attrs;  // scratch space for attribute lists, reused per line
};

// The variables of one decoding run (EXT-X-DEFINE) and the substitution
// of their references, line by line before the line decoders see a line.
class VariableTable {
 public:
  // source may be null: then only NAME/VALUE definitions have values.
  // budget bounds the bytes that substitution may add to the text.
  VariableTable(const VariableSource* source, size_t budget) : source_(source), budget_(budget) {}

  // The line with the references of known variables substituted (a view
  // of the table's scratch space, valid until the next call) or the line
  // itself. A definition line is recorded after its own references are
  // substituted, so a value may use the variables before it.
  std::string_view Line(std::string_view line) {
    // Before the first definition only a definition line has work to do.
    if (vars_.empty() && !line.starts_with(kDefine)) return line;
    return substituted(line);
  }
  AttrMap& Defined() noexcept { return vars_; }

 private:
  static constexpr std::string_view kDefine = "#EXT-X-DEFINE:";
  std::string_view substituted(std::string_view line);
  void define(std::string_view line);
  void substitute(std::string_view text);

  const VariableSource* source_;
  size_t budget_;
  AttrMap vars_;
  AttrList attrs_;
  std::string scratch_;
};

// A segment record for the decoder, cleared: one dropped on this thread
// before when there is one (segment_records.cpp), whose strings keep the
// capacity they had.
std::shared_ptr<MediaSegment> newDecodedSegment();
// The bounds of what a thread keeps: records, their bytes in all (records
// and strings), and the capacity a kept string may hold on to (a longer
// one is given back when its record is dropped).
constexpr size_t kKeptSegmentRecords = 1024;
constexpr size_t kKeptSegmentBytes = 512 * 1024;
constexpr size_t kKeptSegmentText = 512;
// What this thread keeps for newDecodedSegment: records and their bytes.
struct KeptSegmentRecords {
  size_t records = 0;
  size_t bytes = 0;
};
KeptSegmentRecords keptSegmentRecords() noexcept;

Error decodeMasterLine(MasterPlaylist& p, LineDecodeState& st, std::string_view line, bool strict);
// False when decodeMasterLine would do nothing with line: no custom tags,
// and neither the URI of a pending variant nor a header or "#EXT-X-" tag.
// Most lines of a media playlist (EXTINF and segment URIs) are such lines.
inline bool masterLineMatters(const MasterPlaylist& p, const LineDecodeState& st, std::string_view line) {
  if (p.Custom) return true;
  if (line.empty() || line[0] != '#') return st.pendingStreamInf;
  return line.starts_with("#EXTM3U") || line.starts_with("#EXT-X-");
}
Error decodeMediaLine(MediaPlaylist& p, WV& wv, LineDecodeState& st, std::string_view line, bool strict);
// EXT-X-MEDIA lines after the last variant go with that variant.
void finishMaster(MasterPlaylist& p, LineDecodeState& st);

// Calls fn(line) for every trimmed, non-empty line, then once with an empty
// line. In strict mode the first error ends the loop and is returned.
template <class F>
Error forEachLine(std::string_view text, bool strict, F&& fn);

// Trims ASCII and Unicode white space (not the byte-order mark).
std::string_view trimSpaceAtEnds(std::string_view s) noexcept;
inline std::string_view trimSpace(std::string_view s) noexcept {
  // Most lines start and end with a visible ASCII byte.
  auto visible = [](char c) { return static_cast<unsigned char>(c) - 0x21u < 0x5Fu; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return trimSpaceAtEnds(s);
}

template <class F>
Error forEachLine(std::string_view text, bool strict, F&& fn) {
  size_t pos = 0;
  const size_t n = text.size();
  for (;;) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? n : nl;
    std::string_view line = trimSpace(text.substr(pos, end - pos));
    if (!line.empty()) {
      Error err = fn(line);
      if (err && strict) return err;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  Error err = fn(std::string_view());
  if (err && strict) return err;
  return Error();
}

// Number readers. Each returns an empty error on success.
// Whole-text readers: the text must be exactly one number.
Error parseFloat(std::string_view s, double& out);  // 0 on bad syntax, +-Inf on overflow
Error parseInt(std::string_view s, int bits, int64_t& out);  // 0 on bad syntax, nearest limit on overflow
// The short decimal at the front of s ("[-]digits[.digits]", 15 digits at
// most, no exponent) as parseFloat reads it; the bytes it takes, 0 when s
// starts with no such number (or one that needs the full conversion).
size_t readShortDecimal(std::string_view s, double& out);
// Scanners in the manner of a formatted scan: leading spaces skipped, the
// number taken from the front of s, the rest left in s.
Error scanUint(std::string_view& s, int bits, uint64_t& out);
Error scanInt(std::string_view& s, int64_t& out);
Error scanFloat(std::string_view& s, double& out);
Error scanWord(std::string_view& s, std::string_view& out);

struct MediaAccess {
  static uint32_t& winsize(MediaPlaylist& p) { return p.winsize_; }
  static void raiseVersion(MediaPlaylist& p, uint8_t v) { p.raiseVersion(v); }
  static uint8_t& ver(MediaPlaylist& p) { return p.ver_; }
  // Whether AppendSegment would fail with ErrPlaylistFull().
  static bool full(const MediaPlaylist& p) { return p.capacity_ == 0 || (p.head_ == p.tail_ && p.count_ > 0); }
  // A full ring doubles (at least one cell); the occupied run is laid out
  // from cell 0 so that it stays in order whatever the head was.
  static void grow(MediaPlaylist& p);
};

struct MasterAccess {
  static uint8_t& ver(MasterPlaylist& p) { return p.ver_; }
  static bool& independentSegments(MasterPlaylist& p) { return p.independentSegments_; }
};

}  // namespace hls::m3u8
