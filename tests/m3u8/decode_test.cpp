// Decoding: kind detection, the line loop, master and media line decoders.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "m3u8/decode.h"
#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

// The checks are EXPECTs because a gtest ASSERT cannot be used in a function that returns a value.
// A failed check is therefore reported and the helper still returns whatever r.Media() gives, so a
// test that dereferences the result at once relies on the decode having produced a media playlist.
std::shared_ptr<MediaPlaylist> media(std::string_view text, bool strict = false) {
  auto r = DecodeWith(text, strict);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.kind, PlaylistKind::Media);
  return r.Media();
}

// Works like media() for the other kind: the error text and the kind are checked here, so the
// tests below can go straight to the variants.
std::shared_ptr<MasterPlaylist> master(std::string_view text, bool strict = false) {
  auto r = DecodeWith(text, strict);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.kind, PlaylistKind::Master);
  return r.Master();
}

// The vector holds shared pointers, so the segments stay valid even when the playlist they came
// from was a temporary or is gone. Index 0 is the oldest segment, whatever slot of the ring it
// sits in.
std::vector<std::shared_ptr<MediaSegment>> segs(const MediaPlaylist& p) { return p.OrderedSegments(); }

// ---- entry points and the line loop ----

TEST(DecodeWith, KindDetection) {
  // One row is one text in one mode. An empty err means no error is expected, and null says
  // whether the playlist pointer must be empty, which in these rows goes together with kind
  // Unknown. The byte order mark rows show the effect of the mode: strict decoding does not find
  // #EXTM3U at the start and stops, lenient decoding goes on and finds the segment.
  struct Case {
    const char* text;
    bool strict;
    PlaylistKind kind;
    const char* err;
    bool null;
  } cases[] = {
      {"", false, PlaylistKind::Unknown, "Can't detect playlist type", true},
      {"", true, PlaylistKind::Unknown, "#EXTM3U absent", true},
      {"#EXTM3U", false, PlaylistKind::Unknown, "Can't detect playlist type", true},
      {"#EXTM3U", true, PlaylistKind::Unknown, "Can't detect playlist type", true},
      {"#EXTM3U\n#EXTINF:1,\na.ts\n", false, PlaylistKind::Media, "", false},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n", false, PlaylistKind::Master, "", false},
      // The version line counts as a media line when it comes last.
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXT-X-VERSION:3\n", false, PlaylistKind::Media, "",
       false},
      {"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n", false, PlaylistKind::Master, "",
       false},
      {"#EXTINF:1,\na.ts\n", true, PlaylistKind::Unknown, "#EXTM3U absent", true},
      {"\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,\na.ts\n", true, PlaylistKind::Unknown, "#EXTM3U absent", true},
      {"\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,\na.ts\n", false, PlaylistKind::Media, "", false},
      // Tags only a master playlist holds make one, even with nothing else.
      {"#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"com.example.title\",VALUE=\"T\"\n", false, PlaylistKind::Master, "",
       false},
      {"#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\n", true, PlaylistKind::Master, "", false},
      {"#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"d\",VALUE=\"T\"\n#EXTINF:1,\na.ts\n", false, PlaylistKind::Media, "",
       false},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since all rows share the same expectations.
    SCOPED_TRACE(c.text);
    auto r = DecodeWith(c.text, c.strict);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.playlist == nullptr, c.null);
  }
}

// Text with both master and media lines goes through both line decoders,
// each taking the lines it knows, and the kind is the last one a line
// said; every line either decoder acts on (URI lines after a variant,
// header, version and media lines) must reach it.
TEST(DecodeWith, MixedPlaylists) {
  struct Case {
    const char* text;
    PlaylistKind kind;
    // The whole text written back, which shows which decoder's playlist was returned. In the first
    // row v.m3u8 follows both a STREAM-INF and an EXTINF; the EXTINF is the last line to name a
    // kind, so the result is a media playlist whose single segment is v.m3u8 with a duration of 4,
    // and the variant does not appear. In the fourth row the last STREAM-INF has no URI line after
    // it, hence the empty line at the end of the output.
    const char* out;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXTINF:4,\nv.m3u8\n", PlaylistKind::Media,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\nv.m3u8\n"},
      {"#EXTM3U tvg-url=\"g\"\n#EXTINF:4,\na.ts\n#EXT-X-STREAM-INF:BANDWIDTH=2\nb.m3u8\n", PlaylistKind::Master,
       "#EXTM3U tvg-url=\"g\"\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=2\nb.m3u8\n"},
      {"#EXTM3U x=\"1\"\n#EXTINF:4,\na.ts\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"n\",URI=\"a.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2,AUDIO=\"g\"\n# a comment\n#EXTINF:5,\nb.m3u8\n#EXT-X-VERSION:6\n",
       PlaylistKind::Media,
       "#EXTM3U x=\"1\"\n#EXT-X-VERSION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:5\n"
       "#EXTINF:4.000,\na.ts\n#EXTINF:5.000,\nb.m3u8\n"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=3,URI=\"i.m3u8\"\n#EXTINF:4,\nc.ts\n"
       "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=4\n",
       PlaylistKind::Master,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
       "#EXT-X-I-FRAME-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=3,URI=\"i.m3u8\"\n"
       "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=4\n\n"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\nd.ts\n"
       "#EXT-X-VERSION:4\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\n",
       PlaylistKind::Media,
       "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4.000,\nd.ts\n"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXTINF:4,\nv.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nw.m3u8\n",
       PlaylistKind::Master,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1\nv.m3u8\n"
       "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=2\nw.m3u8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Passing an empty list of custom decoders takes another overload, which must not change the
    // kind or the text. Both calls are held to the same expected output.
    for (bool custom : {false, true}) {
      auto r = custom ? DecodeWith(c.text, false, CustomDecoders{}) : DecodeWith(c.text, false);
      EXPECT_EQ(r.kind, c.kind);
      // The next line dereferences the playlist, so a missing one has to end the test here.
      ASSERT_TRUE(r.playlist);
      EXPECT_EQ(r.playlist->String(), c.out);
    }
  }
}

TEST(DecodeWith, CRLFDecodesLikeLF) {
  // Holds the lines most easily upset by a stray carriage return: a number, a quoted attribute, a
  // date with a zone, a title and a URI, each at the end of its line.
  std::string lf =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
      "#EXT-X-PROGRAM-DATE-TIME:2020-01-02T03:04:05.5+01:00\n#EXTINF:9.5,Title\ns1.ts\n#EXT-X-ENDLIST\n";
  std::string crlf;
  // Puts a carriage return before each line feed and leaves the other characters alone, so the two
  // texts differ in their line ends and nothing else.
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(media(crlf, true)->String(), media(lf, true)->String());
  // The title runs to the end of its line, so a carriage return that was not trimmed would show up
  // as its last character.
  EXPECT_EQ(segs(*media(crlf))[0]->Title, "Title");
}

