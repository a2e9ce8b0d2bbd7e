// Decoding entry points: DecodeWith (kind detected from the text) and the
// Decode/DecodeFrom members of both playlist kinds.
#include "m3u8/decode.h"

#include <algorithm>

#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

// Built once on first use and handed out by reference, so callers copy it into their results.
const Error& errNoHeader() {
  static const Error e("#EXTM3U absent");
  return e;
}

const Error& errNoKind() {
  static const Error e("Can't detect playlist type");
  return e;
}

// Substitution may add this much to a text, or as much as the text holds.
size_t substitutionBudget(std::string_view text) { return std::max<size_t>(text.size(), 64 * 1024); }

// Offers each line to both line decoders over one shared state, since the kind is unknown until
// the tags tell. Whichever decoder sets st.kind last decides: an EXT-X-VERSION line leaves it at
// Media, and a later EXT-X-STREAM-INF turns it to Master.
DecodeResult decodeWith(std::string_view input, bool strict, const CustomDecoders* customDecoders,
                        const VariableSource* source = nullptr) {
  m3u8::WV wv;
  auto master = NewMasterPlaylist();
  std::shared_ptr<MediaPlaylist> media = NewMediaPlaylist(8, 1024).first;  // 8 <= 1024 cannot fail
  LineDecodeState st;
  // Caps the title bytes copied into segments whose EXTINF has no comma and so reuses the previous
  // title.
  st.carriedTitleBudget = input.size();
  if (customDecoders) {
    master->WithCustomDecoders(*customDecoders);
    media->WithCustomDecoders(*customDecoders);
  }

  DecodeResult r;
  bool masterFailed = false;
  VariableTable vars(source, substitutionBudget(input));
  Error err = forEachLine(input, strict, [&](std::string_view line) -> Error {
    line = vars.Line(line);
    if (masterLineMatters(*master, st, line)) {
      // Outside strict mode a master error is dropped and the media decoder still gets the line.
      if (Error e = decodeMasterLine(*master, st, line, strict); e && strict) {
        masterFailed = true;
        return e;
      }
    }
    return decodeMediaLine(*media, wv, st, line, strict);
  });
  // The caller gets the half-filled playlist of the decoder that failed, with the kind as known so
  // far; finishMaster has not run and r.variables stays empty.
  if (err) {
    if (masterFailed) r.playlist = master;
    else r.playlist = media;
    r.kind = st.kind;
    r.err = err;
    return r;
  }
  // Does nothing without variants, so it can run before the kind is settled.
  finishMaster(*master, st);
  r.variables = std::move(vars.Defined());
  if (st.kind == PlaylistKind::Unknown && st.sawMasterOnlyTag) st.kind = PlaylistKind::Master;

  // Without a good Widevine line the pointer stays null.
  if (st.kind == PlaylistKind::Media && st.sawWidevine) media->WV = std::make_shared<WV>(std::move(wv));
  // Checked after the last line, so the header may stand anywhere. Here the playlist stays null
  // and the kind Unknown, though the variables are already set.
  if (strict && !st.sawHeader) {
    r.err = errNoHeader();
    return r;
  }
  if (st.kind == PlaylistKind::Master) {
    r.playlist = master;
    r.kind = PlaylistKind::Master;
    return r;
  }
  if (st.kind == PlaylistKind::Media) {
    // Only a live playlist is cut to a window; an ended one, an EVENT or VOD
    // one (a VOD playlist never changes, with or without its end tag), or
    // one without a target duration is written whole.
    if (media->Closed || media->MediaType == MediaType::Event || media->MediaType == MediaType::VOD ||
        media->TargetDuration == 0) {
      MediaAccess::winsize(*media) = 0;
    }
    r.playlist = media;
    r.kind = PlaylistKind::Media;
    return r;
  }
  // Reached in non-strict mode too: a text holding just "#EXTM3U" ends here with a null playlist.
  r.kind = st.kind;
  r.err = errNoKind();
  return r;
}

DecodeResult decodeWithReader(io::Reader& input, bool strict, const CustomDecoders* customDecoders) {
  std::string data;
  if (Error err = io::ReadAll(input, data)) {
    DecodeResult r;
    r.err = err;
    return r;
  }
  return decodeWith(data, strict, customDecoders);
}

}  // namespace

std::shared_ptr<MasterPlaylist> DecodeResult::Master() const {
  return std::dynamic_pointer_cast<MasterPlaylist>(playlist);
}

std::shared_ptr<MediaPlaylist> DecodeResult::Media() const {
  return std::dynamic_pointer_cast<MediaPlaylist>(playlist);
}

DecodeResult DecodeWith(std::string_view input, bool strict) { return decodeWith(input, strict, nullptr); }

DecodeResult DecodeWith(std::string_view input, bool strict, const CustomDecoders& customDecoders) {
  return decodeWith(input, strict, &customDecoders);
}

// The source is used only during the call and need not outlive it.
DecodeResult DecodeWith(std::string_view input, bool strict, const VariableSource& variables) {
  return decodeWith(input, strict, nullptr, &variables);
}

DecodeResult DecodeWith(io::Reader& input, bool strict) { return decodeWithReader(input, strict, nullptr); }

DecodeResult DecodeWith(io::Reader& input, bool strict, const CustomDecoders& customDecoders) {
  return decodeWithReader(input, strict, &customDecoders);
}

// Adds to what the playlist already holds: new variants go after the existing ones.
Error MasterPlaylist::Decode(std::string_view data, bool strict) {
  LineDecodeState st;
  VariableTable vars(nullptr, substitutionBudget(data));
  Error err = forEachLine(data, strict, [&](std::string_view line) {
    return decodeMasterLine(*this, st, vars.Line(line), strict);
  });
  // Comes before the error check because lines ahead of a bad one have already changed the
  // playlist.
  buf_.Reset();
  if (err) return err;
  finishMaster(*this, st);
  if (strict && !st.sawHeader) return errNoHeader();
  return Error();
}

Error MasterPlaylist::DecodeFrom(io::Reader& input, bool strict) {
  std::string data;
  if (Error err = io::ReadAll(input, data)) return err;
  return Decode(data, strict);
}

// Unlike DecodeWith, leaves the window size alone, even for an ended playlist.
Error MediaPlaylist::Decode(std::string_view data, bool strict) {
  LineDecodeState st;
  st.carriedTitleBudget = data.size();
  // Qualified because the member WV hides the type of the same name here.
  m3u8::WV wv;
  VariableTable vars(nullptr, substitutionBudget(data));
  Error err = forEachLine(data, strict, [&](std::string_view line) {
    return decodeMediaLine(*this, wv, st, vars.Line(line), strict);
  });
  buf_.Reset();
  if (err) return err;
  if (st.sawWidevine) WV = std::make_shared<m3u8::WV>(std::move(wv));
  if (strict && !st.sawHeader) return errNoHeader();
  return Error();
}

Error MediaPlaylist::DecodeFrom(io::Reader& input, bool strict) {
  std::string data;
  // A failed read returns before any line is decoded, leaving the playlist as it was.
  if (Error err = io::ReadAll(input, data)) return err;
  return Decode(data, strict);
}

}  // namespace hls::m3u8
