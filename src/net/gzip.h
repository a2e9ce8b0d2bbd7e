// Streaming gzip decompression (zlib). Output is produced in bounded chunks,
// so a small body that inflates to gigabytes never needs more than one chunk
// of memory. Concatenated gzip members decode as one stream.
//
// Errors: ErrGzipHeader() (bad magic, method or flags, or garbage after a
// member), ErrGzipChecksum() (CRC or length trailer mismatch), "gunzip:
// corrupt data at byte N" (bad deflate data), io::UnexpectedEof() (the
// stream stops inside a member) and io::Eof() when the input holds no byte
// at all.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace hls::net {

// Largest piece of output handed to a sink or returned by one Read.
inline constexpr size_t kGzipChunk = 64 * 1024;

const Error& ErrGzipHeader();    // "gunzip: not a gzip stream"
const Error& ErrGzipChecksum();  // "gunzip: checksum mismatch"
const Error& ErrUnexpectedEOF(); // io::UnexpectedEof()

namespace detail {
struct Inflater;
}

// Push-style decoder: feed compressed bytes as they arrive, receive the
// decompressed bytes through the sink.
class GzipDecoder {
 public:
  using Sink = std::function<Error(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes in and calls sink with each piece of output (at most kGzipChunk
  // bytes). An error from the sink stops decoding and is returned, as is a
  // decoding error; either one sticks to every later call.
  Error Feed(std::string_view in, const Sink& sink);
  // Ends the input: an error when the stream stops inside a member.
  Error Finish();
  // True once the first member's header has been read and checked.
  bool headerDone() const;

 private:
  std::unique_ptr<detail::Inflater> z_;
  std::unique_ptr<char[]> out_;
};

// Pull-style decompressor over a byte stream.
class GzipReader final : public io::Reader {
 public:
  // Borrows src, which must outlive the reader.
  explicit GzipReader(io::Reader& src);
  // Owns src.
  explicit GzipReader(std::unique_ptr<io::Reader> src);
  ~GzipReader() override;

  // Reads and checks the gzip header at once; call right after
  // construction to learn of a bad header before reading any data (Read
  // calls it on its own otherwise). Returns the same error every time.
  Error Init();
  io::ReadResult Read(char* p, size_t n) override;

 private:
  // Reads more compressed input; false at the end of the source or on its error.
  bool Fill();

  std::unique_ptr<io::Reader> owned_;
  io::Reader& src_;
  std::unique_ptr<detail::Inflater> z_;
  std::unique_ptr<char[]> in_;
  const char* next_ = nullptr;
  size_t avail_ = 0;
  bool srcEof_ = false;
  bool pendingOut_ = false;  // zlib may hold output without needing input
  bool inited_ = false;
  Error srcErr_;
  Error initErr_;
};

}  // namespace hls::net