TEST(DecodeWith, UnicodeWhiteSpaceIsTrimmed) {
  // No-break space, next line, ideographic space, tabs around lines.
  auto p = media("#EXTM3U\n\t#EXTINF:1,\xC2\xA0\n\xE3\x80\x80 a.ts\xC2\x85\r\n");
  // Guards the indexing below. A tab before #EXTINF that was not trimmed would hide the tag and
  // leave no segment to look at.
  ASSERT_EQ(segs(*p).size(), 1u);
  EXPECT_EQ(segs(*p)[0]->URI, "a.ts");
  // The no-break space stands right after the comma, where it would become the title if trimming
  // knew ASCII white space alone.
  EXPECT_EQ(segs(*p)[0]->Title, "");
}

TEST(DecodeWith, ReaderInputAndReadFailure) {
  io::StringReader in("#EXTM3U\n#EXTINF:2,\na.ts\n");
  auto r = DecodeWith(in, true);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.Media()->Count(), 1u);

  // Fails on the first Read with no bytes delivered. The reader's own error text must come through
  // unchanged, with no playlist and kind Unknown, unlike a strict-mode error in a line, which
  // still hands over the partly filled playlist.
  struct Broken : io::Reader {
    io::ReadResult Read(char*, size_t) override { return {0, Error("connection reset")}; }
  } broken;
  auto f = DecodeWith(broken, false);
  EXPECT_EQ(f.err.Text(), "connection reset");
  EXPECT_EQ(f.playlist, nullptr);
  EXPECT_EQ(f.kind, PlaylistKind::Unknown);
}

TEST(DecodeWith, WindowRule) {
  // Twenty segments of ten seconds with no end tag and no playlist type. The cases below append
  // one tag after the last segment, so the window has to be settled from the state at the end of
  // the text and not when the segments are read.
  std::string live = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
  for (int i = 0; i < 20; ++i) live += "#EXTINF:10,\ns" + std::to_string(i) + ".ts\n";
  auto p = media(live);
  EXPECT_EQ(p->Count(), 20u);
  // A live playlist with a target duration above zero gets a window of 8, though all 20 segments
  // are kept. The end tag or either playlist type turns the window to 0, which has the playlist
  // written whole.
  EXPECT_EQ(p->WinSize(), 8u);
  EXPECT_EQ(media(live + "#EXT-X-ENDLIST\n")->WinSize(), 0u);
  EXPECT_EQ(media(live + "#EXT-X-PLAYLIST-TYPE:EVENT\n")->WinSize(), 0u);
  // A VOD playlist never changes: written whole even without its end tag.
  EXPECT_EQ(media(live + "#EXT-X-PLAYLIST-TYPE:VOD\n")->WinSize(), 0u);
  // The first and the last of 20 segments are looked for because no run of 8 neighbours can hold
  // both. The line feeds in the search text make it match a whole URI line.
  EXPECT_NE(media(live + "#EXT-X-PLAYLIST-TYPE:VOD\n")->String().find("\ns0.ts\n"), std::string::npos);
  EXPECT_NE(media(live + "#EXT-X-PLAYLIST-TYPE:VOD\n")->String().find("\ns19.ts\n"), std::string::npos);
  // Segment durations raise the target duration, so only zero-length ones leave it 0.
  EXPECT_EQ(media("#EXTM3U\n#EXTINF:10,\na.ts\n")->WinSize(), 8u);
  std::string noTarget = "#EXTM3U\n#EXTINF:0,\na.ts\n";
  EXPECT_EQ(media(noTarget)->WinSize(), 0u);
}

TEST(DecodeWith, RingGrowsWhenFull) {
  std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\n";
  // 1025 segments are one more than 1024 slots can hold, and the capacity expected afterwards is
  // twice 1024. Nothing is removed while decoding, so the head must still be at slot 0 after the
  // growth.
  for (int i = 0; i < 1025; ++i) text += "#EXTINF:4,\ns" + std::to_string(i) + ".ts\n";
  text += "#EXT-X-ENDLIST\n";
  auto p = media(text);
  EXPECT_EQ(p->Count(), 1025u);
  EXPECT_EQ(p->Capacity(), 2048u);
  EXPECT_EQ(p->Head(), 0u);
  auto all = segs(*p);
  // Growth must lose or reorder nothing. Sequence numbers count up from the media sequence of the
  // text, so segment 0 has 100 and segment 1024 has 1124. ASSERT stops at the first mismatch,
  // which keeps one shifted segment from being reported a thousand times.
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i]->URI, "s" + std::to_string(i) + ".ts");
    ASSERT_EQ(all[i]->SeqId, 100 + i);
  }
}

TEST(Decode, GrowthKeepsOrderAfterTheHeadMoved) {
  // The arguments are the window and the capacity. With two slots, a and b fill the ring, removing
  // a moves the head to slot 1, and c wraps round into slot 0. The slots then read c, b while the
  // playing order is b, c.
  auto [p, err] = NewMediaPlaylist(0, 2);
  ASSERT_FALSE(p->Append("a", 1, ""));
  ASSERT_FALSE(p->Append("b", 1, ""));
  ASSERT_FALSE(p->Remove());
  ASSERT_FALSE(p->Append("c", 1, ""));  // head 1, tail 1, full
  // Decoding adds to what the playlist already holds, and d finds the ring full. Growth has to
  // copy from the head onwards; a plain copy of the slots would give c before b.
  ASSERT_FALSE(p->Decode("#EXTINF:1,\nd\n#EXTINF:1,\ne\n", false));
  std::vector<std::string> uris;
  p->ForEachSegment([&](const MediaSegment& s) { uris.push_back(s.URI); });
  EXPECT_EQ(uris, (std::vector<std::string>{"b", "c", "d", "e"}));

  // A capacity of 0 is full from the start, and doubling it would still give 0, so growth needs a
  // starting size of its own here.
  auto [empty, err2] = NewMediaPlaylist(0, 0);
  EXPECT_FALSE(empty->Decode("#EXTINF:1,\nx\n", false));
  EXPECT_EQ(empty->Count(), 1u);
}

TEST(Decode, PlaylistMembersKeepTheirWindow) {
  // A window of 3 set by the caller must outlast the decode. The text has an end tag, for which
  // DecodeWith would set the window to 0, and five segments, all of which are kept because the
  // window does not limit what is stored.
  auto [p, err] = NewMediaPlaylist(3, 16);
  std::string text = "#EXTM3U\n#WV-AUDIO-CHANNELS 2\n#EXT-X-ENDLIST\n";
  for (int i = 0; i < 5; ++i) text += "#EXTINF:1,\ns" + std::to_string(i) + "\n";
  io::StringReader in(text);
  ASSERT_FALSE(p->DecodeFrom(in, true));
  EXPECT_EQ(p->WinSize(), 3u);  // no window rule here
  EXPECT_EQ(p->Count(), 5u);
  ASSERT_TRUE(p->WV);
  EXPECT_EQ(p->WV->AudioChannels, 2u);
  // Strict mode asks for the header on each call, even when the playlist was already filled by an
  // earlier one.
  EXPECT_EQ(p->Decode("#EXTINF:1,\nx\n", true).Text(), "#EXTM3U absent");

  struct Broken : io::Reader {
    io::ReadResult Read(char*, size_t) override { return {0, Error("reset")}; }
  } broken;
  auto m = NewMasterPlaylist();
  EXPECT_EQ(m->DecodeFrom(broken, false).Text(), "reset");
  // The read error leaves the playlist without variants, so nothing half decoded is left behind in
  // it.
  EXPECT_TRUE(m->Variants.empty());
}

