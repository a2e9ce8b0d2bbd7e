// Encoding: tag order, attribute order and quoting, number forms, window.
#include <gtest/gtest.h>

#include <cmath>

#include "m3u8/decode.h"
#include "m3u8/encode.h"

namespace hls::m3u8 {
namespace {

// Checks the exact text the playlist writer produces, and the number and date forms it is built
// from. Media cases either run text through encodeMedia, which decodes it and writes it back, or
// build a playlist by hand: Append adds a segment and the setters that follow change that last
// one. Expected strings are whole playlists where line order matters, and searches for a fragment
// elsewhere. A test that changes a playlist after String() calls ResetCache before looking at the
// text again. The number and date tables call the formatting functions directly, without a
// playlist.
std::string encodeMedia(std::string_view text) {
  auto r = DecodeWith(text, false);
  // EXPECT is used because the ASSERT macros need a function that returns void. Execution
  // therefore goes on after a failure, and the check in the return keeps a missing media playlist
  // from being dereferenced; the caller then compares against an empty string.
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.Media());
  return r.Media() ? r.Media()->String() : "";
}

// The writer has its own header order, so the target duration moves behind the key and the media
// sequence. The sequence line appears as 0 although the input has none, and a duration of 10 comes
// back with three decimals.
TEST(EncodeMedia, DecodeThenEncodeExample) {
  std::string in =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
      "#EXTINF:10,\ns1.ts\n#EXTINF:10,\ns2.ts\n#EXT-X-ENDLIST\n";
  EXPECT_EQ(encodeMedia(in),
            "#EXTM3U\n"
            "#EXT-X-VERSION:3\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-TARGETDURATION:10\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"  // the first segment's copy is another record
            "#EXTINF:10.000,\n"
            "s1.ts\n"
            "#EXTINF:10.000,\n"
            "s2.ts\n"
            "#EXT-X-ENDLIST\n");
}

// A key read before the first segment is written in the header and again before that segment.
// Segment b is under the same key and gets no line of its own. METHOD=NONE ends the encryption
// before c and comes out bare, its URI dropped.
TEST(EncodeMedia, KeyRotationAndIdentity) {
  std::string out = encodeMedia(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x01,KEYFORMAT=\"identity\",KEYFORMATVERSIONS=\"1\"\n"
      "#EXTINF:4,\na\n#EXTINF:4,\nb\n#EXT-X-KEY:METHOD=NONE,URI=\"ignored\"\n#EXTINF:4,\nc\n#EXT-X-ENDLIST\n");
  const char* key = "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x01,KEYFORMAT=\"identity\",KEYFORMATVERSIONS=\"1\"\n";
  EXPECT_EQ(out, std::string("#EXTM3U\n#EXT-X-VERSION:3\n") + key +
                     "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:4\n" + key +
                     "#EXTINF:4.000,\na\n#EXTINF:4.000,\nb\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:4.000,\nc\n"
                     "#EXT-X-ENDLIST\n");

  // A segment that holds the default key record itself writes nothing.
  auto [p, err] = NewMediaPlaylist(0, 4);
  p->SetDefaultKey("AES-128", "k", "", "", "");
  ASSERT_FALSE(p->Append("a", 1, ""));
  // Assigning the playlist's own record, not an equal copy, is the point here: it is what
  // separates this case from the decoded ones above, where the key line appears twice.
  p->Last()->Key = p->Key;
  // The first and the last position agree when the tag occurs no more than once, so a second key
  // line before the segment would fail this.
  EXPECT_EQ(p->String().find("#EXT-X-KEY"), p->String().rfind("#EXT-X-KEY"));
}

// Decoded and encoded again, a playlist means what it meant: which segments
// are encrypted and with which keys, which bytes a range names, what the
// title and the attributes of an IPTV entry are.
TEST(EncodeMedia, MeaningKept) {
  // The byte range case traced: 1000 without offset starts at 0, the next 1000 at 1000, and 500 at
  // 2000. Then the resource changes to n.ts, so 700 starts at 0 again. The explicit 10@5 ends at
  // 15, which is where the following 20 begins. In the IPTV case no target duration is given and
  // the output takes 6, the longer of -1 and 6.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"segments before the first key stay clear",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na\n#EXTINF:4,\nb\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
       "#EXTINF:4,\nc\n#EXT-X-ENDLIST\n",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\na\n"
       "#EXTINF:4.000,\nb\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4.000,\nc\n#EXT-X-ENDLIST\n"},
      {"a range without offset continues the one before in the same resource",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-BYTERANGE:1000\n#EXTINF:4,\nm.ts\n#EXT-X-BYTERANGE:1000\n"
       "#EXTINF:4,\nm.ts\n#EXT-X-BYTERANGE:500\n#EXTINF:4,\nm.ts\n#EXT-X-BYTERANGE:700\n#EXTINF:4,\nn.ts\n"
       "#EXT-X-BYTERANGE:10@5\n#EXTINF:4,\nn.ts\n#EXT-X-BYTERANGE:20\n#EXTINF:4,\nn.ts\n#EXT-X-ENDLIST\n",
       "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:4\n"
       "#EXT-X-BYTERANGE:1000@0\n#EXTINF:4.000,\nm.ts\n#EXT-X-BYTERANGE:1000@1000\n#EXTINF:4.000,\nm.ts\n"
       "#EXT-X-BYTERANGE:500@2000\n#EXTINF:4.000,\nm.ts\n#EXT-X-BYTERANGE:700@0\n#EXTINF:4.000,\nn.ts\n"
       "#EXT-X-BYTERANGE:10@5\n#EXTINF:4.000,\nn.ts\n#EXT-X-BYTERANGE:20@15\n#EXTINF:4.000,\nn.ts\n"
       "#EXT-X-ENDLIST\n"},
      {"several key formats for one segment: every key, in order",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"data:text/plain;base64,AA==\",KEYFORMAT=\"urn:uuid:w\"\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"data:text/plain;base64,BB==\",KEYFORMAT=\"com.microsoft.playready\"\n"
       "#EXTINF:4,\nb\n#EXTINF:4,\nc\n#EXT-X-ENDLIST\n",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\na\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"data:text/plain;base64,AA==\",KEYFORMAT=\"urn:uuid:w\"\n"
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"data:text/plain;base64,BB==\",KEYFORMAT=\"com.microsoft.playready\"\n"
       "#EXTINF:4.000,\nb\n#EXTINF:4.000,\nc\n#EXT-X-ENDLIST\n"},
      {"a map's byte range is a quoted string",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"719@0\"\n#EXTINF:4,\na\n"
       "#EXT-X-ENDLIST\n",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"719@0\"\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\na\n#EXT-X-ENDLIST\n"},
      {"a comma inside a quoted IPTV attribute; a title that looks like an attribute",
       "#EXTM3U\n#EXTINF:-1 tvg-name=\"The Good, the Bad and the Ugly\" group-title=\"Films\","
       "The Good, the Bad and the Ugly\nmovie.m3u8\n#EXTINF:6,LTC=2017-09-22T16:00:01+00:00\nb.ts\n",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:6\n"
       "#EXTINF:-1.000 tvg-name=\"The Good, the Bad and the Ugly\" group-title=\"Films\","
       "The Good, the Bad and the Ugly\nmovie.m3u8\n#EXTINF:6.000,LTC=2017-09-22T16:00:01+00:00\nb.ts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first pass turns loose input into the writer's own form, for instance with offsets
    // filled in and durations padded to three decimals. That form has to match the table byte for
    // byte.
    std::string once = encodeMedia(c.in);
    EXPECT_EQ(once, c.out);
    // The second pass reads the writer's own output. If an offset, a key or a title were written
    // in a way the decoder takes differently, the text would drift here even when the first result
    // looked right.
    EXPECT_EQ(encodeMedia(once), once);  // and it stays so
  }
}

