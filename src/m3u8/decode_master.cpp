// The master playlist line decoder: variants, renditions and the header.
#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error decodeAlternative(Alternative& alt, const AttrList& attrs, bool strict) {
  for (const auto& [k, v] : attrs) {
    if (k == "TYPE") alt.Type.assign(v);
    else if (k == "GROUP-ID") alt.GroupId.assign(v);
    else if (k == "LANGUAGE") alt.Language.assign(v);
    else if (k == "NAME") alt.Name.assign(v);
    else if (k == "DEFAULT") {
      if (equalFoldASCII(v, "YES")) alt.Default = true;
      else if (equalFoldASCII(v, "NO")) alt.Default = false;
      else if (strict) return Error("value must be YES or NO");
    } else if (k == "AUTOSELECT") alt.Autoselect.assign(v);
    else if (k == "FORCED") alt.Forced.assign(v);
    else if (k == "CHARACTERISTICS") alt.Characteristics.assign(v);
    else if (k == "URI") alt.URI.assign(v);
    else if (k == "SUBTITLES") alt.Subtitles.assign(v);
    else if (k == "INSTREAM-ID") alt.InstreamId.assign(v);
    else if (k == "CHANNELS") alt.Channels.assign(v);
  }
  return Error();
}

// Integer attributes are read as signed 32-bit numbers and kept as their
// unsigned bit pattern (so -1 becomes 4294967295).
Error setInt(uint32_t& field, std::string_view v) {
  int64_t n = 0;
  Error err = parseInt(v, 32, n);
  field = static_cast<uint32_t>(n);
  return err;
}

Error decodeVariant(Variant& vr, const AttrList& attrs, bool iframe, bool strict) {
  Error first;
  auto note = [&](Error err) {
    if (err && !first) first = std::move(err);
  };
  for (const auto& [k, v] : attrs) {
    if (k == "PROGRAM-ID") note(setInt(vr.ProgramId, v));
    else if (k == "BANDWIDTH") note(setInt(vr.Bandwidth, v));
    else if (k == "AVERAGE-BANDWIDTH") note(setInt(vr.AverageBandwidth, v));
    else if (k == "CODECS") vr.Codecs.assign(v);
    else if (k == "RESOLUTION") vr.Resolution.assign(v);
    else if (k == "AUDIO") vr.Audio.assign(v);
    else if (k == "VIDEO") vr.Video.assign(v);
    else if (k == "VIDEO-RANGE") vr.VideoRange.assign(v);
    else if (k == "HDCP-LEVEL") vr.HDCPLevel.assign(v);
    else if (iframe) {
      if (k == "URI") vr.URI.assign(v);
    } else if (k == "SUBTITLES") vr.Subtitles.assign(v);
    else if (k == "CLOSED-CAPTIONS") vr.Captions.assign(v);
    else if (k == "NAME") vr.Name.assign(v);
    else if (k == "FRAME-RATE") note(parseFloat(v, vr.FrameRate));
    if (first && strict) return first;
  }
  return first;
}

}  // namespace

namespace {

// The line through the custom decoders whose tag it starts with.
Error decodeMasterCustom(MasterPlaylist& p, std::string_view line, bool strict) {
  for (const auto& dec : p.GetCustomDecoders()) {
    if (!dec || !line.starts_with(dec->TagName())) continue;
    auto [tag, err] = dec->Decode(line);
    if (err && strict) return err;
    // A decoder that failed without a tag leaves nothing behind.
    if (tag) (*p.Custom)[tag->TagName()] = std::move(tag);
  }
  return Error();
}

// A variant of p from the attributes at params, taking the renditions
// listed before it.
Error decodeVariantLine(MasterPlaylist& p, LineDecodeState& st, std::string_view params, bool iframe, bool strict) {
  st.kind = PlaylistKind::Master;
  auto v = std::make_shared<Variant>();
  v->Iframe = iframe;
  st.variant = v;
  if (!st.alternatives.empty()) v->Alternatives = std::move(st.alternatives);
  st.alternatives.clear();
  p.Variants.push_back(v);
  decodeParamsLine(params, st.attrs);
  return decodeVariant(*v, st.attrs, iframe, strict);
}

}  // namespace

Error decodeMasterLine(MasterPlaylist& p, LineDecodeState& st, std::string_view line, bool strict) {
  // Custom tags first; the line is then decoded as usual too.
  if (p.Custom) {
    if (Error err = decodeMasterCustom(p, line, strict)) return err;
  }

  if (line.empty() || line[0] != '#') {
    if (st.pendingStreamInf) {
      // The URI line of the pending variant; the empty line at the end of the
      // input gives a dangling EXT-X-STREAM-INF an empty URI.
      if (st.variant) st.variant->URI.assign(line);
      st.pendingStreamInf = false;
    }
    return Error();
  }

  if (line == "#EXTM3U") {
    st.sawHeader = true;
    return Error();
  }
  if (line.starts_with("#EXTM3U ")) {
    st.sawHeader = true;
    decodeParamsLine(line, st.attrs);
    p.Params.clear();
    for (const auto& [k, v] : st.attrs) p.Params.Add(k, v);
    return Error();
  }
  if (!line.starts_with("#EXT-X-")) return Error();
  std::string_view tag = line.substr(7);

  if (tag.starts_with("VERSION:")) {
    st.kind = PlaylistKind::Master;
    std::string_view rest = tag.substr(8);
    uint64_t v = 0;
    if (Error err = scanUint(rest, 8, v)) return err;
    MasterAccess::ver(p) = static_cast<uint8_t>(v);
    return Error();
  }
  if (tag.starts_with("SESSION-DATA:") || tag.starts_with("SESSION-KEY:") || tag.starts_with("CONTENT-STEERING:")) {
    // Tags of master playlists only, which the codec does not keep: a text
    // with nothing else is still a master playlist.
    st.sawMasterOnlyTag = true;
    return Error();
  }
  if (tag == "INDEPENDENT-SEGMENTS") {
    MasterAccess::independentSegments(p) = true;
    return Error();
  }
  if (tag.starts_with("MEDIA:")) {
    st.kind = PlaylistKind::Master;
    auto alt = std::make_shared<Alternative>();
    decodeParamsLine(tag.substr(6), st.attrs);
    Error err = decodeAlternative(*alt, st.attrs, strict);
    if (err) return err;  // strict only: the line fails before the rendition is kept
    st.alternatives.push_back(std::move(alt));
    return Error();
  }
  if (tag.starts_with("STREAM-INF:") && !st.pendingStreamInf) {
    st.pendingStreamInf = true;
    return decodeVariantLine(p, st, tag.substr(11), false, strict);
  }
  if (tag.starts_with("I-FRAME-STREAM-INF:")) return decodeVariantLine(p, st, tag.substr(19), true, strict);
  return Error();
}

void finishMaster(MasterPlaylist& p, LineDecodeState& st) {
  // Many published master playlists list their EXT-X-MEDIA renditions after
  // the variants. They would otherwise be lost: they go with the last
  // variant, so they are written before it.
  if (st.alternatives.empty() || p.Variants.empty()) return;
  auto& alts = p.Variants.back()->Alternatives;
  for (auto& a : st.alternatives) alts.push_back(std::move(a));
  st.alternatives.clear();
}

}  // namespace hls::m3u8