TEST(DecodeWith, CustomDecoderListCreatesCustomMaps) {
  // What counts is that a decoder list was passed, not that it has entries: the Custom map then
  // exists and is empty. Without the argument the optional stays unset, so code reading Custom has
  // to check for it first.
  auto r = DecodeWith("#EXTM3U\n#EXTINF:1,\na\n", false, CustomDecoders{});
  ASSERT_TRUE(r.Media());
  EXPECT_TRUE(r.Media()->Custom.has_value());
  auto plain = DecodeWith("#EXTM3U\n#EXTINF:1,\na\n", false);
  EXPECT_FALSE(plain.Media()->Custom.has_value());
}

// Keeps the source line as it was and gives it back from Encode, so the expected output can be
// compared with the input character for character.
struct LineTag : CustomTag {
  std::string name, line;
  std::optional<std::string> Encode() const override { return line; }
  std::string String() const override { return line; }
  std::string TagName() const override { return name; }
};

// Stands in for a caller's own tag decoder. Any line containing "bad" fails, which gives the
// strict and lenient cases below something to disagree on. Decode does not check the prefix, so it
// counts on being handed lines that belong to its TagName. The segment flag chooses whether the
// tag lands on the playlist or on a segment.
struct PrefixDecoder : CustomDecoder {
  std::string name;
  bool segment;
  PrefixDecoder(std::string n, bool s) : name(std::move(n)), segment(s) {}
  std::pair<std::shared_ptr<CustomTag>, Error> Decode(std::string_view line) override {
    if (line.find("bad") != std::string_view::npos) return {nullptr, Error("bad custom tag")};
    auto t = std::make_shared<LineTag>();
    t->name = name;
    t->line = std::string(line);
    return {t, Error()};
  }
  bool SegmentTag() const override { return segment; }
  std::string TagName() const override { return name; }
};

