// The filter run: a small state machine fed one line at a time.
//
// Phases: waiting for "#EXTM3U", the header phase (a master playlist stays in
// it to the end), the segment phase (groups closed at each marker), and
// pass-through once three candidate groups have come in a row: at that point
// the numbering clearly says nothing about ads, so the rest is copied as is.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adfilter/adfilter.h"
#include "adfilter/line_reader.h"
#include "adfilter/seconds.h"
#include "adfilter/segment_number.h"

namespace hls::adfilter {
namespace {

constexpr std::string_view kMarker = "#EXT-X-DISCONTINUITY";
constexpr std::string_view kEndList = "#EXT-X-ENDLIST";
constexpr std::string_view kExtInf = "#EXTINF:";
constexpr size_t kFlushBytes = 64 * 1024;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool IsComment(std::string_view s) { return !s.empty() && s[0] == '#'; }

// A discontinuity marker, possibly followed by blanks or attributes, but not
// a longer tag name such as "#EXT-X-DISCONTINUITY-SEQUENCE", which belongs
// to the header and must survive.
bool IsMarker(std::string_view s) {
  if (!StartsWith(s, kMarker)) return false;
  if (s.size() == kMarker.size()) return true;
  char c = s[kMarker.size()];
  return !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
}

// A group of lines kept in one buffer, each followed by its line feed, so
// holding a group costs no allocation per line once the buffers have grown.
class Group {
 public:
  bool empty() const { return spans_.empty(); }
  size_t size() const { return spans_.size(); }
  std::string_view line(size_t i) const { return std::string_view(text_).substr(spans_[i].off, spans_[i].len); }
  std::string_view last() const { return line(spans_.size() - 1); }
  void add(std::string_view l) {
    spans_.push_back({text_.size(), l.size()});
    text_.append(l);
    text_.push_back('\n');
  }
  void replaceLast(std::string_view l) {
    text_.resize(spans_.back().off);
    spans_.pop_back();
    add(l);
  }
  // Keeps only the last line.
  void keepLast() {
    Span s = spans_.back();
    text_.erase(0, s.off);
    spans_.assign(1, Span{0, s.len});
  }
  void clear() {
    text_.clear();
    spans_.clear();
  }
  void swap(Group& o) noexcept {
    text_.swap(o.text_);
    spans_.swap(o.spans_);
  }

 private:
  struct Span {
    size_t off;
    size_t len;
  };
  std::string text_;
  std::vector<Span> spans_;
};

class Filter {
 public:
  Filter(const CleanConfig& cfg, const DocumentURL* doc, io::Writer& out)
      : cfg_(cfg),
        doc_(doc),
        out_(out),
        dbg_(cfg.DebugOut ? *cfg.DebugOut : std::cout),
        countSegs_(cfg.MinSegs > 0 || cfg.MaxSegs > 0),
        countSecs_(cfg.MinSecs > 0 || cfg.MaxSecs > 0),
        timeline_(cfg.ADRangeReceiver != nullptr) {
    if (doc) resolver_.emplace(*doc);
  }

  void Line(std::string_view line) {
    if (cfg_.Debug) ++linesRead_;
    if (line.empty()) return;
    if (pass_) {
      emit(line);
      return;
    }
    if (!header_) {
      if (!StartsWith(line, "#EXTM3U")) return;
      header_ = true;
    }
    if (!segPhase_ || master_) {
      headerLine(line);
      return;
    }
    collect(line);
    if (IsMarker(line)) {
      closeGroup();
    } else if (line == kEndList) {
      endList_ = true;
    }
  }

  // End of input: the last group is judged, and a candidate still held has
  // no content after it to prove it an ad, so it stays.
  int Finish() {
    closeGroup();
    if (!held_.empty()) {
      bool endsWithEndList = held_.last() == kEndList;
      emitGroup(held_);
      held_.clear();
      if (endList_ && !endsWithEndList) emit(kEndList);
    }
    Flush();
    return removed_;
  }

  int removedSegments() const { return removedSegments_; }

  void Flush() {
    if (buf_.empty()) return;
    (void)out_.Write(buf_);  // the filter keeps going; the caller owns the sink
    buf_.clear();
  }

