// The media playlist line decoder. Playlist tags change the playlist at
// once; segment tags wait in the state until the segment's URI line.
#include <algorithm>

#include "base/text.h"
#include "m3u8/encode.h"
#include "m3u8/internal.h"

namespace hls::m3u8 {

// Each line enters at decodeMediaLine, which shows it to the custom decoders first and then hands
// it to decodeURILine, decodeExtinf or decodeTag. Segment tags leave their value in
// LineDecodeState next to a pending flag. decodeURILine appends the new segment before it applies
// those values, since they are meant for the segment that is last by then. In strict mode a bad
// value ends the line with an error; otherwise many branches keep what could be read, though
// several playlist tags report a bad number in both modes.
TimeParser TimeParse = &FullTimeParse;

std::pair<DateTime, Error> FullTimeParse(std::string_view text) {
  // Failed attempts build no error; only the last one's reason is reported.
  DateTime t;
  // A null result means success, so a failure falls through to the next zone form: +0100 first,
  // then +01:00, then +01.
  if (!TryParseRFC3339(text, ZoneLayout::HHMM, t)) return {t, Error()};
  if (!TryParseRFC3339(text, ZoneLayout::HH_MM, t)) return {t, Error()};
  // On failure a fresh DateTime goes back instead of t, which the attempts may have filled in
  // part.
  if (const char* why = TryParseRFC3339(text, ZoneLayout::HH, t)) return {DateTime{}, ParseTimeError(text, why)};
  return {t, Error()};
}

namespace {

// The two texts are joined as they are, so a prefix has to bring its own ": ".
Error fmtError(const char* prefix, const Error& err) {
  std::string msg = prefix;
  msg += err.Text();
  return Error(std::move(msg));
}

// Date-range times are plain RFC 3339 (zone Z or +hh:mm); a bad value is
// simply not set.
DateTime dateRangeTime(std::string_view v) {
  DateTime t;
  // TryParseRFC3339 returns the reason for a failure, so a non-null result selects the empty
  // DateTime. The encoder leaves out dates for which IsZero holds.
  return TryParseRFC3339(v, ZoneLayout::HH_MM, t) ? DateTime{} : t;
}

// The parse error is dropped even in strict mode, so a bad number in these attributes does not
// stop decoding. If parseFloat stores nothing, the starting 0 is the result.
double floatOrZero(std::string_view v) {
  double d = 0;
  (void)parseFloat(v, d);
  return d;
}

// Attributes are stored as they are met, so dr may be half filled when an unknown name fails in
// strict mode. The caller queues dr only after success. Without strict, unknown names are skipped.
Error decodeDateRange(DateRange& dr, const AttrList& attrs, bool strict) {
  for (const auto& [k, v] : attrs) {
    if (k == "ID") dr.ID.assign(v);
    else if (k == "CLASS") dr.Class.assign(v);
    else if (k == "START-DATE") dr.StartDate = dateRangeTime(v);
    else if (k == "END-DATE") dr.EndDate = dateRangeTime(v);
    else if (k == "DURATION") dr.Duration = floatOrZero(v);
    else if (k == "PLANNED-DURATION") dr.PlannedDuration = floatOrZero(v);
    else if (k == "SCTE35-CMD") dr.SCTE35Cmd.assign(v);
    else if (k == "SCTE35-OUT") dr.SCTE35Out.assign(v);
    else if (k == "SCTE35-IN") dr.SCTE35In.assign(v);
    else if (k == "END-ON-NEXT") dr.EndOnNext.assign(v);
    else if (k.starts_with("X-")) dr.X.Add(k, v);  // names are unique already
    else if (strict) return Error("unrecognized EXT-X-DATERANGE attribte: " + std::string(k));
  }
  return Error();
}

// "#WV-<NAME> <value>": the tag, one or more spaces, then the value.
Error scanWVTag(std::string_view line, std::string_view tag, std::string_view& rest) {
  if (!line.starts_with(tag)) return Error("does not match the tag's pattern");
  // rest still begins with the separating spaces; nothing here strips them before scanUint or
  // scanWord reads it.
  rest = line.substr(tag.size());
  if (rest.empty()) return Error("value missing");
  // The tag was matched as a prefix only, so a longer name such as "#WV-ECMX 1" gets this far and
  // is refused because X follows the tag.
  if (rest[0] != ' ') return Error("does not match the tag's pattern");
  return Error();
}

Error scanWVUint(std::string_view line, std::string_view tag, uint64_t& field) {
  std::string_view rest;
  if (Error err = scanWVTag(line, tag, rest)) return err;
  // The number goes into a local first, so a failed scan leaves the field's earlier value in
  // place.
  uint64_t v = 0;
  if (Error err = scanUint(rest, 64, v)) return err;
  field = v;
  return Error();
}

Error scanWVWord(std::string_view line, std::string_view tag, std::string& field) {
  std::string_view rest;
  if (Error err = scanWVTag(line, tag, rest)) return err;
  std::string_view w;
  if (Error err = scanWord(rest, w)) return err;
  // w is only a view, so the text is copied into the field, which outlives the line.
  field.assign(w);
  return Error();
}

// Returns true when the line is a Widevine tag; err is its outcome.
bool decodeWidevine(std::string_view line, WV& wv, LineDecodeState& st, Error& err) {
  if (!line.starts_with("#WV-")) return false;
  // Pairs a tag with the member it fills, so one loop serves all numeric tags. Matching is by
  // prefix and the first hit wins; an entry that is a prefix of another would have to stand after
  // it.
  struct UintTag {
    std::string_view tag;
    uint64_t WV::*field;
  };
  // Tried in this order; the text forms sit between them.
  static constexpr UintTag kAudio[] = {
      {"#WV-AUDIO-CHANNELS", &WV::AudioChannels},
      {"#WV-AUDIO-FORMAT", &WV::AudioFormat},
      {"#WV-AUDIO-PROFILE-IDC", &WV::AudioProfileIDC},
      {"#WV-AUDIO-SAMPLE-SIZE", &WV::AudioSampleSize},
      {"#WV-AUDIO-SAMPLING-FREQUENCY", &WV::AudioSamplingFrequency},
  };
  static constexpr UintTag kVideo[] = {
      {"#WV-VIDEO-FORMAT", &WV::VideoFormat},
      {"#WV-VIDEO-FRAME-RATE", &WV::VideoFrameRate},
      {"#WV-VIDEO-LEVEL-IDC", &WV::VideoLevelIDC},
      {"#WV-VIDEO-PROFILE-IDC", &WV::VideoProfileIDC},
  };
  // Even a failed scan marks the playlist as a media playlist, but sawWidevine needs a value that
  // was really read. Returning true tells decodeTag to take its result from err.
  auto done = [&](Error e) {
    st.kind = PlaylistKind::Media;
    if (!e) st.sawWidevine = true;
    err = std::move(e);
    return true;
  };
  // "The text after the tag and one more character". A bare tag has no
  // value to take and changes nothing.
  auto rawValue = [&](std::string_view tag, std::string& field) {
    st.kind = PlaylistKind::Media;
    if (line.size() > tag.size()) {
      // The skipped character is not compared with a space. In "#WV-CYPHER-VERSION 1.0" the tag
      // has 18 characters, so the value starts at index 19 and is "1.0".
      field.assign(line.substr(tag.size() + 1));
      st.sawWidevine = true;
    }
    err = Error();
    return true;
  };
  for (const auto& t : kAudio)
    if (line.starts_with(t.tag)) return done(scanWVUint(line, t.tag, wv.*t.field));
  if (line.starts_with("#WV-CYPHER-VERSION")) return rawValue("#WV-CYPHER-VERSION", wv.CypherVersion);
  if (line.starts_with("#WV-ECM")) return done(scanWVWord(line, "#WV-ECM", wv.ECM));
  for (const auto& t : kVideo)
    if (line.starts_with(t.tag)) return done(scanWVUint(line, t.tag, wv.*t.field));
  if (line.starts_with("#WV-VIDEO-RESOLUTION")) return rawValue("#WV-VIDEO-RESOLUTION", wv.VideoResolution);
  if (line.starts_with("#WV-VIDEO-SAR")) return done(scanWVWord(line, "#WV-VIDEO-SAR", wv.VideoSAR));
  // An unknown #WV- name leaves st and err untouched, and decodeTag then accepts the line without
  // an error.
  return false;
}

// The comma that ends the duration and attributes of an EXTINF line: the
// first one outside double quotes, so that a quoted IPTV attribute may hold
// commas ("tvg-name=\"The Good, the Bad\""). With an unpaired quote the
// first comma of the line is taken.
size_t titleComma(std::string_view line) {
  // Most lines have no quote before their first comma.
  const size_t first = line.find(',');
  const size_t quote = line.substr(0, first).find('"');
  if (quote == std::string_view::npos) return first;
  bool quoted = false;
  for (size_t i = quote; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ',' && !quoted) return i;
  }
  return quoted ? line.find(',') : std::string_view::npos;
}

// The general form of an EXTINF line (kept out of line: the short form
// below is what nearly every line takes).
[[gnu::noinline]] Error decodeExtinfGeneral(LineDecodeState& st, std::string_view line, bool strict) {
  size_t comma = titleComma(line);
  bool hasComma = comma != std::string_view::npos;
  if (!hasComma) {
    if (strict) return Error("could not parse: " + text::Quote(line));
    comma = line.size();
  }
  std::string_view dur = line.substr(8, comma - 8);
  if (!dur.empty()) {
    dur = trimSpace(dur);
    dur = dur.substr(0, dur.find(' '));
    double d = 0;
    Error err = parseFloat(dur, d);
    st.duration = d;
    if (err && strict) return fmtError("Duration parsing error: ", err);
  }
  if (hasComma) {
    st.title.assign(line.substr(comma + 1));
    st.titleCarried = false;
  } else {
    st.titleCarried = true;
  }
  // The attributes stand before the title; a title such as "LTC=..." is
  // text, not an attribute.
  std::tie(st.tvg, st.params) = infParse(line.substr(0, comma));
  return Error();
}

Error decodeExtinf(LineDecodeState& st, std::string_view line, bool strict) {
  st.pendingInf = true;
  st.kind = PlaylistKind::Media;
  // Most lines are "#EXTINF:<short decimal>,<title>": the comma right after
  // the number is the title comma, and there is nothing to trim and no
  // attribute before it. The general form reads such a line the same way.
  const std::string_view afterTag = line.substr(8);
  double shortDuration = 0;
  if (size_t n = readShortDecimal(afterTag, shortDuration); n != 0 && n < afterTag.size() && afterTag[n] == ',') {
    st.duration = shortDuration;
    st.title.assign(afterTag.substr(n + 1));
    st.titleCarried = false;
    st.tvg.clear();
    st.params.clear();
    return Error();
  }
  return decodeExtinfGeneral(st, line, strict);
}

// The offset of a byte range written without one: the range continues the
// previous segment's range of the same resource; anything else starts at 0.
int64_t continuedOffset(const MediaPlaylist& p) {
  if (p.Count() < 2 || p.Capacity() == 0) return 0;
  const uint32_t cap = p.Capacity();
  const auto& last = p.Segments[(p.Tail() + cap - 1) % cap];
  const auto& prev = p.Segments[(p.Tail() + cap - 2) % cap];
  if (!last || !prev || prev->Limit <= 0 || prev->Offset < 0 || prev->URI != last->URI) return 0;
  int64_t end = 0;
  if (__builtin_add_overflow(prev->Offset, prev->Limit, &end)) return 0;
  return end;
}

// The segment of the pending EXTINF, with line as its URI, added to p.
Error appendPendingSegment(MediaPlaylist& p, LineDecodeState& st, std::string_view line) {
  std::shared_ptr<MediaSegment> seg = newDecodedSegment();
  seg->URI.assign(line);
  seg->Duration = st.duration;
  if (st.titleCarried) {
    // A carried title is copied into every segment that reuses it; past
    // a budget tied to the input size the copies stop.
    st.carriedTitleBytes += st.title.size();
    if (st.carriedTitleBytes <= st.carriedTitleBudget) seg->Title = st.title;
  } else {
    seg->Title = st.title;
  }
  // A new record's attributes are empty already.
  if (!st.tvg.empty()) {
    seg->TVG = std::move(st.tvg);
    st.tvg.clear();
  }
  if (!st.params.empty()) {
    seg->Params = std::move(st.params);
    st.params.clear();
  }
  if (MediaAccess::full(p)) MediaAccess::grow(p);
  return p.AppendSegment(std::move(seg));
}

// Every pending segment tag handed to the last segment. Not strict, the
// first failure is returned once all are handed over.
[[gnu::noinline]] Error applyTags(MediaPlaylist& p, LineDecodeState& st, bool strict) {
  Error lineErr;
  auto note = [&](Error err) -> bool {
    if (!err) return false;
    if (strict) return true;
    if (!lineErr) lineErr = std::move(err);
    return false;
  };
  if (st.pendingRange) {
    if (st.rangeOffsetOmitted) st.rangeOffset = continuedOffset(p);
    Error err = p.SetRange(st.rangeLimit, st.rangeOffset);
    st.pendingRange = false;
    if (note(err)) return err;
  }
  if (st.pendingScte) {
    st.pendingScte = false;
    Error err = p.SetSCTE35(st.scte);
    if (note(err)) return err;
  }
  if (st.pendingDiscontinuity) {
    st.pendingDiscontinuity = false;
    Error err = p.SetDiscontinuity();
    if (note(err)) return err;
  }
  MediaSegment* last = p.Last();
  if (st.pendingProgramDateTime && last) {
    st.pendingProgramDateTime = false;
    last->ProgramDateTime = st.programDateTime;
  }
  // With no segment at all, keys, maps and segment tags stay pending for the
  // first segment, as a pending program date-time does.
  if (st.pendingKey && last) {
    last->Key = std::make_shared<Key>(*st.key);
    last->OtherKeys.clear();
    for (const auto& k : st.otherKeys) last->OtherKeys.push_back(std::make_shared<Key>(*k));
    // Only a key that applies from the first segment on is the playlist's
    // default key: segments before the first key line stay clear.
    if (!p.Key && p.Count() == 1) p.Key = st.key;
    st.pendingKey = false;
  }
  if (st.pendingMap && last) {
    last->Map = std::make_shared<Map>(*st.map);
    if (!p.Map) p.Map = st.map;
    st.pendingMap = false;
  }
  if (st.pendingCustom && last) {
    last->Custom = std::move(st.customTags);
    st.customTags = CustomMap();
    st.pendingCustom = false;
  }
  if (!st.dateRanges.empty()) {
    if (last) (void)p.SetDateRange(std::move(st.dateRanges));  // ranges without ID are dropped
    st.dateRanges.clear();
  }
  return lineErr;
}

Error applyPendingTags(MediaPlaylist& p, LineDecodeState& st, bool strict) {
  // Most segments have no tag of their own.
  if (!st.pendingRange && !st.pendingScte && !st.pendingDiscontinuity && !st.pendingProgramDateTime &&
      !st.pendingKey && !st.pendingMap && !st.pendingCustom && st.dateRanges.empty())
    return Error();
  return applyTags(p, st, strict);
}

// A URI line, or the empty line after the last line: closes the segment of
// a pending EXTINF and hands it every pending segment tag.
Error decodeURILine(MediaPlaylist& p, LineDecodeState& st, std::string_view line, bool strict) {
  if (st.pendingInf) {
    if (Error err = appendPendingSegment(p, st, line)) return err;
    st.pendingInf = false;
  }
  return applyPendingTags(p, st, strict);
}

// An absent KEYFORMAT is "identity".
bool sameFormat(const Key& a, const Key& b) {
  auto format = [](const Key& k) { return k.Keyformat.empty() ? std::string_view("identity") : k.Keyformat; };
  return format(a) == format(b);
}

// The tag decoders below each take the lines of one family: they return
// true when line was theirs, with err set when it failed.

void decodeHeaderParams(MediaPlaylist& p, LineDecodeState& st, std::string_view line) {
  st.sawHeader = true;
  decodeParamsLine(line, st.attrs);
  p.Params.clear();
  for (const auto& [k, v] : st.attrs) p.Params.Add(k, v);
}

Error decodeStart(MediaPlaylist& p, LineDecodeState& st, std::string_view params) {
  decodeParamsLine(params, st.attrs);
  for (const auto& [k, v] : st.attrs) {
    if (k == "TIME-OFFSET") {
      double d = 0;
      if (Error err = parseFloat(v, d)) {
        return Error("Invalid TIME-OFFSET: " + std::string(v) + ": " + err.Text());
      }
      p.StartTime = d;
    } else if (k == "PRECISE") {
      p.StartTimePrecise = v == "YES";
    }
  }
  return Error();
}

// Tags of the playlist as a whole.
bool decodePlaylistTag(MediaPlaylist& p, LineDecodeState& st, std::string_view line, Error& err) {
  auto uintAfter = [&](size_t at, int bits, uint64_t& out) {
    std::string_view rest = line.substr(at);
    uint64_t v = 0;
    err = scanUint(rest, bits, v);
    if (!err) out = v;
  };
  if (line == "#EXT-X-ENDLIST") {
    p.Closed = true;
  } else if (line.starts_with("#EXT-X-VERSION:")) {
    uint64_t v = 0;
    uintAfter(15, 8, v);
    if (!err) MediaAccess::ver(p) = static_cast<uint8_t>(v);
  } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
    std::string_view rest = line.substr(22);
    double d = 0;
    err = scanFloat(rest, d);
    if (!err) p.TargetDuration = d;
  } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
    uintAfter(22, 64, p.SeqNo);
  } else if (line.starts_with("#EXT-X-PLAYLIST-TYPE:")) {
    std::string_view rest = line.substr(21), word;
    err = scanWord(rest, word);
    if (!err && word == "VOD") p.MediaType = MediaType::VOD;
    else if (!err && word == "EVENT") p.MediaType = MediaType::Event;
  } else if (line.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:")) {
    uintAfter(30, 64, p.DiscontinuitySeq);
  } else if (line.starts_with("#EXT-X-START:")) {
    err = decodeStart(p, st, line.substr(13));
  } else if (line.starts_with("#EXT-X-I-FRAMES-ONLY")) {
    p.Iframe = true;
  } else {
    return false;
  }
  st.kind = PlaylistKind::Media;
  return true;
}