TEST(DecodeWith, CustomDecoders) {
  CustomDecoders decs{std::make_shared<PrefixDecoder>("#X-PL:", false),
                      std::make_shared<PrefixDecoder>("#X-SEG:", true)};
  auto r = DecodeWith("#EXTM3U\n#X-PL:1\n#X-SEG:a\n#EXTINF:1,\ns1\n#EXTINF:1,\ns2\n", true, decs);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto p = r.Media();
  // The playlist tag is written in the header part, ahead of the media sequence, and the segment
  // tag directly before the segment it preceded in the input. It belongs to s1 alone and is not
  // carried over to s2.
  EXPECT_EQ(p->String(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#X-PL:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:1\n"
            "#X-SEG:a\n#EXTINF:1.000,\ns1\n#EXTINF:1.000,\ns2\n");
  auto bad = DecodeWith("#EXTM3U\n#X-PL:bad\n#EXTINF:1,\ns1\n", true, decs);
  EXPECT_EQ(bad.err.Text(), "bad custom tag");
  auto lax = DecodeWith("#EXTM3U\n#X-PL:bad\n#EXTINF:1,\ns1\n", false, decs);
  ASSERT_FALSE(lax.err);
  // In lenient mode the failed tag is dropped and the rest is decoded. The map itself is there
  // because decoders were passed, so this checks for an empty map and not for an unset one.
  EXPECT_TRUE(lax.Media()->Custom->empty());
}

// ---- strict-mode errors ----

TEST(DecodeStrict, ErrorTexts) {
  // Each line is broken in one way, and the text below closes with a good segment, so the error
  // can come from that line alone. The same text must pass without an error in lenient mode. The
  // texts quote the offending value as it stood: in the row with " 10" the leading space is part
  // of the message.
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {"#EXTINF:10", "could not parse: \"#EXTINF:10\""},
      {"#EXTINF:abc,", "Duration parsing error: \"abc\" is not a number"},
      {"#EXT-X-START:TIME-OFFSET=x1", "Invalid TIME-OFFSET: x1: \"x1\" is not a number"},
      {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"12\"", "Byterange sub-range length value parsing error: value missing"},
      {"#EXT-X-BYTERANGE:x@0", "Byterange sub-range length value parsing error: \"x\" is not a number"},
      {"#EXT-X-BYTERANGE:10@y", "Byterange sub-range offset value parsing error: \"y\" is not a number"},
      {"#EXT-X-BYTERANGE: 10", "Byterange sub-range length value parsing error: \" 10\" is not a number"},
      {"#EXT-X-DATERANGE:ID=\"a\",FOO=1", "unrecognized EXT-X-DATERANGE attribte: FOO"},
      {"#EXT-X-PROGRAM-DATE-TIME:2020-01-02T03:04:05", "date-time \"2020-01-02T03:04:05\": missing zone"},
      {"#EXT-X-MEDIA-SEQUENCE:-1", "not a whole number"},
      {"#EXT-X-VERSION:300", "300 is too large"},
      {"#EXT-X-TARGETDURATION:", "value missing"},
      {"#EXT-X-MEDIA:TYPE=AUDIO,DEFAULT=maybe", "value must be YES or NO"},
      {"#EXT-X-STREAM-INF:BANDWIDTH=abc", "\"abc\" is not a number"},
      {"#EXT-X-STREAM-INF:BANDWIDTH=99999999999", "\"99999999999\" is out of range"},
      {"#WV-AUDIO-CHANNELS two", "not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = std::string("#EXTM3U\n") + c.line + "\n#EXTINF:1,\na.ts\n";
    auto r = DecodeWith(text, true);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_NE(r.playlist, nullptr);  // the partly filled playlist comes along
    auto lax = DecodeWith(text, false);
    EXPECT_FALSE(lax.err) << lax.err.Text();
  }
}

TEST(DecodeStrict, TagsWithoutSegment) {
  // A discontinuity marks a segment, and here there is none to take it. The error is tested by
  // identity as well as by text, so callers can compare with ErrPlaylistEmpty() instead of
  // matching words.
  auto r = DecodeWith("#EXTM3U\n#EXT-X-DISCONTINUITY\n#EXTM3U\n", true);
  EXPECT_EQ(r.err.Text(), "playlist is empty");
  EXPECT_TRUE(r.err.Is(ErrPlaylistEmpty()));
}

// ---- master playlists ----

TEST(DecodeMaster, AlternativesGoToTheNextVariant) {
  // MEDIA lines are collected until the next STREAM-INF, which takes them all and empties the
  // list. The first variant therefore gets both renditions, and the second gets none, even though
  // it names the same group; code looking for a group has to search the other variants too.
  auto m = master(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",DEFAULT=yes,URI=\"en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"fr\",DEFAULT=NO,AUTOSELECT=YES\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aud\"\nlow.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000,AUDIO=\"aud\"\nhigh.m3u8\n");
  ASSERT_EQ(m->Variants.size(), 2u);
  ASSERT_EQ(m->Variants[0]->Alternatives.size(), 2u);
  EXPECT_TRUE(m->Variants[1]->Alternatives.empty());
  // The input says "yes" in small letters, so the case of YES and NO does not matter here, whereas
  // PLAYLIST-TYPE values are matched with their case.
  EXPECT_TRUE(m->Variants[0]->Alternatives[0]->Default);
  EXPECT_EQ(m->Variants[0]->Alternatives[0]->URI, "en.m3u8");
  EXPECT_EQ(m->Variants[0]->Alternatives[1]->Autoselect, "YES");
}

TEST(DecodeMaster, MediaAfterTheLastVariantIsKept) {
  // No STREAM-INF follows the MEDIA line, so it goes to the last variant instead of being lost
  // with the pending list.
  auto m = master(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aud\"\nlow.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000,AUDIO=\"aud\"\nhigh.m3u8\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"en.m3u8\"\n");
  ASSERT_EQ(m->Variants.size(), 2u);
  EXPECT_TRUE(m->Variants[0]->Alternatives.empty());
  ASSERT_EQ(m->Variants[1]->Alternatives.size(), 1u);
  // Alternatives are written before the STREAM-INF of the variant that holds them. The line thus
  // moves up from the end to a place between the two variants, and reading this text again gives
  // it to the same second variant. DEFAULT=NO is written although the input left it out.
  EXPECT_EQ(m->String(),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1000,AUDIO=\"aud\"\nlow.m3u8\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",DEFAULT=NO,URI=\"en.m3u8\"\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=2000,AUDIO=\"aud\"\nhigh.m3u8\n");
  // The same through MasterPlaylist::Decode.
  auto d = NewMasterPlaylist();
  ASSERT_FALSE(d->Decode("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\"\n", true));
  EXPECT_EQ(d->Variants[0]->Alternatives.size(), 1u);
}

TEST(DecodeMaster, PendingStreamInf) {
  // A second STREAM-INF while one waits for its URI is ignored.
  auto m = master("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\na.m3u8\n");
  // One variant with bandwidth 1 shows that the second tag neither added an entry nor overwrote
  // the first.
  ASSERT_EQ(m->Variants.size(), 1u);
  EXPECT_EQ(m->Variants[0]->URI, "a.m3u8");
  EXPECT_EQ(m->Variants[0]->Bandwidth, 1u);
  // A dangling one gets an empty URI.
  auto d = master("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1");
  ASSERT_EQ(d->Variants.size(), 1u);
  EXPECT_EQ(d->Variants[0]->URI, "");
  // An I-frame variant in between takes the URI line.
  auto i = master(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=2,URI=\"if.m3u8\"\na.m3u8\n");
  // The URI line goes to the variant added last. That is the I-frame one, whose own "if.m3u8" is
  // replaced by "a.m3u8", while the STREAM-INF variant keeps an empty URI.
  ASSERT_EQ(i->Variants.size(), 2u);
  EXPECT_EQ(i->Variants[0]->URI, "");
  EXPECT_EQ(i->Variants[1]->URI, "a.m3u8");
  EXPECT_TRUE(i->Variants[1]->Iframe);
}

TEST(DecodeMaster, VariantAttributes) {
  auto m = master(
      "#EXTM3U\n#EXT-X-VERSION:4abc\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=-1,BANDWIDTH=abc,AVERAGE-BANDWIDTH=-3000000000,"
      "CODECS=\"avc1.4d401f,mp4a.40.2\",NAME=\"\",AUDIO=\"  aud  \",RESOLUTION=640x360,FRAME-RATE=29.97,"
      "CLOSED-CAPTIONS=NONE,VIDEO-RANGE=PQ,HDCP-LEVEL=TYPE-0,URI=\"ignored\"\nv.m3u8\n");
  // Lenient mode reads the leading digits of "4abc" and leaves the rest.
  EXPECT_EQ(m->Version(), 4);
  const Variant& v = *m->Variants[0];
  // Negative numbers end up in unsigned 32-bit fields: -1 becomes 4294967295.
  EXPECT_EQ(v.ProgramId, 4294967295u);
  EXPECT_EQ(v.Bandwidth, 0u);
  // -3000000000 does not fit a signed 32-bit number and is held at the lowest one, -2147483648,
  // which reads as 2147483648 when unsigned. Plain wrapping of the input would have given
  // 1294967296.
  EXPECT_EQ(v.AverageBandwidth, 2147483648u);
  EXPECT_EQ(v.Codecs, "avc1.4d401f,mp4a.40.2");
  EXPECT_EQ(v.Name, "");
  EXPECT_EQ(v.Audio, "aud");
  EXPECT_EQ(v.Resolution, "640x360");
  EXPECT_DOUBLE_EQ(v.FrameRate, 29.97);
  EXPECT_EQ(v.Captions, "NONE");
  // The URI comes from the line after the tag; a URI attribute inside STREAM-INF has no effect.
  EXPECT_EQ(v.URI, "v.m3u8");
}

// ---- attribute lists ----

TEST(ParamsLine, Grammar) {
  struct Case {
    const char* text;
    // Names and values in order of first appearance. In "junk A=1,,=2,B_c-9=3" the word junk is
    // skipped because no equals sign follows it directly, and "=2" is skipped because it has no
    // name. A repeated name keeps its place and takes the later value.
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"A=1,B=\"x,y\",C=z", {{"A", "1"}, {"B", "x,y"}, {"C", "z"}}},
      {"A=\"\",B=2", {{"B", "2"}}},                    // empty quotes: no attribute
      {"A=1 B=2", {{"A", "1 B=2"}}},                   // bare values run to the next comma
      {"A=\" x \",B=y\"z\"", {{"A", "x"}, {"B", "y"}}},
      {"junk A=1,,=2,B_c-9=3", {{"A", "1"}, {"B_c-9", "3"}}},
      {"A=1,A=2", {{"A", "2"}}},
      {"a=1,A=2", {{"a", "1"}, {"A", "2"}}},
      {"A=\"unterminated", {}},
      {"A=,B=1", {{"B", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AttrList got;
    decodeParamsLine(c.text, got);
    std::vector<std::pair<std::string, std::string>> g;
    // Copied into strings so that the list has the same type as want and can be compared in one
    // step, order included.
    for (auto& [k, v] : got) g.emplace_back(std::string(k), std::string(v));
    EXPECT_EQ(g, c.want);
  }
}

TEST(ParamsLine, ManyDuplicatesStayLinear) {
  std::string s;
  // 20000 attributes share the 100 names K0 to K99, so each name comes 200 times. K0 is last
  // written at i = 19900, which is the value expected below, while its place stays first.
  for (int i = 0; i < 20000; ++i) s += "K" + std::to_string(i % 100) + "=" + std::to_string(i) + ",";
  AttrList got;
  decodeParamsLine(s, got);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0].first, "K0");
  EXPECT_EQ(got[0].second, "19900");
}

// ---- media playlists ----

TEST(DecodeMedia, Extinf) {
  auto p = media(
      "#EXTM3U\n#EXTINF:10,\nseg.ts\n#EXTINF:,kept\nb.ts\n#EXTINF:7.5\nc.ts\n"
      "#EXTINF:3 tvg-x=1,T\nd.ts\n#EXTINF:4,\n");
  auto s = segs(*p);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0]->Duration, 10);
  EXPECT_EQ(s[0]->Title, "");
  EXPECT_EQ(s[1]->Duration, 10);  // empty duration: the previous one
  EXPECT_EQ(s[1]->Title, "kept");
  EXPECT_EQ(s[2]->Duration, 7.5);  // no comma: title carried over
  EXPECT_EQ(s[2]->Title, "kept");
  EXPECT_EQ(s[3]->Duration, 3);  // cut at the first space
  EXPECT_EQ(s[4]->URI, "");      // trailing EXTINF closes with an empty URI
  // With no earlier segment there is no duration to take over, so an empty one reads as 0.
  EXPECT_EQ(media("#EXTM3U\n#EXTINF:,\na\n")->Last()->Duration, 0);
}