 private:
  void headerLine(std::string_view line) {
    if (IsMarker(line)) return;  // nothing to separate yet
    if (resolver_ && ResolveMediaLine(*resolver_, line, media_)) line = media_;
    collect(line);
    if (IsComment(line)) {
      if (StartsWith(line, "#EXT-X-STREAM-INF")) master_ = true;
      if (!master_ && !firstDuration_ && StartsWith(line, kExtInf)) {
        // The header goes out now; the first segment starts the first group.
        for (size_t i = 0; i + 1 < cur_.size(); ++i) emit(cur_.line(i));
        cur_.keepLast();
        firstDuration_ = true;
      }
      return;
    }
    if (cfg_.Debug) debugLine("[RES]", line);
    if (!master_) {
      segPhase_ = true;  // the group stays open with the first segment
      return;
    }
    if (doc_) {
      std::string abs;
      resolver_->Append(line, abs);
      if (cfg_.Debug) debugLine("[docURL]", abs);
      if (cfg_.rewriteM3U8URI && line.find(".m3u8") != std::string_view::npos) abs = cfg_.rewriteM3U8URI(abs);
      cur_.replaceLast(abs);
    }
    emitGroup(cur_);
    cur_.clear();
  }

  void collect(std::string_view line) {
    if (StartsWith(line, kExtInf) && (countSecs_ || timeline_) && !(streaming_ && !timeline_)) {
      double d = ParseDuration(line.substr(kExtInf.size()));
      if (countSecs_) curSecs_ += d;
      curDuration_ += d;
    }
    if (!IsComment(line)) {
      if (countSegs_) ++curSegs_;
      if (!master_ && continuity_ == Continuity::Pending) testContinuity(line);
    }
    if (streaming_) {
      emit(line);
      return;
    }
    cur_.add(line);
    if (continuity_ == Continuity::Yes && !cfg_.Debug) startStreaming();
  }

  // The continuity test of the current group, run as its segment lines
  // arrive: nothing is written while a group is open, so the numbering state
  // it reads is the one the group will be judged against when it closes.
  void testContinuity(std::string_view line) {
    if (broken_) {
      continuity_ = Continuity::No;
      return;
    }
    uint64_t n = SegmentNumber(line);
    if (seen_) {
      continuity_ = n == last_ + 1 ? Continuity::Yes : Continuity::No;
    } else {
      last_ = n;  // a group that opens the numbering must continue itself
      seen_ = true;
    }
  }

  // A group that continues the content is never a candidate, so it can be
  // written as it arrives instead of when its marker comes: content flows
  // through at once and long content groups are not held in memory. The
  // held candidate, if any, is an ad now. (Debug mode keeps the plain order
  // so its progress lines read as the groups close.)
  void startStreaming() {
    streaming_ = true;
    candidateRun_ = 0;
    dropHeld();
    emitGroup(cur_);
    cur_.clear();
  }

  void closeGroup() {
    if (cur_.empty() && !streaming_) return;
    if (!streaming_) {
      bool continues = continuity_ == Continuity::Yes;
      bool segWindow = cfg_.MinSegs <= curSegs_ && curSegs_ <= cfg_.MaxSegs;
      bool secWindow = countSecs_ && cfg_.MinSecs <= curSecs_ && curSecs_ <= cfg_.MaxSecs;
      bool candidate = !continues && (segWindow || secWindow);
      if (cfg_.Debug) {
        std::string s = "[SEEK-TIME] ";
        AppendSeconds(curSecs_, s);
        s += " [SEEK-SEGS] ";
        s += std::to_string(curSegs_);
        debugText(s);
      }
      if (candidate) {
        if (!held_.empty()) {
          emitGroup(held_);  // the group before was no ad after all
          held_.clear();
        }
        held_.swap(cur_);
        heldStart_ = clock_;
        heldDuration_ = curDuration_;
        if (++candidateRun_ == 3) {
          emitGroup(held_);
          emit(kMarker);
          held_.clear();
          pass_ = true;
        }
      } else {
        candidateRun_ = 0;
        dropHeld();
        emitGroup(cur_);
      }
    }
    clock_ += curDuration_;
    cur_.clear();
    curSecs_ = 0;
    curSegs_ = 0;
    curDuration_ = 0;
    continuity_ = Continuity::Pending;
    streaming_ = false;
  }