void decodeKey(LineDecodeState& st, std::string_view params) {
  auto key = std::make_shared<Key>();
  decodeParamsLine(params, st.attrs);
  for (const auto& [k, v] : st.attrs) {
    if (k == "METHOD") key->Method.assign(v);
    else if (k == "URI") key->URI.assign(v);
    else if (k == "IV") key->IV.assign(v);
    else if (k == "KEYFORMAT") key->Keyformat.assign(v);
    else if (k == "KEYFORMATVERSIONS") key->Keyformatversions.assign(v);
  }
  // Key lines of other key formats before the same segment (FairPlay,
  // Widevine, PlayReady beside each other) apply together; a later line
  // of a format already pending takes that one's place.
  if (!st.pendingKey || !st.key || sameFormat(*st.key, *key)) {
    if (!st.pendingKey) st.otherKeys.clear();
    st.key = std::move(key);
  } else {
    auto same = std::find_if(st.otherKeys.begin(), st.otherKeys.end(),
                             [&](const auto& k) { return sameFormat(*k, *key); });
    if (same != st.otherKeys.end()) *same = std::move(key);
    else st.otherKeys.push_back(std::move(key));
  }
  st.pendingKey = true;
}

// "<length>@<offset>" of a map; values read before a failure stay.
Error decodeMapRange(Map& map, std::string_view rest) {
  int64_t n = 0;
  if (Error err = scanInt(rest, n)) return err;
  map.Limit = n;
  if (rest.empty()) return Error("value missing");
  if (rest[0] != '@') return Error("does not match the tag's pattern");
  rest.remove_prefix(1);
  if (Error err = scanInt(rest, n)) return err;
  map.Offset = n;
  return Error();
}