TEST(EncodeMedia, MapRules) {
  // The first map is the header map; a segment whose init segment changes
  // (and changes back) announces its own, equal repeats are not written.
  std::string out = encodeMedia(
      "#EXTM3U\n#EXT-X-MAP:URI=\"i1.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:4,\na\n"
      "#EXT-X-MAP:URI=\"i2.mp4\"\n#EXTINF:4,\nb\n#EXTINF:4,\nc\n#EXT-X-MAP:URI=\"i2.mp4\"\n#EXTINF:4,\nd\n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"i1.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:4,\ne\n#EXT-X-ENDLIST\n");
  // Segment a uses i1.mp4 from the header and writes nothing. Segment b changes to i2.mp4 and
  // announces it, c carries no map tag, and d repeats an equal map, so both stay silent. Segment e
  // goes back to i1.mp4 and must write it although it equals the header map, since a player would
  // otherwise still be using i2.mp4.
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MAP:URI=\"i1.mp4\",BYTERANGE=\"720@0\"\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\na\n#EXT-X-MAP:URI=\"i2.mp4\"\n#EXTINF:4.000,\nb\n"
            "#EXTINF:4.000,\nc\n#EXTINF:4.000,\nd\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"i1.mp4\",BYTERANGE=\"720@0\"\n"
            "#EXTINF:4.000,\ne\n#EXT-X-ENDLIST\n");
  // One map: nothing but the header line.
  out = encodeMedia("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:4,\na\n#EXTINF:4,\nb\n");
  // Equal first and last positions rule out a second map line before either segment.
  EXPECT_EQ(out.find("#EXT-X-MAP"), out.rfind("#EXT-X-MAP"));
  // Without a default map every segment writes its own, equal or not.
  auto [p, err] = NewMediaPlaylist(0, 4);
  ASSERT_FALSE(p->Append("a", 1, ""));
  // SetMap works on the segment appended last, so each call has to come right after its Append.
  // With zero for both numbers no BYTERANGE attribute is written; compare the 10 and 5 in
  // SegmentLinesInOrder, which give 10@5.
  ASSERT_FALSE(p->SetMap("i.mp4", 0, 0));
  ASSERT_FALSE(p->Append("b", 1, ""));
  ASSERT_FALSE(p->SetMap("i.mp4", 0, 0));
  // Maps set by hand raise the version line to 5, while the decoded playlists with maps above stay
  // at 3.
  EXPECT_EQ(p->String(),
            "#EXTM3U\n#EXT-X-VERSION:5\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:1.000,\na\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:1.000,\nb\n");
}

