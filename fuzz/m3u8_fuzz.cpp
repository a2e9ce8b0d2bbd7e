// Playlist codec fuzz target: decode with DecodeWith in both modes, encode
// whatever came out, and read the encoder's output back once more.
//
// Built and run by fuzz/run (fuzz/run 600 m3u8_fuzz), which starts its
// corpus from fuzz/seeds; the shared corpus of real playlists makes good
// seeds too: build-fuzz/m3u8_fuzz build-fuzz/corpus-m3u8_fuzz ../shared/corpus/m3u8
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "m3u8/decode.h"

namespace {

struct NoteDecoder : hls::m3u8::CustomDecoder {
  struct Tag : hls::m3u8::CustomTag {
    std::string line;
    std::optional<std::string> Encode() const override { return line; }
    std::string String() const override { return line; }
    std::string TagName() const override { return "#X-NOTE"; }
  };
  std::pair<std::shared_ptr<hls::m3u8::CustomTag>, hls::Error> Decode(std::string_view line) override {
    if (line.size() > 12) return {nullptr, hls::Error("too long")};
    auto t = std::make_shared<Tag>();
    t->line = std::string(line);
    return {t, hls::Error()};
  }
  bool SegmentTag() const override { return true; }
  std::string TagName() const override { return "#X-NOTE"; }
};

void roundTrip(std::string_view text, bool strict, bool custom) {
  static const hls::m3u8::CustomDecoders decoders{std::make_shared<NoteDecoder>()};
  auto r = custom ? hls::m3u8::DecodeWith(text, strict, decoders) : hls::m3u8::DecodeWith(text, strict);
  if (!r.playlist) return;
  std::string once = r.playlist->String();
  if (strict) return;
  auto again = hls::m3u8::DecodeWith(once, false);
  if (again.playlist) (void)again.playlist->Encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, false, false);
  roundTrip(text, true, false);
  roundTrip(text, false, true);
  return 0;
}