Error decodeMap(LineDecodeState& st, std::string_view params, bool strict) {
  auto map = std::make_shared<Map>();
  decodeParamsLine(params, st.attrs);
  Error rangeErr;
  for (const auto& [k, v] : st.attrs) {
    if (k == "URI") map->URI.assign(v);
    else if (k == "BYTERANGE") rangeErr = decodeMapRange(*map, v);
  }
  st.map = std::move(map);
  if (rangeErr && strict) {
    return fmtError("Byterange sub-range length value parsing error: ", rangeErr);
  }
  st.pendingMap = true;
  return Error();
}

Error decodeByteRange(LineDecodeState& st, std::string_view rest, bool strict) {
  st.pendingRange = true;
  st.rangeOffset = 0;
  st.rangeOffsetOmitted = false;
  size_t at = rest.find('@');
  int64_t n = 0;
  Error err = parseInt(rest.substr(0, at), 64, n);
  st.rangeLimit = n;
  if (err && strict) return fmtError("Byterange sub-range length value parsing error: ", err);
  if (at != std::string_view::npos) {
    Error offErr = parseInt(rest.substr(at + 1), 64, n);
    st.rangeOffset = n;
    if (offErr && strict) return fmtError("Byterange sub-range offset value parsing error: ", offErr);
  } else {
    st.rangeOffsetOmitted = true;
  }
  return Error();
}

