// Writing playlists as M3U8 text, in the codec's fixed tag order.
#include "m3u8/encode.h"

#include <cstring>
#include <unordered_set>

#include "m3u8/m3u8.h"

namespace hls::m3u8 {
namespace {

// Builds the playlist text by appending to one string, with small writers that leave out most
// empty or zero fields. Both Encode methods return buf_ unchanged while it holds text, so a field
// edited after an Encode shows up only once the buffer has been emptied. MasterPlaylist::Encode
// writes each variant after the renditions it needs. MediaPlaylist::Encode walks its window twice,
// first to reserve room and then to write, and hands writeSegment a duration table and the map in
// effect, which carry over from segment to segment.
void writeCustom(std::string& out, const std::optional<CustomMap>& custom) {
  if (!custom) return;
  for (const auto& [name, tag] : *custom) {
    if (!tag) continue;
    if (auto text = tag->Encode()) {
      out += *text;
      out += '\n';
    }
  }
}

void writeHeader(std::string& out, const TVGParams& params, uint8_t ver) {
  out += "#EXTM3U";
  // The parameters share the first line, set off by a space; decodeTag looks for exactly "#EXTM3U
  // " when it reads them back.
  if (!params.empty()) {
    out += ' ';
    params.AppendString(out);
  }
  out += "\n#EXT-X-VERSION:";
  AppendUint(out, ver);
  out += '\n';
}

void writeAlternative(std::string& out, const Alternative& a) {
  out += "#EXT-X-MEDIA:";
  if (!a.Type.empty()) {
    out += "TYPE=";
    out += a.Type;
  }
  // The attr text brings the comma, the name and the opening quote; only the closing quote is
  // added here. An empty value drops the whole attribute.
  auto quoted = [&](const char* attr, const std::string& v) {
    if (v.empty()) return;
    out += attr;
    out += v;
    out += '"';
  };
  quoted(",GROUP-ID=\"", a.GroupId);
  quoted(",NAME=\"", a.Name);
  out += a.Default ? ",DEFAULT=YES" : ",DEFAULT=NO";
  if (!a.Autoselect.empty()) {
    out += ",AUTOSELECT=";
    out += a.Autoselect;
  }
  quoted(",LANGUAGE=\"", a.Language);
  if (!a.Forced.empty()) {
    out += ",FORCED=";
    out += a.Forced;
  }
  quoted(",CHARACTERISTICS=\"", a.Characteristics);
  quoted(",SUBTITLES=\"", a.Subtitles);
  quoted(",URI=\"", a.URI);
  quoted(",INSTREAM-ID=\"", a.InstreamId);
  quoted(",CHANNELS=\"", a.Channels);
  out += '\n';
}

void writeVariant(std::string& out, const Variant& v, const std::string& args) {
  out += v.Iframe ? "#EXT-X-I-FRAME-STREAM-INF:PROGRAM-ID=" : "#EXT-X-STREAM-INF:PROGRAM-ID=";
  AppendUint(out, v.ProgramId);
  out += ",BANDWIDTH=";
  AppendUint(out, v.Bandwidth);
  if (v.AverageBandwidth != 0) {
    out += ",AVERAGE-BANDWIDTH=";
    AppendUint(out, v.AverageBandwidth);
  }
  auto quoted = [&](const char* attr, const std::string& s) {
    if (s.empty()) return;
    out += attr;
    out += s;
    out += '"';
  };
  auto bare = [&](const char* attr, const std::string& s) {
    if (s.empty()) return;
    out += attr;
    out += s;
  };
  quoted(",CODECS=\"", v.Codecs);
  bare(",RESOLUTION=", v.Resolution);
  // An I-frame variant carries its URI as an attribute and has no line of its own for it, so it
  // returns before the URI line and args is not used.
  if (v.Iframe) {
    quoted(",VIDEO=\"", v.Video);
    bare(",VIDEO-RANGE=", v.VideoRange);
    bare(",HDCP-LEVEL=", v.HDCPLevel);
    quoted(",URI=\"", v.URI);
    out += '\n';
    return;
  }
  quoted(",AUDIO=\"", v.Audio);
  quoted(",VIDEO=\"", v.Video);
  if (!v.Captions.empty()) {
    // NONE is a keyword in this attribute and goes without quotes; any other value is the quoted
    // name of a group.
    if (v.Captions == "NONE") {
      out += ",CLOSED-CAPTIONS=NONE";
    } else {
      quoted(",CLOSED-CAPTIONS=\"", v.Captions);
    }
  }
  quoted(",SUBTITLES=\"", v.Subtitles);
  quoted(",NAME=\"", v.Name);
  if (v.FrameRate != 0) {
    out += ",FRAME-RATE=";
    AppendFixed3(out, v.FrameRate);
  }
  bare(",VIDEO-RANGE=", v.VideoRange);
  bare(",HDCP-LEVEL=", v.HDCPLevel);
  out += '\n';
  out += v.URI;
  if (!args.empty()) {
    // With args "t=1", "a.m3u8" becomes "a.m3u8?t=1" and "a.m3u8?x=2" becomes "a.m3u8?x=2&t=1".
    out += v.URI.find('?') == std::string::npos ? '?' : '&';
    out += args;
  }
  out += '\n';
}

void writeKey(std::string& out, const Key& k) {
  out += "#EXT-X-KEY:METHOD=";
  out += k.Method;
  // With method NONE the other attributes are left out even when they are set.
  if (k.Method != "NONE") {
    out += ",URI=\"";
    out += k.URI;
    out += '"';
    if (!k.IV.empty()) {
      out += ",IV=";
      out += k.IV;
    }
    if (!k.Keyformat.empty()) {
      out += ",KEYFORMAT=\"";
      out += k.Keyformat;
      out += '"';
    }
    if (!k.Keyformatversions.empty()) {
      out += ",KEYFORMATVERSIONS=\"";
      out += k.Keyformatversions;
      out += '"';
    }
  }
  out += '\n';
}

void writeMap(std::string& out, const Map& m) {
  out += "#EXT-X-MAP:URI=\"";
  out += m.URI;
  out += '"';
  if (m.Limit > 0) {
    out += ",BYTERANGE=\"";  // a quoted string, unlike EXT-X-BYTERANGE's value
    AppendInt(out, m.Limit);
    out += '@';
    AppendInt(out, m.Offset);
    out += '"';
  }
  out += '\n';
}

void writeSCTE(std::string& out, const SCTE& s) {
  if (s.Syntax == SCTE35Syntax::Attributes) {
    out += "#EXT-SCTE35:CUE=\"";
    out += s.Cue;
    out += '"';
    if (!s.ID.empty()) {
      out += ",ID=\"";
      out += s.ID;
      out += '"';
    }
    if (s.Time != 0) {
      out += ",TIME=";
      AppendShortestFloat(out, s.Time);
    }
    out += '\n';
    return;
  }
  // A record with neither syntax writes nothing.
  if (s.Syntax != SCTE35Syntax::CueTags) return;
  switch (s.CueType) {
    case SCTE35CueType::Start:
      // The cue line has to come before CUE-OUT. decodeTag adds the time to a waiting cue record,
      // but once a CUE-OUT has opened a record it passes over a cue line that follows.
      if (!s.Cue.empty()) {
        out += "#EXT-OATCLS-SCTE35:";
        out += s.Cue;
        out += '\n';
      }
      out += "#EXT-X-CUE-OUT:";
      AppendShortestFloat(out, s.Time);
      out += '\n';
      break;
    case SCTE35CueType::Mid:
      out += "#EXT-X-CUE-OUT-CONT:ElapsedTime=";
      AppendShortestFloat(out, s.Elapsed);
      out += ",Duration=";
      AppendShortestFloat(out, s.Time);
      out += ",SCTE35=";
      out += s.Cue;
      out += '\n';
      break;
    case SCTE35CueType::End:
      out += "#EXT-X-CUE-IN\n";
      break;
  }
}

void writeDateRange(std::string& out, const DateRange& d) {
  out += "#EXT-X-DATERANGE:ID=\"";
  out += d.ID;
  out += '"';
  if (!d.Class.empty()) {
    out += ",CLASS=\"";
    out += d.Class;
    out += '"';
  }
  if (!d.StartDate.IsZero()) {
    out += ",START-DATE=\"";
    AppendRFC3339(out, d.StartDate);
    out += '"';
  }
  if (!d.EndDate.IsZero()) {
    out += ",END-DATE=\"";
    AppendRFC3339(out, d.EndDate);
    out += '"';
  }
  if (d.Duration > 0) {
    out += ",DURATION=";
    AppendShortestFloat(out, d.Duration);
  }
  if (d.PlannedDuration > 0) {
    out += ",PLANNED-DURATION=";
    AppendShortestFloat(out, d.PlannedDuration);
  }
  auto bare = [&](const char* attr, const std::string& s) {
    if (s.empty()) return;
    out += attr;
    out += s;
  };
  bare(",SCTE35-CMD=", d.SCTE35Cmd);
  bare(",SCTE35-IN=", d.SCTE35In);
  bare(",SCTE35-OUT=", d.SCTE35Out);
  if (!d.EndOnNext.empty()) {
    out += ",END-ON-NEXT=\"";
    out += d.EndOnNext;
    out += '"';
  }
  for (const auto& [name, value] : d.X) {
    out += ',';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
  }
  out += '\n';
}

// Appends n bytes at p. Kept out of line: inlined, the copy of a length the
// compiler knows to be short became a string move instruction whose start
// cost more than the rest of the segment's line.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noipa]]  // g++ carries the callers' bounds of n into a noinline function
#endif
void AppendText(std::string& out, const char* p, size_t n) { out.append(p, n); }

// Segment durations repeat a lot; each distinct value is formatted once per
// call, with the tag before it. A small direct-mapped table keeps that
// cheap without allocating.
class DurationTable {
 public:
  explicit DurationTable(bool asInt) : asInt_(asInt) {}
  // Appends "#EXTINF:" and d, and with lineEnds the "," and line end of a
  // segment with no title or attributes, so that the usual line is one
  // append.
  void AppendExtinf(std::string& out, double d, bool lineEnds) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Slot& s = slots_[(bits ^ (bits >> 29) ^ (bits >> 47)) % kSlots];
    if (!s.used || s.bits != bits) {
      std::string tmp = "#EXTINF:";
      if (asInt_) AppendCeilInt(tmp, d);
      else AppendDuration3(tmp, d);
      if (tmp.size() + 2 > sizeof s.text) {  // only for absurd values
        out += tmp;
        if (lineEnds) out.append(",\n", 2);
        return;
      }
      s.used = true;
      s.bits = bits;
      s.len = static_cast<uint8_t>(tmp.size());
      std::memcpy(s.text, tmp.data(), tmp.size());
      std::memcpy(s.text + tmp.size(), ",\n", 2);
    }
    AppendText(out, s.text, s.len + (lineEnds ? 2 : 0));
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    bool used = false;
    uint8_t len = 0;
    uint64_t bits = 0;
    char text[56];
  };
  bool asInt_;
  Slot slots_[kSlots];
};

// mapInEffect: the init segment players use for s unless s names another
// (the playlist's default map, then the last one written).
void writeSegment(std::string& out, const MediaPlaylist& p, const MediaSegment& s, DurationTable& durations,
                  const Map*& mapInEffect, const MediaPlaylist::URIWriter* writeURI) {
  if (s.SCTE) writeSCTE(out, *s.SCTE);
  // A segment's key is written unless it is the playlist's default key
  // record itself (an equal copy is written again).
  if (s.Key && s.Key != p.Key) writeKey(out, *s.Key);
  for (const auto& k : s.OtherKeys)
    if (k) writeKey(out, *k);
  for (const auto& d : s.DateRange)
    if (d) writeDateRange(out, *d);
  if (s.Discontinuity) out += "#EXT-X-DISCONTINUITY\n";
  if (s.Map) {
    // Without a default map every segment map is written as it came; with
    // one, a segment whose map differs from the one in effect (a codec
    // switch, an inserted ad in another format) announces its own.
    if (!p.Map) {
      writeMap(out, *s.Map);
    } else if (!mapInEffect || !(*s.Map == *mapInEffect)) {
      writeMap(out, *s.Map);
      mapInEffect = s.Map.get();
    }
  }
  if (!s.ProgramDateTime.IsZero()) {
    out += "#EXT-X-PROGRAM-DATE-TIME:";
    AppendRFC3339(out, s.ProgramDateTime);
    out += '\n';
  }
  if (s.Limit > 0) {
    out += "#EXT-X-BYTERANGE:";
    AppendInt(out, s.Limit);
    out += '@';
    AppendInt(out, s.Offset);
    out += '\n';
  }
  writeCustom(out, s.Custom);
  const bool bare = s.TVG.empty() && s.Params.empty() && s.Title.empty();
  durations.AppendExtinf(out, s.Duration, bare);
  if (!bare) {
    if (!s.TVG.empty()) {
      out += ' ';
      s.TVG.AppendString(out);
    }
    if (!s.Params.empty()) {
      out += ' ';
      s.Params.AppendString(out);
    }
    out += ',';
    out += s.Title;
    out += '\n';
  }
  if (writeURI) {
    (*writeURI)(out, s);
  } else {
    out += s.URI;
  }
  if (!p.Args.empty()) {
    out += '?';
    out += p.Args;
  }
  out += '\n';
}

// The media playlist's own tags after the header, keys and map.
void writeMediaTags(std::string& out, const MediaPlaylist& p) {
  if (p.MediaType == MediaType::Event) {
    out += "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-ALLOW-CACHE:NO\n";
  } else if (p.MediaType == MediaType::VOD) {
    out += "#EXT-X-PLAYLIST-TYPE:VOD\n";
  }
  out += "#EXT-X-MEDIA-SEQUENCE:";
  AppendUint(out, p.SeqNo);
  out += '\n';
  if (p.TargetDuration > 0) {
    out += "#EXT-X-TARGETDURATION:";
    AppendCeilInt(out, p.TargetDuration);
    out += '\n';
  }
  if (p.StartTime > 0) {
    out += "#EXT-X-START:TIME-OFFSET=";
    AppendShortestFloat(out, p.StartTime);
    if (p.StartTimePrecise) out += ",PRECISE=YES";
    out += '\n';
  }
  if (p.DiscontinuitySeq != 0) {
    out += "#EXT-X-DISCONTINUITY-SEQUENCE:";
    AppendUint(out, p.DiscontinuitySeq);
    out += '\n';
  }
  if (p.Iframe) out += "#EXT-X-I-FRAMES-ONLY\n";
}

void writeWidevine(std::string& out, const WV& wv) {
  auto num = [&](const char* prefix, uint64_t v) {
    if (v == 0) return;
    out += prefix;
    AppendUint(out, v);
    out += '\n';
  };
  auto text = [&](const char* prefix, const std::string& v) {
    if (v.empty()) return;
    out += prefix;
    out += v;
    out += '\n';
  };
  num("#WV-AUDIO-CHANNELS ", wv.AudioChannels);
  num("#WV-AUDIO-FORMAT ", wv.AudioFormat);
  num("#WV-AUDIO-PROFILE-IDC ", wv.AudioProfileIDC);
  num("#WV-AUDIO-SAMPLE-SIZE ", wv.AudioSampleSize);
  num("#WV-AUDIO-SAMPLING-FREQUENCY ", wv.AudioSamplingFrequency);
  text("#WV-CYPHER-VERSION ", wv.CypherVersion);
  text("#WV-ECM ", wv.ECM);
  num("#WV-VIDEO-FORMAT ", wv.VideoFormat);
  num("#WV-VIDEO-FRAME-RATE ", wv.VideoFrameRate);
  num("#WV-VIDEO-LEVEL-IDC ", wv.VideoLevelIDC);
  num("#WV-VIDEO-PROFILE-IDC ", wv.VideoProfileIDC);
  text("#WV-VIDEO-RESOLUTION ", wv.VideoResolution);
  text("#WV-VIDEO-SAR ", wv.VideoSAR);
}

}  // namespace

