/*
 * Checks a push-style gzip decoder and a pull-style reader against streams made by zlib. Gzip and
 * Sample build the input; DecodePush slices it into GzipDecoder::Feed and then calls Finish, while
 * DecodePull puts a TrickleReader under a GzipReader, calls Init and reads to the end. Several
 * tests send the same bytes through both forms with different slice sizes, so a result that
 * depends on where the input was split shows up as a mismatch. The tests share no state.
 */
#include "net/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace hls::net {
namespace {

// gzip member of data made by zlib itself; name, when given, goes into the
// header (FNAME) so the header is longer than its 10 fixed bytes.
std::string Gzip(std::string_view data, int level = Z_DEFAULT_COMPRESSION, const char* name = nullptr) {
  // Zeroing leaves the allocator hooks null, which tells deflateInit2 to use zlib's own.
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  if (name) {
    h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    // This has to fall between deflateInit2 and the first deflate call. zlib keeps only the
    // pointer, so h and name must stay alive until the header is written.
    deflateSetHeader(&z, &h);
  }
  // Sized so that one Z_FINISH call can complete; with too little room deflate would not return
  // Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Drops the unused tail, whose zero bytes would otherwise follow the trailer as part of the
  // stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text that compresses somewhat but not trivially.
std::string Sample(size_t n) {
  std::string s;
  s.reserve(n);
  // A fixed seed gives the same text on each run; the unsigned product simply wraps.
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "#EXTINF:4.000,\nseg" + std::to_string(x % 1000) + ".ts\n";
  }
  // The loop overshoots by part of a line, so this cuts the text to exactly n bytes.
  s.resize(n);
  return s;
}

// out keeps whatever was delivered before a failure. finishErr stays empty when feedErr is set,
// because Finish is then not called.
struct DecodeResult {
  std::string out;
  Error feedErr;
  Error finishErr;
};

DecodeResult DecodePush(std::string_view gz, size_t step) {
  GzipDecoder d;
  DecodeResult r;
  // Stops at the first error. substr shortens the last slice: 10 bytes with step 7 are fed as 7
  // and 3. Empty input skips the loop, leaving Finish to report it. step must not be 0.
  for (size_t i = 0; i < gz.size() && !r.feedErr; i += step) {
    r.feedErr = d.Feed(gz.substr(i, step), [&](std::string_view chunk) {
      EXPECT_LE(chunk.size(), kGzipChunk);
      r.out.append(chunk);
      return Error();
    });
  }
  if (!r.feedErr) r.finishErr = d.Finish();
  return r;
}

// A source that hands out at most `step` bytes per read.
class TrickleReader final : public io::Reader {
 public:
  // Keeps a view, so the string behind s must outlive the reader. failAtEnd, when set, takes the
  // place of end of stream once the bytes run out.
  TrickleReader(std::string_view s, size_t step, Error failAtEnd = {}) : s_(s), step_(step), fail_(failAtEnd) {}
  io::ReadResult Read(char* p, size_t n) override {
    if (s_.empty()) return {0, fail_ ? fail_ : io::Eof()};
    size_t k = std::min({n, step_, s_.size()});
    std::memcpy(p, s_.data(), k);
    s_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view s_;
  size_t step_;
  Error fail_;
};

// Reads everything through a GzipReader with a read buffer of bufSize.
Error DecodePull(std::string_view gz, size_t srcStep, size_t bufSize, std::string& out) {
  TrickleReader src(gz, srcStep);
  GzipReader r(src);
  // An error from Init is returned as it is, even end of stream, so an empty source counts as a
  // failure here. End of stream from Read below means success.
  if (Error e = r.Init()) return e;
  std::vector<char> buf(bufSize);
  for (;;) {
    io::ReadResult rr = r.Read(buf.data(), buf.size());
    EXPECT_TRUE(rr.n > 0 || rr.err);
    // Append before looking at the error, since a read may bring bytes and an error together.
    out.append(buf.data(), rr.n);
    if (rr.err) return rr.err.Is(io::Eof()) ? Error() : rr.err;
  }
}

TEST(Gzip, RoundTripAnyChunking) {
  const std::string inputs[] = {"", "hello, world\n", Sample(300 * 1024)};
  for (const std::string& in : inputs) {
    for (const char* name : {static_cast<const char*>(nullptr), "playlist.m3u8"}) {
      std::string gz = Gzip(in, Z_DEFAULT_COMPRESSION, name);
      // The first step exceeds the stream, so everything arrives in a single Feed.
      for (size_t step : {gz.size() + 1, size_t{1}, size_t{7}, size_t{4096}}) {
        DecodeResult r = DecodePush(gz, step);
        EXPECT_FALSE(r.feedErr) << r.feedErr.Text();
        EXPECT_FALSE(r.finishErr) << r.finishErr.Text();
        EXPECT_EQ(r.out, in) << "push step " << step;
      }
      // Pairs of source step and read buffer size. With 5000 and 7, one source read can yield far
      // more output than the caller's buffer takes, so the rest must wait for later reads.
      for (auto [srcStep, buf] : {std::pair<size_t, size_t>{1, 1}, {3, 100}, {1 << 20, 1 << 16}, {5000, 7}}) {
        std::string out;
        Error e = DecodePull(gz, srcStep, buf, out);
        EXPECT_FALSE(e) << e.Text();
        EXPECT_EQ(out, in) << "pull " << srcStep << "/" << buf;
      }
    }
  }
}

TEST(Gzip, ConcatenatedMembers) {
  std::string a = Sample(1000), b = "second member\n", c = Sample(70000);
  // The empty member adds a header and trailer but no output; decoding has to carry on past it to
  // reach c.
  std::string gz = Gzip(a) + Gzip(b) + Gzip("") + Gzip(c);
  for (size_t step : {size_t{1}, size_t{13}, gz.size()}) {
    DecodeResult r = DecodePush(gz, step);
    EXPECT_FALSE(r.feedErr);
    EXPECT_FALSE(r.finishErr);
    EXPECT_EQ(r.out, a + b + c);
    std::string out;
    EXPECT_FALSE(DecodePull(gz, step, 333, out));
    EXPECT_EQ(out, a + b + c);
  }
}

TEST(Gzip, HeaderDoneOnlyAfterWholeHeader) {
  std::string gz = Gzip("data", Z_DEFAULT_COMPRESSION, "name.txt");  // 10 fixed bytes + "name.txt\0"
  GzipDecoder d;
  auto sink = [](std::string_view) { return Error(); };
  EXPECT_FALSE(d.Feed(std::string_view(gz).substr(0, 10), sink));
  EXPECT_FALSE(d.headerDone());
  // Bytes 10 to 17 are the eight letters of the name. The header ends only with the zero byte at
  // offset 18, fed next.
  EXPECT_FALSE(d.Feed(std::string_view(gz).substr(10, 8), sink));
  EXPECT_FALSE(d.headerDone());
  EXPECT_FALSE(d.Feed(std::string_view(gz).substr(18, 1), sink));
  EXPECT_TRUE(d.headerDone());

  GzipDecoder plain;
  std::string gz2 = Gzip("data");
  EXPECT_FALSE(plain.Feed(std::string_view(gz2).substr(0, 9), sink));
  EXPECT_FALSE(plain.headerDone());
  EXPECT_FALSE(plain.Feed(std::string_view(gz2).substr(9, 1), sink));
  EXPECT_TRUE(plain.headerDone());
}

TEST(Gzip, Failures) {
  const std::string in = Sample(50000);
  const std::string gz = Gzip(in);
  // Changes one byte in a copy, leaving gz intact for the other cases. With no name in the header,
  // offset 10 is the first compressed byte; the last eight bytes are the checksum and then the
  // length. Flipping a bit with ^ 1 guarantees a different value, and 0x07 sets both block type
  // bits, which is the reserved type.
  auto with = [&](size_t pos, char v) {
    std::string s = gz;
    s[pos] = v;
    return s;
  };
  struct Case {
    const char* what;
    std::string data;
    const char* err;
  } cases[] = {
      {"empty", "", "end of stream"},
      {"not gzip", "#EXTM3U\n#EXT-X-VERSION:3\n", "gunzip: not a gzip stream"},
      {"bad magic", with(1, 0x00), "gunzip: not a gzip stream"},
      {"bad method", with(2, 7), "gunzip: not a gzip stream"},
      {"reserved flags", with(3, static_cast<char>(0xe0)), "gunzip: not a gzip stream"},
      {"cut in header", gz.substr(0, 5), "stream ended early"},
      {"cut after header", gz.substr(0, 10), "stream ended early"},
      {"cut in data", gz.substr(0, gz.size() / 2), "stream ended early"},
      {"cut in trailer", gz.substr(0, gz.size() - 3), "stream ended early"},
      {"bad crc", with(gz.size() - 8, static_cast<char>(gz[gz.size() - 8] ^ 1)), "gunzip: checksum mismatch"},
      {"bad length", with(gz.size() - 1, static_cast<char>(gz[gz.size() - 1] ^ 1)), "gunzip: checksum mismatch"},
      {"reserved block type", with(10, 0x07), "gunzip: corrupt data at byte 11"},
      {"garbage after member", gz + "junk", "gunzip: not a gzip stream"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, c.data.size() + 1}) {
      DecodeResult r = DecodePush(c.data, step);
      Error e = r.feedErr ? r.feedErr : r.finishErr;
      EXPECT_EQ(e.Text(), c.err) << c.what << " push step " << step;
      std::string out;
      EXPECT_EQ(DecodePull(c.data, step, 4096, out).Text(), c.err)
          << c.what << " pull step " << step;
    }
  }
  // An empty source reports the end itself from Init, for callers to refuse.
  TrickleReader empty("", 1);
  GzipReader r(empty);
  EXPECT_TRUE(r.Init().Is(io::Eof()));
}

// Cut anywhere, the stream gives the same output and error through both
// forms and any chunking: nothing decoded is held back at the end.
TEST(Gzip, EveryCutPointAgrees) {
  const std::string gz = Gzip(Sample(3000)) + Gzip("x");
  for (size_t cut = 0; cut <= gz.size(); ++cut) {
    std::string_view part = std::string_view(gz).substr(0, cut);
    // The single-slice push run is the reference for the other three. Cut 0 and the full length
    // are both included, and the + 1 keeps the step above zero for an empty part.
    DecodeResult whole = DecodePush(part, part.size() + 1);
    DecodeResult bytes = DecodePush(part, 1);
    Error wholeErr = whole.feedErr ? whole.feedErr : whole.finishErr;
    Error bytesErr = bytes.feedErr ? bytes.feedErr : bytes.finishErr;
    EXPECT_EQ(whole.out, bytes.out) << cut;
    EXPECT_EQ(wholeErr.Text(), bytesErr.Text()) << cut;
    for (size_t srcStep : {part.size() + 1, size_t{1}}) {
      std::string out;
      Error e = DecodePull(part, srcStep, 4096, out);
      EXPECT_EQ(out, whole.out) << cut << " pull " << srcStep;
      EXPECT_EQ(e.Text(), wholeErr.Text()) << cut << " pull " << srcStep;
    }
  }
}

TEST(Gzip, ReaderInitReportsHeaderErrorsOnly) {
  std::string gz = Gzip(Sample(10000));
  // Replaces the third byte, the compression method, with 9; gzip defines only 8 (deflate).
  std::string bad = "\x1f\x8b\x09" + gz.substr(3);
  TrickleReader s1(bad, 1);
  GzipReader r1(s1);
  EXPECT_TRUE(r1.Init().Is(ErrGzipHeader()));
  char c;
  EXPECT_TRUE(r1.Read(&c, 1).err.Is(ErrGzipHeader()));  // sticks

  // A corrupt body is not noticed by Init: it reads no further than the header.
  std::string corrupt = gz;
  corrupt[10] = 0x07;
  TrickleReader s2(corrupt, 1);
  GzipReader r2(s2);
  EXPECT_FALSE(r2.Init());
  io::ReadResult rr = r2.Read(&c, 1);
  EXPECT_EQ(rr.err.Text(), "gunzip: corrupt data at byte 11");
}

TEST(Gzip, SourceErrorsPropagate) {
  std::string gz = Gzip(Sample(10000));
  Error reset("connection reset by peer");
  // Half the stream arrives and then the source fails. The reader must hand on that error rather
  // than report a stream that ended early.
  TrickleReader src(std::string_view(gz).substr(0, gz.size() / 2), 100, reset);
  GzipReader r(src);
  ASSERT_FALSE(r.Init());
  std::string out;
  EXPECT_TRUE(io::ReadAll(r, out).Is(reset));
}

TEST(Gzip, OwningReader) {
  std::string gz = Gzip("owned");
  GzipReader r(std::make_unique<io::StringReader>(gz));
  std::string out;
  // Init is not called in this test, so reading alone has to get through the header.
  EXPECT_FALSE(io::ReadAll(r, out));
  EXPECT_EQ(out, "owned");
}

// 100 MB of zeros from about 100 KB: decoded in bounded chunks, and a sink
// that refuses more stops the decoder for good.
TEST(Gzip, BombStreamsInBoundedChunks) {
  const size_t total = 100u << 20;
  std::string gz;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string buf(1 << 16, '\0');
    // Runs 101 times: 100 rounds feed 1 MiB of zeros, and the last, with done equal to total,
    // feeds nothing and finishes the stream.
    for (size_t done = 0; done <= total; done += zeros.size()) {
      bool last = done == total;
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        gz.append(buf.data(), buf.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  ASSERT_LT(gz.size(), 200u * 1024);

  GzipDecoder d;
  size_t got = 0, chunks = 0;
  for (size_t i = 0; i < gz.size(); i += 16 * 1024) {
    ASSERT_FALSE(d.Feed(std::string_view(gz).substr(i, 16 * 1024), [&](std::string_view c) {
      EXPECT_LE(c.size(), kGzipChunk);
      got += c.size();
      ++chunks;
      return Error();
    }));
  }
  EXPECT_FALSE(d.Finish());
  EXPECT_EQ(got, total);
  // With chunks capped at kGzipChunk, fewer calls than this could not have delivered the total.
  EXPECT_GE(chunks, total / kGzipChunk);

  Error tooBig("body too large");
  GzipDecoder limited;
  size_t seen = 0;
  auto sink = [&](std::string_view c) {
    seen += c.size();
    // The chunk is counted before the comparison, so the one that crosses 1 MiB is included and
    // seen can pass the limit by at most one chunk.
    return seen > (1u << 20) ? tooBig : Error();
  };
  EXPECT_TRUE(limited.Feed(gz, sink).Is(tooBig));
  EXPECT_LE(seen, (1u << 20) + kGzipChunk);
  EXPECT_TRUE(limited.Feed("more", sink).Is(tooBig));
  EXPECT_TRUE(limited.Finish().Is(tooBig));
}

}  // namespace
}  // namespace hls::net