// The title starts after the first comma outside double quotes; with an
// unpaired quote, after the first comma of the line.
TEST(DecodeMedia, ExtinfTitleComma) {
  const struct {
    const char* line;
    const char* title;
  } rows[] = {
      {"#EXTINF:5,plain", "plain"},
      {"#EXTINF:5,\"quoted, title\"", "\"quoted, title\""},
      {"#EXTINF:5 tvg-name=\"a,b\",T", "T"},
      {"#EXTINF:5 x=\"1\" y=\"2,3\",T,U", "T,U"},
      {"#EXTINF:5 tvg-name=\"a,b,T", "b,T"},
      {"#EXTINF:5 tvg-name=\"a\"", ""},
  };
  for (const auto& r : rows) {
    auto p = media(std::string("#EXTM3U\n") + r.line + "\na.ts\n");
    ASSERT_TRUE(p && p->Last()) << r.line;
    EXPECT_EQ(p->Last()->Title, r.title) << r.line;
  }
}

// Durations are the doubles the standard conversion gives, bit for bit,
// whether the text is a short decimal (converted by the decoder itself) or
// not: many digits, exponents, signs, leading zeros, a trailing dot.
TEST(DecodeMedia, DurationsConvertLikeFromChars) {
  std::vector<std::string> texts = {"6.006000", "0.1",        "9.99",           "10",
                                    "-0",       "-0.0",       "0.000000000000001", "123456789012345",
                                    "1234567890123456", "0.30000000000000004", "1e1",   "2.5E-1",
                                    "007.50",   "+3.25",      "5.",             "1.7976931348623157",
                                    "4503599627370497", "9007199254740993"};
  uint64_t x = 88172645463325252ull;  // xorshift: a fixed spread of digit strings
  // Each round makes one number with 1 to 11 digits before the point and 0 to 11 after it,
  // negative when x is a multiple of 7. Totals of up to 22 digits fall on both sides of what
  // counts as a short decimal. The seed is fixed, so a failure comes back on each run.
  for (int n = 0; n < 2000; ++n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string t = x % 7 == 0 ? "-" : "";
    int whole = 1 + int(x % 11), frac = int((x >> 8) % 12);
    for (int i = 0; i < whole; ++i) t.push_back(char('0' + (x >> (i * 3 + 16)) % 10));
    if (frac) t.push_back('.');
    for (int i = 0; i < frac; ++i) t.push_back(char('0' + ((x >> (i * 2 + 40)) ^ i) % 10));
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    auto p = media("#EXTM3U\n#EXTINF:" + t + ",\na.ts\n");
    // std::from_chars does not accept a leading plus sign while the decoder does, so the sign is
    // cut off for the reference value.
    std::string_view digits = t[0] == '+' ? std::string_view(t).substr(1) : std::string_view(t);
    double want = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    ASSERT_EQ(r.ec, std::errc()) << t;
    if (r.ptr != digits.data() + digits.size()) continue;  // not a number as a whole ("5.")
    double got = p->Last()->Duration;
    // Compares the bytes because == would call -0 and 0 equal, and the sign of "-0" has to
    // survive.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t << ": " << got << " != " << want;
    // The number alone, ending where its bytes end (as attribute values
    // do), and followed by a byte that ends it.
    for (const char* after : {"", ",", "x", "\n"}) {
      const std::string whole = t + after;
      // A std::string keeps a terminator behind its text, which would hide a read one byte too
      // far. This block ends with the last character, so a memory checker can catch such a read.
      std::unique_ptr<char[]> exact(new char[whole.size()]);  // nothing readable past it
      std::memcpy(exact.get(), whole.data(), whole.size());
      const std::string_view v(exact.get(), whole.size());
      double alone = 0;
      if (*after == '\0') {
        ASSERT_FALSE(parseFloat(v, alone)) << t;
        EXPECT_EQ(std::memcmp(&alone, &want, sizeof alone), 0) << t << ": " << alone << " != " << want;
      } else if (size_t n = readShortDecimal(v, alone)) {
        EXPECT_EQ(n, t.size()) << whole;
        EXPECT_EQ(std::memcmp(&alone, &want, sizeof alone), 0) << whole << ": " << alone << " != " << want;
      }
    }
  }
}