// Tags that go with the next segment.
bool decodeSegmentTag(LineDecodeState& st, std::string_view line, bool strict, Error& err) {
  if (line.starts_with("#EXT-X-KEY:")) {
    decodeKey(st, line.substr(11));
  } else if (line.starts_with("#EXT-X-MAP:")) {
    err = decodeMap(st, line.substr(11), strict);
  } else if (!st.pendingProgramDateTime && line.starts_with("#EXT-X-PROGRAM-DATE-TIME:")) {
    st.pendingProgramDateTime = true;
    auto [t, terr] = TimeParse(line.substr(25));
    st.programDateTime = t;
    if (terr && strict) err = terr;
  } else if (line.starts_with("#EXT-X-DATERANGE:")) {
    // Says nothing of the playlist's kind.
    auto dr = std::make_shared<DateRange>();
    decodeParamsLine(line.substr(17), st.attrs);
    err = decodeDateRange(*dr, st.attrs, strict);
    if (!err) st.dateRanges.push_back(std::move(dr));
    return true;
  } else if (!st.pendingRange && line.starts_with("#EXT-X-BYTERANGE:")) {
    err = decodeByteRange(st, line.substr(17), strict);
  } else if (!st.pendingDiscontinuity && line.starts_with("#EXT-X-DISCONTINUITY")) {
    st.pendingDiscontinuity = true;
  } else {
    return false;
  }
  st.kind = PlaylistKind::Media;
  return true;
}