Buffer& MasterPlaylist::Encode() {
  // Text from an earlier call is returned as it is, without looking at the fields again.
  if (!buf_.Empty()) return buf_;
  buf_.Reset();
  std::string& out = buf_.Raw();
  writeHeader(out, Params, ver_);
  if (independentSegments_) out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  writeCustom(out, Custom);

  // A rendition shared by several variants is written once, before the
  // first of them.
  std::unordered_set<std::string> written;
  std::string key;
  for (const auto& v : Variants) {
    if (!v) continue;
    for (const auto& a : v->Alternatives) {
      if (!a) continue;
      key.clear();
      key += a->Type;
      key += '-';
      key += a->GroupId;
      key += '-';
      key += a->Name;
      key += '-';
      key += a->Language;
      // Type, group, name and language form the identity, for example "AUDIO-aac-English-en". When
      // two renditions agree in these, the first is written and the second dropped, even if their
      // URIs differ.
      if (!written.insert(key).second) continue;
      writeAlternative(out, *a);
    }
    writeVariant(out, *v, Args);
  }
  return buf_;
}

// Returns a copy, so the result stays valid when the buffer is reset later.
std::string MasterPlaylist::String() { return std::string(Encode().Bytes()); }

Buffer& MediaPlaylist::Encode() {
  if (!buf_.Empty()) return buf_;
  return EncodeWith(nullptr, 0);
}