// "#EXTINF:<d>,<title>" with d a short decimal is read on a shorter path;
// a space after d sends the same line through the general one, which must
// come to the same segment.
TEST(DecodeMedia, ShortExtinfReadsLikeTheGeneralForm) {
  const char* const durations[] = {"6", "6.006000", "-1", "0", "-0.5", "10.010", "123456789012345",
                                   "1234567890123456", "5.", "1e1", "+3", "0x1", "7.5.5"};
  const char* const titles[] = {"", "T", "a, b", "tvg-id=\"x\",y", "\"q,\"", " spaced", "x=1 y=2"};
  // Tries 13 durations with 7 titles, 91 pairs in all. Some durations, such as "0x1" and "7.5.5",
  // are there to check that both paths also agree on odd input, down to the error text.
  for (const char* d : durations) {
    for (const char* t : titles) {
      const std::string tail = std::string(",") + t + "\nseg.ts\n";
      // The segment before gives both texts a duration and a title that could be carried over, so
      // a path that fails to set its own value shows up as 5 or "first".
      auto shortForm = DecodeWith("#EXTM3U\n#EXTINF:5,first\na.ts\n#EXTINF:" + std::string(d) + tail, true);
      auto general = DecodeWith("#EXTM3U\n#EXTINF:5,first\na.ts\n#EXTINF:" + std::string(d) + " " + tail, true);
      SCOPED_TRACE(std::string(d) + tail);
      EXPECT_EQ(shortForm.err.Text(), general.err.Text());
      // Strict mode may refuse a duration. The two results must then both lack a playlist; one
      // alone is a difference between the paths.
      if (!shortForm.Media() || !general.Media()) {
        EXPECT_EQ(!shortForm.Media(), !general.Media());
        continue;
      }
      const MediaSegment* a = shortForm.Media()->Last();
      const MediaSegment* b = general.Media()->Last();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(std::memcmp(&a->Duration, &b->Duration, sizeof(double)), 0) << a->Duration << " " << b->Duration;
      EXPECT_EQ(a->Title, b->Title);
      EXPECT_EQ(a->TVG, b->TVG);
      EXPECT_EQ(a->Params, b->Params);
      EXPECT_EQ(shortForm.Media()->String(), general.Media()->String());
    }
  }
}

TEST(DecodeMedia, IPTVAttributes) {
  auto p = media(
      "#EXTM3U x-tvg-url=\"http://e/epg.xml\"\n"
      "#EXTINF:-1 tvg-id=\"ch1\" tvg-logo=\"http://l/1.png\" group-title=\"News\",Channel One\nhttp://s/1\n"
      "#EXTINF:-1 tvg-id=\"ch2\" group-title=\"a,b\",Title\nhttp://s/2\n");
  // Attributes of the #EXTM3U line belong to the playlist. Get returns a pointer that is null for
  // an unknown name, so the dereference doubles as a check that the name is there.
  EXPECT_EQ(*p->Params.Get("x-tvg-url"), "http://e/epg.xml");
  auto s = segs(*p);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]->Duration, -1);
  EXPECT_EQ(*s[0]->TVG.Get("tvg-id"), "ch1");
  EXPECT_EQ(*s[0]->TVG.Get("tvg-logo"), "http://l/1.png");
  EXPECT_EQ(s[0]->TVG.size(), 2u);
  EXPECT_EQ(*s[0]->Params.Get("group-title"), "News");
  EXPECT_EQ(s[0]->Title, "Channel One");
  // A comma inside a quoted value does not end the attributes: the title
  // starts after the first comma outside quotes.
  EXPECT_EQ(*s[1]->Params.Get("group-title"), "a,b");
  EXPECT_EQ(s[1]->Title, "Title");
  EXPECT_EQ(*s[1]->TVG.Get("tvg-id"), "ch2");

  auto [tvg, inf] = infParse("#EXTINF:-1 tvg-=\"x\" tvg-a=\"1\" x-tvg-b=\"2\" other=\"3\",t");
  // Of the four attributes, "tvg-" and "other" are found in the second map, so the two counted
  // here are tvg-a and x-tvg-b: the x-tvg- form is sorted with the tvg- ones.
  EXPECT_EQ(tvg.size(), 2u);
  EXPECT_EQ(*inf.Get("tvg-"), "x");  // "tvg-" alone is not longer than four characters
  EXPECT_EQ(*inf.Get("other"), "3");
}