TEST(EncodeMedia, Window) {
  auto [p, err] = NewMediaPlaylist(8, 32);
  // Twenty segments go into a playlist with a window of eight. String() writes from the front, so
  // s0 to s7 are expected and s8 is the first one left out.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(p->Append("s" + std::to_string(i), 4, ""));
  std::string eight = p->String();
  // The line feeds on both sides make the search match a whole line. Without them a name such as
  // s1 would also be found inside s10 to s19.
  EXPECT_NE(eight.find("\ns7\n"), std::string::npos);
  EXPECT_EQ(eight.find("\ns8\n"), std::string::npos);
  // A window of zero means no limit, so the last segment, s19, has to show up.
  ASSERT_FALSE(p->SetWinSize(0));
  p->ResetCache();
  EXPECT_NE(p->String().find("\ns19\n"), std::string::npos);

  // Empty cells inside the occupied run are passed over without counting.
  ASSERT_FALSE(p->SetWinSize(2));
  // With the first cell empty and a window of two, the writer must skip the cell and still deliver
  // two segments, s1 and s2. If the empty cell used up a place in the window, s2 would be missing.
  p->Segments[0] = nullptr;
  p->ResetCache();
  std::string two = p->String();
  EXPECT_NE(two.find("\ns1\n"), std::string::npos);
  EXPECT_NE(two.find("\ns2\n"), std::string::npos);
  EXPECT_EQ(two.find("\ns3\n"), std::string::npos);
}