  // The held candidate is followed by content: it is an ad.
  void dropHeld() {
    if (held_.empty()) return;
    ++removed_;
    for (size_t i = 0; i < held_.size(); ++i)
      if (!IsComment(held_.line(i))) ++removedSegments_;
    if (cfg_.ADRangeReceiver) cfg_.ADRangeReceiver->emplace_back(heldStart_, heldStart_ + heldDuration_);
    if (cfg_.Debug) {
      std::string shown, marked, s;
      for (size_t i = 0; i < held_.size(); ++i) {
        std::string_view l = held_.line(i);
        shown.clear();
        if (!IsComment(l) && doc_) {
          resolver_->Append(l, shown);
        } else {
          shown.assign(l);
        }
        s = "[SKIP-AD] ";
        s += std::to_string(static_cast<int64_t>(i) + linesRead_ - static_cast<int64_t>(cur_.size()));
        s += " : ";
        s += shown;
        debugText(s);
        marked = "#AD:";
        marked += shown;
        emit(marked);
      }
    }
    held_.clear();
  }

  void emitGroup(const Group& g) {
    for (size_t i = 0; i < g.size(); ++i) emit(g.line(i));
  }

  // Writes one line. Segment lines move the numbering on before they go out
  // and are written in absolute form when the document URL is known.
  void emit(std::string_view line) {
    if (IsComment(line)) {
      buf_.append(line);
    } else {
      if (!broken_) track(line);
      if (doc_) {
        resolver_->Append(line, buf_);
      } else {
        buf_.append(line);
      }
    }
    buf_.push_back('\n');
    if (buf_.size() >= kFlushBytes) Flush();
  }

  void track(std::string_view line) {
    last_ = SegmentNumber(line);
    seen_ = true;
    // Two unnumbered segments: the names carry no numbering to go by.
    if (last_ == 0 && ++zeros_ == 2) broken_ = true;
  }

  void debugLine(std::string_view tag, std::string_view text) {
    std::string s(tag);
    s += ' ';
    s += text;
    debugText(s);
  }

  void debugText(std::string& s) {
    s += '\n';
    dbg_.write(s.data(), static_cast<std::streamsize>(s.size()));
    dbg_.flush();
  }

  enum class Continuity { Pending, Yes, No };

  const CleanConfig& cfg_;
  const DocumentURL* doc_;
  io::Writer& out_;
  std::ostream& dbg_;
  const bool countSegs_;
  const bool countSecs_;
  const bool timeline_;  // durations summed for the ad-range receiver

  bool header_ = false;
  bool master_ = false;
  bool segPhase_ = false;
  bool firstDuration_ = false;
  bool endList_ = false;
  bool pass_ = false;

  Group cur_;
  double curSecs_ = 0;
  int64_t curSegs_ = 0;
  double curDuration_ = 0;
  Continuity continuity_ = Continuity::Pending;
  bool streaming_ = false;  // current group known to be content, written as read

  Group held_;
  double heldStart_ = 0;
  double heldDuration_ = 0;
  int candidateRun_ = 0;

  bool seen_ = false;
  uint64_t last_ = 0;
  int zeros_ = 0;
  bool broken_ = false;

  int removed_ = 0;
  int removedSegments_ = 0;
  int64_t linesRead_ = 0;
  double clock_ = 0;  // seconds of the groups closed so far

  std::optional<Resolver> resolver_;  // present with a document URL
  std::string buf_;    // output not yet handed to the sink
  std::string media_;  // an "#EXT-X-MEDIA:" line with its URI resolved
};

}  // namespace

CleanResult CleanIOx(const DocumentURL* docURL, io::Reader& in, io::Writer& out,
                     const std::vector<CleanOption>& opts) {
  CleanConfig cfg = DefaultConfig();
  for (const CleanOption& o : opts)
    if (o) o(cfg);
  Filter f(cfg, docURL, out);
  ReadLines(
      in, [&f](std::string_view line) { f.Line(line); }, [&f] { f.Flush(); });
  CleanResult r;
  r.removed = f.Finish();
  r.removedSegments = f.removedSegments();
  return r;
}

}  // namespace hls::adfilter