TEST(DecodeMedia, KeysAndMaps) {
  auto p = media(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k0\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x1\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:1,\na\n#EXTINF:1,\nb\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:1,\nc\n");
  auto s = segs(*p);
  ASSERT_TRUE(p->Key);
  // Keys seen before the first segment set the playlist's key, and the last of them wins.
  // METHOD=NONE further down belongs to its own segment and leaves this one as it is.
  EXPECT_EQ(p->Key->URI, "k1");  // only the second of two keys before one segment
  ASSERT_TRUE(s[0]->Key);
  EXPECT_NE(s[0]->Key, p->Key);   // a copy ...
  EXPECT_EQ(*s[0]->Key, *p->Key);  // ... with the same values
  // A key is stored where its tag stood and not repeated on the segments after it, so finding the
  // key in force for b means looking back to a.
  EXPECT_FALSE(s[1]->Key);
  EXPECT_EQ(s[2]->Key->Method, "NONE");
  ASSERT_TRUE(p->Map);
  EXPECT_EQ(p->Map->URI, "init.mp4");
  EXPECT_EQ(p->Map->Limit, 720);
  EXPECT_NE(s[0]->Map, p->Map);
  EXPECT_EQ(s[2]->Map->URI, "init2.mp4");
}

TEST(DecodeMedia, ByteRangesDiscontinuitiesAndLostURIs) {
  auto p = media(
      "#EXTM3U\n#EXTINF:1,\na\n#EXT-X-BYTERANGE:1000\n#EXTINF:1,\nb\n#EXT-X-BYTERANGE:500@1000\n"
      "#EXT-X-DISCONTINUITY\nlost.ts\n#EXTINF:1,\nc\n#EXT-X-DISCONTINUITY");
  auto s = segs(*p);
  ASSERT_EQ(s.size(), 3u);
  // The output of a plain playlist says version 3; a byte range raises it to 4.
  EXPECT_EQ(p->Version(), 4);
  // Tags before a URI line without EXTINF go to the segment before, and
  // the URI line is lost.
  EXPECT_EQ(s[1]->URI, "b");
  // The range 500@1000 stood before lost.ts, which has no EXTINF, so it overwrites the 1000 that b
  // had received from its own tag.
  EXPECT_EQ(s[1]->Limit, 500);
  EXPECT_EQ(s[1]->Offset, 1000);
  EXPECT_TRUE(s[1]->Discontinuity);
  EXPECT_EQ(s[0]->Limit, 0);

  auto q = media("#EXTM3U\n#EXT-X-BYTERANGE:1000\n#EXTINF:1,\nb\n");
  EXPECT_EQ(q->Last()->Limit, 1000);
  EXPECT_EQ(q->Last()->Offset, 0);
  EXPECT_EQ(q->Version(), 4);
  EXPECT_TRUE(s[2]->Discontinuity);  // the last line still attaches
}

TEST(DecodeMedia, ProgramDateTimeZones) {
  struct Case {
    const char* value;
    bool set;
    int offset;
  } cases[] = {
      {"2020-01-02T03:04:05.123+0100", true, 3600},
      {"2020-01-02T03:04:05+01:00", true, 3600},
      {"2020-01-02T03:04:05-01", true, -3600},
      {"2020-01-02T03:04:05.5Z", true, 0},
      {"2020-01-02T03:04:05", false, 0},
      {"2020-02-30T03:04:05Z", false, 0},
      {"yesterday", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = media(std::string("#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:") + c.value + "\n#EXTINF:1,\na\n");
    // A reference into the segment, good for as long as p lives, which is to the end of this
    // round.
    const DateTime& t = p->Last()->ProgramDateTime;
    EXPECT_EQ(!t.IsZero(), c.set);
    if (c.set) {
      EXPECT_EQ(t.offset, c.offset);
      // The hour stays as written, in the zone given by the offset, and is not converted to UTC.
      EXPECT_EQ(t.hour, 3);
    }
  }
  auto [t, err] = FullTimeParse("2020-01-02T03:04:05.123456789123+0530");
  ASSERT_FALSE(err);
  // Twelve digits of fraction were given; those past the ninth are cut off, not rounded.
  EXPECT_EQ(t.nanosecond, 123456789u);
  EXPECT_EQ(t.offset, 5 * 3600 + 30 * 60);
  // The offset is taken away to reach UTC: 1577934245 - 19800 = 1577914445.
  EXPECT_EQ(t.UnixSeconds(), 1577934245 - 19800);  // 2020-01-02T03:04:05Z less 5h30
}

TEST(DecodeMedia, DateRanges) {
  auto p = media(
      "#EXTM3U\n"
      "#EXT-X-DATERANGE:ID=\"ad1\",CLASS=\"c\",START-DATE=\"2020-01-02T03:04:05+01:00\","
      "END-DATE=\"2020-01-02T03:04:05+0100\",DURATION=30.5,PLANNED-DURATION=x,X-AD-ID=\"77\","
      "SCTE35-OUT=0xFC,FOO=1\n"
      "#EXT-X-DATERANGE:START-DATE=\"2020-01-02T03:04:05Z\"\n#EXTINF:1,\na\n"
      "#EXT-X-DATERANGE:CLASS=\"no-id\"\n#EXTINF:1,\nb\n");
  auto s = segs(*p);
  // One range without ID drops the whole pending list.
  EXPECT_TRUE(s[0]->DateRange.empty());
  EXPECT_TRUE(s[1]->DateRange.empty());

  // The same range without its unknown attribute and without a neighbour lacking an ID, so this
  // time it reaches the segment and its fields can be looked at.
  auto q = media(
      "#EXTM3U\n#EXT-X-DATERANGE:ID=\"ad1\",START-DATE=\"2020-01-02T03:04:05+01:00\","
      "END-DATE=\"2020-01-02T03:04:05+0100\",DURATION=30.5,PLANNED-DURATION=x,X-AD-ID=\"77\",SCTE35-OUT=0xFC\n"
      "#EXTINF:1,\na\n");
  ASSERT_EQ(q->Last()->DateRange.size(), 1u);
  const DateRange& d = *q->Last()->DateRange[0];
  EXPECT_FALSE(d.StartDate.IsZero());
  EXPECT_TRUE(d.EndDate.IsZero());  // date ranges take only +hh:mm zones
  EXPECT_EQ(d.Duration, 30.5);
  // A number that cannot be read leaves 0 in lenient mode and does not cost the range its other
  // attributes.
  EXPECT_EQ(d.PlannedDuration, 0);
  EXPECT_EQ(*d.X.Get("X-AD-ID"), "77");
  EXPECT_EQ(d.SCTE35Out, "0xFC");
}

TEST(DecodeMedia, Cues) {
  auto p = media(
      "#EXTM3U\n#EXT-X-CUE-OUT:30\n#EXTINF:1,\na\n"
      "#EXT-X-CUE-OUT-CONT:ElapsedTime=5,Duration=30,SCTE35=/DA\n#EXTINF:1,\nb\n"
      "#EXT-X-CUE-IN\n#EXTINF:1,\nc\n"
      "#EXT-OATCLS-SCTE35:/DAx\n#EXT-X-CUE-OUT:12.5\n#EXTINF:1,\nd\n"
      "#EXT-SCTE35:CUE=\"/DAy\",ID=\"9\",TIME=3\n#EXTINF:1,\ne\n"
      "#EXT-X-CUE-OUT\n#EXTINF:1,\nf\n");
  auto s = segs(*p);
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0]->SCTE->Syntax, SCTE35Syntax::CueTags);
  EXPECT_EQ(s[0]->SCTE->CueType, SCTE35CueType::Start);
  EXPECT_EQ(s[0]->SCTE->Time, 30);
  EXPECT_EQ(s[1]->SCTE->CueType, SCTE35CueType::Mid);
  EXPECT_EQ(s[1]->SCTE->Elapsed, 5);
  EXPECT_EQ(s[1]->SCTE->Cue, "/DA");
  EXPECT_EQ(s[2]->SCTE->CueType, SCTE35CueType::End);
  // Two tags before one segment fill one cue: the first gives the payload, the CUE-OUT after it
  // gives the time of 12.5.
  EXPECT_EQ(s[3]->SCTE->Cue, "/DAx");
  EXPECT_EQ(s[3]->SCTE->Time, 12.5);
  EXPECT_EQ(s[4]->SCTE->Syntax, SCTE35Syntax::Attributes);
  EXPECT_EQ(s[4]->SCTE->ID, "9");
  EXPECT_EQ(s[4]->SCTE->Time, 3);
  EXPECT_EQ(s[5]->SCTE->Time, 0);
}

TEST(DecodeMedia, PlaylistTags) {
  auto p = media(
      "#EXTM3U\n#EXT-X-VERSION: 7\n#EXT-X-TARGETDURATION:6.5s\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n"
      "#EXT-X-PLAYLIST-TYPE:vod\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXT-X-START:TIME-OFFSET=-2.5,PRECISE=YES\n"
      "#EXT-X-I-FRAMES-ONLY\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXTINF:1,\na\n");
  EXPECT_EQ(p->Version(), 7);
  // Reading stops at the "s". The one segment lasts 1, less than 6.5, so it does not raise the
  // target duration.
  EXPECT_EQ(p->TargetDuration, 6.5);
  // The largest unsigned 64-bit number must come through unharmed, which a signed type or a double
  // on the way would not allow.
  EXPECT_EQ(p->SeqNo, 18446744073709551615u);
  EXPECT_EQ(p->MediaType, MediaType::None);  // letter case matters
  EXPECT_EQ(p->DiscontinuitySeq, 4u);
  EXPECT_EQ(p->StartTime, -2.5);
  EXPECT_TRUE(p->StartTimePrecise);
  EXPECT_TRUE(p->Iframe);
  EXPECT_EQ(p->Version(), 7);
}

TEST(DecodeMedia, Widevine) {
  auto p = media("#EXTM3U\n#WV-AUDIO-CHANNELS 2\n#WV-VIDEO-RESOLUTION 1280x720\n#WV-ECM  abc def\n#EXTINF:1,\na\n");
  ASSERT_TRUE(p->WV);
  EXPECT_EQ(p->WV->AudioChannels, 2u);
  EXPECT_EQ(p->WV->VideoResolution, "1280x720");
  // The value starts after the extra space and ends at the next one, so "def" is dropped.
  EXPECT_EQ(p->WV->ECM, "abc");
  // The WV part is created when a value was read, so a tag with a bad or missing value leaves it
  // unset.
  EXPECT_FALSE(media("#EXTM3U\n#WV-AUDIO-CHANNELS two\n#EXTINF:1,\na\n")->WV);
  EXPECT_FALSE(media("#EXTM3U\n#WV-CYPHER-VERSION\n#EXTINF:1,\na\n")->WV);
  // A Widevine line alone makes the text a media playlist.
  EXPECT_EQ(DecodeWith("#EXTM3U\n#WV-VIDEO-SAR 1:1\n", false).kind, PlaylistKind::Media);
}