TEST(EncodeMedia, Durations) {
  auto [p, err] = NewMediaPlaylist(0, 8);
  // The value 9.97663 is used for the first and the last segment with other durations in between,
  // so a formatted text that is kept for reuse must still be matched to the right value. It rounds
  // to 9.977 both times.
  ASSERT_FALSE(p->Append("a", 9.97663, ""));
  ASSERT_FALSE(p->Append("b", 10, ""));
  ASSERT_FALSE(p->Append("c", 9.2, ""));
  ASSERT_FALSE(p->Append("d", 9.97663, ""));
  std::string s = p->String();
  EXPECT_NE(s.find("#EXTINF:9.977,\na\n#EXTINF:10.000,\nb\n#EXTINF:9.200,\nc\n#EXTINF:9.977,\nd\n"),
            std::string::npos);
  // Whole-number durations are rounded up, not to the nearest: 9.2 becomes 10, just as 9.97663
  // does. The cache has to be reset, since the text with decimals has already been produced.
  p->DurationAsInt(true);
  p->ResetCache();
  s = p->String();
  EXPECT_NE(s.find("#EXTINF:10,\na\n#EXTINF:10,\nb\n#EXTINF:10,\nc\n"), std::string::npos);
}

// One duration, remembered once formatted, ends its line differently as
// the segment has a title, attributes, both or neither, in any order.
TEST(EncodeMedia, ExtinfLineEnds) {
  struct Seg {
    const char* title;
    const char* tvg;     // tvg-id, "" for none
    const char* params;  // group-title, "" for none
    const char* line;
  };
  // Rows with a title or attributes alternate with bare ones, all with the same duration, so an
  // ending left over from one segment would show up in the next. The title with a comma checks
  // that everything after the separating comma is written as it is, without quotes.
  const Seg segs[] = {
      {"", "", "", "#EXTINF:6.006,\n"},
      {"T", "", "", "#EXTINF:6.006,T\n"},
      {"", "", "", "#EXTINF:6.006,\n"},
      {"", "a", "", "#EXTINF:6.006 tvg-id=\"a\",\n"},
      {"", "", "g", "#EXTINF:6.006 group-title=\"g\",\n"},
      {"x, y", "a", "g", "#EXTINF:6.006 tvg-id=\"a\" group-title=\"g\",x, y\n"},
      {"", "", "", "#EXTINF:6.006,\n"},
  };
  for (bool asInt : {false, true}) {
    auto [p, err] = NewMediaPlaylist(0, 16);
    p->DurationAsInt(asInt);
    std::string want;
    for (size_t i = 0; i < std::size(segs); ++i) {
      const std::string uri = "s" + std::to_string(i) + ".ts";
      ASSERT_FALSE(p->Append(uri, 6.006, segs[i].title));
      // Empty table entries are skipped instead of being set, so those segments have no such
      // attribute at all, not one with an empty value.
      if (*segs[i].tvg) p->Last()->TVG.Set("tvg-id", segs[i].tvg);
      if (*segs[i].params) p->Last()->Params.Set("group-title", segs[i].params);
      std::string line = segs[i].line;
      // The table holds the decimal form, and the five characters of 6.006 are swapped for 7,
      // which is 6.006 rounded up. The rest of the line must be the same in both modes.
      if (asInt) line.replace(line.find("6.006"), 5, "7");
      want += line + uri + "\n";
    }
    const std::string out = p->String();
    // The comparison starts at the first segment line and leaves the header out, but from there on
    // it covers the whole text, URIs included.
    const size_t at = out.find("#EXTINF:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), want);
  }
}

TEST(EncodeMedia, HeaderLines) {
  auto [p, err] = NewMediaPlaylist(0, 8);
  // The target duration is written as a whole number rounded up, so 10.2 gives 11, while the start
  // offset of 2.5 keeps its shortest decimal form.
  p->TargetDuration = 10.2;
  p->SeqNo = 42;
  p->StartTime = 2.5;
  p->StartTimePrecise = true;
  p->DiscontinuitySeq = 3;
  p->MediaType = MediaType::Event;
  p->Iframe = true;
  p->WV = std::make_shared<WV>();
  p->WV->AudioChannels = 2;
  p->WV->VideoSAR = "1:1";
  p->Params.Set("x-tvg-url", "u");
  // No segment is appended, so this is the header alone, in its fixed order. Of the WV fields just
  // the two that were set produce lines, and those use a space where the EXT tags have a colon.
  EXPECT_EQ(p->String(),
            "#EXTM3U x-tvg-url=\"u\"\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-ALLOW-CACHE:NO\n"
            "#EXT-X-MEDIA-SEQUENCE:42\n#EXT-X-TARGETDURATION:11\n#EXT-X-START:TIME-OFFSET=2.5,PRECISE=YES\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXT-X-I-FRAMES-ONLY\n#WV-AUDIO-CHANNELS 2\n#WV-VIDEO-SAR 1:1\n");
  // A target duration of zero and a negative start time each suppress their line. Changing the
  // type to VOD also removes the ALLOW-CACHE line that came with EVENT, which is why the last
  // check wants the sequence line directly after the type.
  p->TargetDuration = 0;
  p->StartTime = -1;
  p->MediaType = MediaType::VOD;
  p->ResetCache();
  EXPECT_EQ(p->String().find("TARGETDURATION"), std::string::npos);
  EXPECT_EQ(p->String().find("EXT-X-START"), std::string::npos);
  EXPECT_NE(p->String().find("#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE"), std::string::npos);
}

TEST(EncodeMedia, SegmentLinesInOrder) {
  auto [p, err] = NewMediaPlaylist(0, 8);
  p->Args = "x=1";
  ASSERT_FALSE(p->Append("b.ts?t=2", 6, "T"));
  auto cue = std::make_shared<SCTE>();
  // The cue type, text and time are left unset, which gives the plain CUE-OUT line with a zero
  // duration, the same as an explicit Start in the Cues table.
  cue->Syntax = SCTE35Syntax::CueTags;
  ASSERT_FALSE(p->SetSCTE35(cue));
  ASSERT_FALSE(p->SetKey("AES-128", "k", "", "", ""));
  auto dr = std::make_shared<DateRange>();
  dr->ID = "d";
  dr->Class = "c";
  dr->StartDate = FullTimeParse("2020-01-02T03:04:05.5Z").first;
  dr->Duration = 30;
  dr->SCTE35Out = "0xFC";
  dr->EndOnNext = "YES";
  // Attributes kept in X come after the named ones, so X-A closes the date range line.
  dr->X.Set("X-A", "1");
  ASSERT_FALSE(p->AppendDateRange(dr));
  ASSERT_FALSE(p->SetDiscontinuity());
  ASSERT_FALSE(p->SetMap("i.mp4", 10, 5));
  // The offset of +08:00 must survive to the output; the time is not converted to UTC.
  ASSERT_FALSE(p->SetProgramDateTime(FullTimeParse("2020-01-02T03:04:05+08:00").first));
  ASSERT_FALSE(p->SetRange(1000, 0));
  // TVG attributes are written ahead of those in Params, both between the duration and the comma,
  // and the title follows the comma.
  p->Last()->TVG.Set("tvg-id", "a");
  p->Last()->Params.Set("group-title", "g");
  EXPECT_EQ(p->String(),
            "#EXTM3U\n#EXT-X-VERSION:5\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:6\n"
            "#EXT-X-CUE-OUT:0\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
            "#EXT-X-DATERANGE:ID=\"d\",CLASS=\"c\",START-DATE=\"2020-01-02T03:04:05.5Z\",DURATION=30,"
            "SCTE35-OUT=0xFC,END-ON-NEXT=\"YES\",X-A=\"1\"\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"10@5\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2020-01-02T03:04:05+08:00\n"
            "#EXT-X-BYTERANGE:1000@0\n"
            "#EXTINF:6.000 tvg-id=\"a\" group-title=\"g\",T\n"
            "b.ts?t=2?x=1\n");
}

TEST(EncodeMedia, Cues) {
  // The attribute syntax leaves TIME out when the time is zero, but the cue tag syntax still
  // writes CUE-OUT:0. A cue text with a Start adds an OATCLS line in front, and with a Mid it goes
  // into the CUE-OUT-CONT line instead. The value 7 is none of the types used above, and such a
  // cue writes nothing.
  struct Case {
    SCTE35Syntax syntax;
    SCTE35CueType type;
    const char* cue;
    double time, elapsed;
    const char* want;
  } cases[] = {
      {SCTE35Syntax::Attributes, SCTE35CueType::Start, "/DA", 0, 0, "#EXT-SCTE35:CUE=\"/DA\"\n"},
      {SCTE35Syntax::Attributes, SCTE35CueType::Start, "/DA", 30.5, 0, "#EXT-SCTE35:CUE=\"/DA\",TIME=30.5\n"},
      {SCTE35Syntax::CueTags, SCTE35CueType::Start, "", 0, 0, "#EXT-X-CUE-OUT:0\n"},
      {SCTE35Syntax::CueTags, SCTE35CueType::Start, "/DA", 30, 0, "#EXT-OATCLS-SCTE35:/DA\n#EXT-X-CUE-OUT:30\n"},
      {SCTE35Syntax::CueTags, SCTE35CueType::Mid, "/DA", 30, 0.1,
       "#EXT-X-CUE-OUT-CONT:ElapsedTime=0.1,Duration=30,SCTE35=/DA\n"},
      {SCTE35Syntax::CueTags, SCTE35CueType::End, "", 0, 0, "#EXT-X-CUE-IN\n"},
      {SCTE35Syntax::CueTags, static_cast<SCTE35CueType>(7), "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [p, err] = NewMediaPlaylist(0, 2);
    ASSERT_FALSE(p->Append("a", 1, ""));
    auto s = std::make_shared<SCTE>();
    s->Syntax = c.syntax;
    s->CueType = c.type;
    s->Cue = c.cue;
    s->Time = c.time;
    s->Elapsed = c.elapsed;
    ASSERT_FALSE(p->SetSCTE35(s));
    // The cue lines belong between the header and the segment's EXTINF line, and the rest of the
    // playlist must be the same for each row.
    EXPECT_EQ(p->String(), std::string("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                       "#EXT-X-TARGETDURATION:1\n") +
                               c.want + "#EXTINF:1.000,\na\n");
  }
}

TEST(EncodeMaster, RenditionsVariantsAndArgs) {
  auto m = NewMasterPlaylist();
  // These arguments are added to the variant URIs, with an ampersand where the URI already has a
  // query (a.m3u8?t=2&x=1) and a question mark where it has none (b.m3u8?x=1). The URIs of the
  // rendition and of the I-frame stream stay without them.
  m->Args = "x=1";
  m->SetIndependentSegments(true);
  auto audio = std::make_shared<Alternative>();
  audio->Type = "AUDIO";
  audio->GroupId = "aud";
  audio->Name = "English";
  audio->Language = "en";
  audio->Default = true;
  audio->Autoselect = "YES";
  audio->URI = "en.m3u8";
  audio->Channels = "2";
  auto untyped = std::make_shared<Alternative>();
  untyped->GroupId = "g";
  VariantParams vp;
  vp.Bandwidth = 1280000;
  vp.AverageBandwidth = 1000000;
  vp.Codecs = "avc1.4d401f,mp4a.40.2";
  vp.Resolution = "640x360";
  vp.Audio = "aud";
  // NONE is a keyword and is written without quotes, while a group name such as cc1, set for the
  // second variant, is quoted.
  vp.Captions = "NONE";
  vp.FrameRate = 29.97;
  vp.Alternatives = {audio, untyped};
  m->Append("a.m3u8?t=2", nullptr, vp);
  // The same struct is edited and passed again. The first variant's expected line keeps its frame
  // rate and NONE captions, so the playlist must not see these later edits. The audio rendition
  // now belongs to both variants but has to be listed once. A frame rate of zero drops the
  // attribute.
  vp.Alternatives = {audio};
  vp.Captions = "cc1";
  vp.FrameRate = 0;
  vp.Name = "hi";
  vp.Subtitles = "subs";
  vp.Video = "v";
  vp.VideoRange = "SDR";
  vp.HDCPLevel = "NONE";
  m->Append("b.m3u8", nullptr, vp);
  // An I-frame stream carries its URI as an attribute instead of on a line of its own. Audio and
  // Name are set here to show that they are not written for this kind of variant.
  VariantParams iframe;
  iframe.Iframe = true;
  iframe.Bandwidth = 9;
  iframe.Audio = "aud";
  iframe.Name = "n";
  iframe.Codecs = "avc1";
  iframe.Video = "v";
  m->Append("if.m3u8", nullptr, iframe);
  EXPECT_EQ(m->String(),
            "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES,"
            "LANGUAGE=\"en\",URI=\"en.m3u8\",CHANNELS=\"2\"\n"
            "#EXT-X-MEDIA:,GROUP-ID=\"g\",DEFAULT=NO\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,"
            "CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=640x360,AUDIO=\"aud\",CLOSED-CAPTIONS=NONE,"
            "FRAME-RATE=29.970\n"
            "a.m3u8?t=2&x=1\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,"
            "CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=640x360,AUDIO=\"aud\",VIDEO=\"v\","
            "CLOSED-CAPTIONS=\"cc1\",SUBTITLES=\"subs\",NAME=\"hi\",VIDEO-RANGE=SDR,HDCP-LEVEL=NONE\n"
            "b.m3u8?x=1\n"
            "#EXT-X-I-FRAME-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=9,CODECS=\"avc1\",VIDEO=\"v\",URI=\"if.m3u8\"\n");
}

TEST(NumberForms, Table) {
  // Edge cases by function: the shortest form writes 1e21 in full, without an exponent.
  // AppendCeilInt rounds towards positive infinity, so -1.5 gives -1, stops at the largest signed
  // 64-bit value for infinity, and turns NaN into 0.
  struct Case {
    void (*fn)(std::string&, double);
    double v;
    const char* want;
  } cases[] = {
      {AppendShortestFloat, 2.5, "2.5"},
      {AppendShortestFloat, 30, "30"},
      {AppendShortestFloat, 0.1, "0.1"},
      {AppendShortestFloat, 1e21, "1000000000000000000000"},
      {AppendShortestFloat, HUGE_VAL, "+Inf"},
      {AppendShortestFloat, std::nan(""), "NaN"},
      {AppendFixed3, 29.97, "29.970"},
      {AppendFixed3, -1, "-1.000"},
      {AppendDuration3, 9.97663, "9.977"},
      {AppendDuration3, 10, "10.000"},
      {AppendDuration3, 1e300, "+Inf"},
      {AppendCeilInt, 9.2, "10"},
      {AppendCeilInt, -1.5, "-1"},
      {AppendCeilInt, HUGE_VAL, "9223372036854775807"},
      {AppendCeilInt, std::nan(""), "0"},
  };
  for (const auto& c : cases) {
    std::string s;
    c.fn(s, c.v);
    EXPECT_EQ(s, c.want);
  }
}

TEST(DateTimeForm, Writer) {
  // Fractions lose their trailing zeros but keep up to nine digits. Offsets may be read without a
  // colon or without minutes and are written in full, with a zero offset becoming Z.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2020-01-02T03:04:05.500Z", "2020-01-02T03:04:05.5Z"},
      {"2020-01-02T03:04:05+08:00", "2020-01-02T03:04:05+08:00"},
      {"2020-01-02T03:04:05.000000001-0930", "2020-01-02T03:04:05.000000001-09:30"},
      {"2020-01-02T03:04:05+00", "2020-01-02T03:04:05Z"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    auto [t, err] = FullTimeParse(c.in);
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(FormatRFC3339(t), c.out);
  }
  // The second member of the result is the error. February 29 exists in 2024, accepted above, but
  // not in 2023; hour 24 is refused, and so is text after a complete time.
  EXPECT_TRUE(FullTimeParse("2023-02-29T00:00:00Z").second);
  EXPECT_TRUE(FullTimeParse("2023-01-01T24:00:00Z").second);
  EXPECT_TRUE(FullTimeParse("2023-01-01T00:00:00Zjunk").second);
}

}  // namespace
}  // namespace hls::m3u8