std::shared_ptr<SCTE> pendingCue(LineDecodeState& st, SCTE35Syntax syntax, SCTE35CueType type) {
  st.pendingScte = true;
  auto s = std::make_shared<SCTE>();
  s->Syntax = syntax;
  s->CueType = type;
  st.scte = s;
  return s;
}

// Ad cues, in the attribute form and in the cue tag form. Only the
// attribute form says the playlist is a media playlist.
bool decodeCueTag(LineDecodeState& st, std::string_view line) {
  constexpr auto kTags = SCTE35Syntax::CueTags;
  if (st.pendingScte) {
    // Only the duration of a cue tag already pending.
    if (!st.scte || st.scte->Syntax != kTags || !line.starts_with("#EXT-X-CUE-OUT:")) return false;
    st.scte->Time = floatOrZero(line.substr(15));
    st.scte->CueType = SCTE35CueType::Start;
    return true;
  }
  if (line.starts_with("#EXT-SCTE35:")) {
    st.kind = PlaylistKind::Media;
    auto s = pendingCue(st, SCTE35Syntax::Attributes, SCTE35CueType{});
    decodeParamsLine(line.substr(12), st.attrs);
    for (const auto& [k, v] : st.attrs) {
      if (k == "CUE") s->Cue.assign(v);
      else if (k == "ID") s->ID.assign(v);
      else if (k == "TIME") s->Time = floatOrZero(v);
    }
  } else if (line.starts_with("#EXT-OATCLS-SCTE35:")) {
    pendingCue(st, kTags, SCTE35CueType{})->Cue.assign(line.substr(19));
  } else if (line.starts_with("#EXT-X-CUE-OUT-CONT:")) {
    auto s = pendingCue(st, kTags, SCTE35CueType::Mid);
    decodeParamsLine(line.substr(20), st.attrs);
    for (const auto& [k, v] : st.attrs) {
      if (k == "SCTE35") s->Cue.assign(v);
      else if (k == "Duration") s->Time = floatOrZero(v);
      else if (k == "ElapsedTime") s->Elapsed = floatOrZero(v);
    }
  } else if (line.starts_with("#EXT-X-CUE-OUT")) {
    auto s = pendingCue(st, kTags, SCTE35CueType::Start);
    constexpr size_t kLen = sizeof("#EXT-X-CUE-OUT") - 1;
    if (line.size() > kLen) s->Time = floatOrZero(line.substr(kLen + 1));
  } else if (line == "#EXT-X-CUE-IN") {
    pendingCue(st, kTags, SCTE35CueType::End);
  } else {
    return false;
  }
  return true;
}

