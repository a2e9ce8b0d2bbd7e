#include "net/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace hls::net {

const Error& ErrGzipHeader() {
  static const Error e("gunzip: not a gzip stream");
  return e;
}

const Error& ErrGzipChecksum() {
  static const Error e("gunzip: checksum mismatch");
  return e;
}

const Error& ErrUnexpectedEOF() {
  return io::UnexpectedEof();
}

namespace detail {

// One zlib inflate stream in gzip mode, shared by the push and pull forms.
struct Inflater {
  z_stream z{};
  gz_header head{};
  bool ok = false;         // inflateInit2 succeeded
  bool started = false;    // some input has been seen
  bool between = false;    // a member has ended; the next byte starts another
  bool headerDone = false; // the first member's header is complete
  uint64_t offset = 0;     // compressed bytes consumed
  Error err;               // sticky

  Inflater() {
    ok = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
    if (!ok) {
      err = Error("gunzip: zlib could not start");
      return;
    }
    WatchHeader();
  }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }

  void WatchHeader() {
    head = gz_header{};  // no buffers: name, comment and extra are skipped
    inflateGetHeader(&z, &head);
  }

  // Runs inflate once over [in, in+inLen) into out[0, cap). cap may be 0
  // to read only the header. Advances in/inLen and reports the output size.
  Error Step(const char*& in, size_t& inLen, char* out, size_t cap, size_t& produced) {
    produced = 0;
    if (err) return err;
    if (between) {
      if (inLen == 0) return {};
      // Another member follows: same stream, fresh header and trailer.
      inflateReset(&z);
      WatchHeader();
      between = false;
    }
    if (inLen > 0) started = true;
    char dummy;
    uInt given = static_cast<uInt>(std::min<size_t>(inLen, UINT_MAX));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = given;
    z.next_out = reinterpret_cast<Bytef*>(cap ? out : &dummy);
    z.avail_out = static_cast<uInt>(std::min<size_t>(cap, UINT_MAX));
    uInt room = z.avail_out;
    int ret = inflate(&z, Z_NO_FLUSH);
    size_t used = given - z.avail_in;
    in += used;
    inLen -= used;
    offset += used;
    produced = room - z.avail_out;
    if (head.done == 1) headerDone = true;
    switch (ret) {
      case Z_OK:
      case Z_BUF_ERROR:  // only "needs more input or output"
        return {};
      case Z_STREAM_END:
        between = true;
        return {};
      case Z_DATA_ERROR:
        if (head.done != 1) {
          err = ErrGzipHeader();
        } else if (z.msg && (std::strcmp(z.msg, "incorrect data check") == 0 ||
                             std::strcmp(z.msg, "incorrect length check") == 0)) {
          err = ErrGzipChecksum();
        } else {
          err = Error("gunzip: corrupt data at byte " + std::to_string(offset));
        }
        return err;
      case Z_MEM_ERROR:
        err = Error("gunzip: out of memory");
        return err;
      default:
        err = Error("gunzip: corrupt data at byte " + std::to_string(offset));
        return err;
    }
  }

  // The error for input that ends here.
  Error AtEnd() const {
    if (err) return err;
    if (!started) return io::Eof();
    if (between) return {};
    return ErrUnexpectedEOF();
  }
};

}  // namespace detail

GzipDecoder::GzipDecoder() : z_(std::make_unique<detail::Inflater>()), out_(new char[kGzipChunk]) {}
GzipDecoder::~GzipDecoder() = default;

bool GzipDecoder::headerDone() const { return z_->headerDone; }

Error GzipDecoder::Feed(std::string_view in, const Sink& sink) {
  const char* p = in.data();
  size_t left = in.size();
  for (;;) {
    size_t before = left;
    bool wasBetween = z_->between;
    size_t produced;
    Error e = z_->Step(p, left, out_.get(), kGzipChunk, produced);
    if (produced > 0) {
      if (Error se = sink(std::string_view(out_.get(), produced))) {
        z_->err = se;
        return se;
      }
    }
    if (e) return e;
    if (left == 0 && (z_->between || produced < kGzipChunk)) return {};
    // Guard against a stalled stream rather than spinning.
    if (produced == 0 && left == before && wasBetween == z_->between) {
      z_->err = Error("gunzip: corrupt data at byte " + std::to_string(z_->offset));
      return z_->err;
    }
  }
}

Error GzipDecoder::Finish() { return z_->AtEnd(); }

namespace {
constexpr size_t kInputChunk = 32 * 1024;
}

GzipReader::GzipReader(io::Reader& src)
    : src_(src), z_(std::make_unique<detail::Inflater>()), in_(new char[kInputChunk]) {}

GzipReader::GzipReader(std::unique_ptr<io::Reader> src)
    : owned_(std::move(src)), src_(*owned_), z_(std::make_unique<detail::Inflater>()), in_(new char[kInputChunk]) {}

GzipReader::~GzipReader() = default;

bool GzipReader::Fill() {
  if (srcEof_ || srcErr_) return false;
  for (;;) {
    io::ReadResult r = src_.Read(in_.get(), kInputChunk);
    next_ = in_.get();
    avail_ = r.n;
    if (r.err) {
      if (r.err.Is(io::Eof())) {
        srcEof_ = true;
      } else {
        srcErr_ = r.err;
      }
    }
    if (r.n > 0) return true;
    if (r.err) return false;
  }
}

Error GzipReader::Init() {
  if (inited_) return initErr_;
  inited_ = true;
  while (!z_->headerDone) {
    if (avail_ == 0 && !Fill()) {
      initErr_ = srcErr_ ? srcErr_ : z_->AtEnd();
      if (!initErr_) initErr_ = ErrUnexpectedEOF();
      return initErr_;
    }
    size_t produced;
    // No output room: only the header is read, the data stays buffered.
    if (Error e = z_->Step(next_, avail_, nullptr, 0, produced)) {
      initErr_ = e;
      return e;
    }
    if (z_->between) break;  // cannot happen before any data; be safe
  }
  // Reading the header without output room may have decoded the start of
  // the data too (a literal waiting for room): let the first Read flush it.
  pendingOut_ = true;
  return {};
}

io::ReadResult GzipReader::Read(char* p, size_t n) {
  if (n == 0) return {};
  if (Error e = Init()) return {0, e};
  for (;;) {
    if (z_->err) return {0, z_->err};
    bool haveWork = avail_ > 0 || (pendingOut_ && !z_->between);
    if (haveWork) {
      size_t before = avail_;
      bool wasBetween = z_->between;
      size_t produced;
      Error e = z_->Step(next_, avail_, p, n, produced);
      pendingOut_ = produced == n;
      if (produced > 0) return {produced, {}};  // a decoding error shows on the next call
      if (e) return {0, e};
      if (avail_ == before && wasBetween == z_->between && avail_ > 0) {
        z_->err = Error("gunzip: corrupt data at byte " + std::to_string(z_->offset));
        return {0, z_->err};
      }
      continue;
    }
    if (!Fill()) {
      if (srcErr_) return {0, srcErr_};
      Error end = z_->AtEnd();
      return {0, end ? end : io::Eof()};
    }
  }
}

}  // namespace hls::net