Buffer& MediaPlaylist::EncodeWith(const URIWriter& writeURI, size_t extraRoom) {
  buf_.Reset();
  std::string& out = buf_.Raw();
  // The window: at most winsize segments from head (all when 0); empty
  // cells are passed over without counting.
  auto forWindow = [this](auto&& f) {
    size_t idx = head_;
    uint32_t taken = 0;
    for (uint32_t n = count_; n > 0 && capacity_ > 0 && (winsize_ == 0 || taken < winsize_); --n) {
      const auto& seg = Segments[idx];
      idx = idx + 1 == capacity_ ? 0 : idx + 1;
      if (!seg) continue;
      ++taken;
      f(*seg);
    }
  };
  // Room for every line written below, so the text is never moved while it
  // grows: a fixed allowance per segment plus its URI and title.
  size_t room = 512 + extraRoom;
  forWindow([&](const MediaSegment& seg) { room += 64 + seg.URI.size() + seg.Title.size(); });
  out.reserve(room);

  writeHeader(out, Params, ver_);
  writeCustom(out, Custom);
  if (Key) writeKey(out, *Key);
  if (Map) writeMap(out, *Map);
  writeMediaTags(out, *this);
  if (WV) writeWidevine(out, *WV);

  DurationTable durations(durationAsInt_);
  const m3u8::Map* mapInEffect = Map.get();
  const URIWriter* uris = writeURI ? &writeURI : nullptr;
  forWindow([&](const MediaSegment& seg) { writeSegment(out, *this, seg, durations, mapInEffect, uris); });
  if (Closed) out += "#EXT-X-ENDLIST\n";
  return buf_;
}

std::string MediaPlaylist::String() { return std::string(Encode().Bytes()); }

}  // namespace hls::m3u8