// Tag lines other than EXTINF (kept out of line, as are custom tags: a
// segment's two usual lines are decoded without them).
[[gnu::noinline]] Error decodeTag(MediaPlaylist& p, WV& wv, LineDecodeState& st, std::string_view line, bool strict) {
  if (line == "#EXTM3U") {
    st.sawHeader = true;
    return Error();
  }
  if (line.starts_with("#EXTM3U ")) {
    decodeHeaderParams(p, st, line);
    return Error();
  }
  Error err;
  if (line.starts_with("#WV-")) {
    if (decodeWidevine(line, wv, st, err)) return err;
    return Error();
  }
  if (!line.starts_with("#EXT")) return Error();
  if (decodePlaylistTag(p, st, line, err) || decodeSegmentTag(st, line, strict, err)) return err;
  decodeCueTag(st, line);
  return Error();
}


// The custom tag decoders on one line.
[[gnu::noinline]] Error decodeCustomTags(MediaPlaylist& p, LineDecodeState& st, std::string_view line, bool strict) {
  for (const auto& dec : p.GetCustomDecoders()) {
    if (!dec) continue;
    std::string name = dec->TagName();
    if (!line.starts_with(name)) continue;
    auto [tag, err] = dec->Decode(line);
    if (err && strict) return err;
    // A decoder that failed without a tag leaves nothing behind.
    if (!tag) continue;
    if (dec->SegmentTag()) {
      st.pendingCustom = true;
      st.customTags[std::move(name)] = std::move(tag);
    } else {
      (*p.Custom)[std::move(name)] = std::move(tag);
    }
  }
  return Error();
}

}  // namespace

Error decodeMediaLine(MediaPlaylist& p, WV& wv, LineDecodeState& st, std::string_view line, bool strict) {
  if (p.Custom) {
    if (Error err = decodeCustomTags(p, st, line, strict)) return err;
  }
  if (line.empty() || line[0] != '#') return decodeURILine(p, st, line, strict);
  if (!st.pendingInf && line.starts_with("#EXTINF:")) return decodeExtinf(st, line, strict);
  return decodeTag(p, wv, st, line, strict);
}

}  // namespace hls::m3u8