TEST(DecodeMedia, CarriedTitlesAreBounded) {
  // A long title reused by many comma-less EXTINF lines must not multiply
  // memory by the number of segments.
  std::string text = "#EXTM3U\n#EXTINF:1," + std::string(10000, 't') + "\na\n";
  // Each of these lines has no comma and would take over the title. The text is about 34 kB, while
  // 2001 copies of 10000 bytes would come to about 20 MB; the limit checked below is twice the
  // text, about 68 kB.
  for (int i = 0; i < 2000; ++i) text += "#EXTINF:1\nb\n";
  auto p = media(text);
  size_t titleBytes = 0;
  p->ForEachSegment([&](const MediaSegment& s) { titleBytes += s.Title.size(); });
  EXPECT_LE(titleBytes, 2 * text.size());
  EXPECT_EQ(p->Count(), 2001u);
  auto s = segs(*p);
  EXPECT_EQ(s[1]->Title.size(), 10000u);  // short runs still carry the title
}

}  // namespace
}  // namespace hls::m3u8

namespace hls::m3u8 {
namespace {

// ---- variables ----

TEST(DecodeWith, VariablesAreSubstituted) {
  AttrMap imported;
  imported.Set("cdn", "https://cdn.example");
  imported.Set("bad", "a\"b");  // would end a quoted string: not taken
  VariableSource source;
  // The source keeps a pointer to the map, so imported has to outlive the decode calls that use
  // it.
  source.imported = &imported;
  // Answers for one name and returns false for others without touching value, which tells the
  // decoder that the variable has none.
  source.queryParam = [](std::string_view name, std::string& value) {
    if (name != "token") return false;
    value = "t0k";
    return true;
  };
  // The keyURI is empty in rows without a key, and the key checks are then skipped. The title is
  // checked in each row, as it must stay free of substitution.
  struct Case {
    const char* line;  // after the DEFINE lines below, before a URI line "s.ts"
    const char* uri;   // the first segment's URI
    const char* keyURI;
    const char* title;
  } cases[] = {
      {"#EXTINF:4,\n{$dir}/a.ts?t={$token}", "v1/a.ts?t=t0k", "", ""},
      {"#EXTINF:4,\n{$cdn}/{$dir}/a.ts", "https://cdn.example/v1/a.ts", "", ""},
      // Values may use earlier variables.
      {"#EXTINF:4,\n{$both}", "v1-t0k", "", ""},
      // Unknown names, a name that could not be imported, broken references:
      // as written.
      {"#EXTINF:4,\n{$nope}/{$bad}/{$dir/{$}", "{$nope}/{$bad}/{$dir/{$}", "", ""},
      // Quoted strings and hexadecimal values of tag lines take values;
      // other text (the EXTINF title) does not.
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"{$cdn}/k?{$token}\",IV=0x{$iv}\n#EXTINF:4,{$dir}\nx", "x",
       "https://cdn.example/k?t0k", "{$dir}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The order of the definitions matters: "both" refers to dir and token, which stand above it,
    // and so becomes "v1-t0k" at once. With iv set to 0A, the IV in the key row reads 0x0A.
    std::string text =
        "#EXTM3U\n#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"v1\"\n#EXT-X-DEFINE:QUERYPARAM=\"token\"\n"
        "#EXT-X-DEFINE:IMPORT=\"cdn\"\n#EXT-X-DEFINE:IMPORT=\"bad\"\n#EXT-X-DEFINE:NAME=\"iv\",VALUE=\"0A\"\n"
        "#EXT-X-DEFINE:NAME=\"both\",VALUE=\"{$dir}-{$token}\"\n";
    text += c.line;
    text += "\n#EXT-X-ENDLIST\n";
    auto r = DecodeWith(text, false, source);
    ASSERT_TRUE(r.Media()) << r.err.Text();
    auto s = segs(*r.Media());
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0]->URI, c.uri);
    EXPECT_EQ(s[0]->Title, c.title);
    if (*c.keyURI) {
      ASSERT_TRUE(s[0]->Key);
      EXPECT_EQ(s[0]->Key->URI, c.keyURI);
      EXPECT_EQ(s[0]->Key->IV, "0x0A");
    }
    // The definitions themselves are not written again.
    EXPECT_EQ(r.Media()->String().find("DEFINE"), std::string::npos);
    EXPECT_EQ(*r.variables.Get("both"), "v1-t0k");
    // The refused import leaves no entry at all, which is why {$bad} stays as written in the URIs.
    EXPECT_EQ(r.variables.Get("bad"), nullptr);
  }
  // Without a source only NAME/VALUE variables have values.
  auto r = DecodeWith(std::string_view("#EXTM3U\n#EXT-X-DEFINE:NAME=\"d\",VALUE=\"v\"\n#EXT-X-DEFINE:QUERYPARAM=\"q\"\n"
                                       "#EXT-X-STREAM-INF:BANDWIDTH=1\n{$d}/{$q}.m3u8\n"),
                      false);
  ASSERT_TRUE(r.Master());
  // QUERYPARAM has nobody to ask for its value here, so {$q} stays in the URI, while {$d} beside
  // it is replaced.
  EXPECT_EQ(r.Master()->Variants[0]->URI, "v/{$q}.m3u8");
}

TEST(DecodeWith, SubstitutionIsBounded) {
  // A long value referenced many times cannot grow the text without end.
  std::string text = "#EXTM3U\n#EXT-X-DEFINE:NAME=\"x\",VALUE=\"" + std::string(1000, 'a') + "\"\n";
  // Each reference takes 4 bytes and stands for 1000, so a text of about 17 kB would grow by
  // nearly 1 MB if all were replaced.
  for (int i = 0; i < 1000; ++i) text += "#EXTINF:1,\n{$x}\n";
  auto r = DecodeWith(text, false);
  ASSERT_TRUE(r.Media());
  size_t substituted = 0;
  for (const auto& seg : segs(*r.Media())) substituted += seg->URI == std::string(1000, 'a');
  // The exact limit is left open: some references must be replaced and some not. The last one must
  // still read {$x}, so once the allowance is spent, references stay as they were written and
  // decoding goes on without failing.
  EXPECT_GT(substituted, 0u);
  EXPECT_LT(substituted, 1000u);
  EXPECT_EQ(segs(*r.Media()).back()->URI, "{$x}");
}

}  // namespace
}  // namespace hls::m3u8
