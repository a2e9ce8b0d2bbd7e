// Response body stages. A body is read asynchronously, chunk by chunk; a
// stage that replaces a body owns the one it reads from, so destroying the
// outermost stage closes every stage and finally the upstream response.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/async_io.h"
#include "net/header.h"
#include "net/transport.h"
#include "relay/limits.h"
#include "relay/playlist_memo.h"

namespace hls::relay {

// A body stage. The copy sends the response head ahead of a body that is
// not Ready yet.
using Body = io::AsyncReader;

// The upstream response as the response modifier edits it.
struct UpstreamResponse {
  int status = 0;
  net::Header header;
  // Declared body length: nullopt when unknown. Rewriters set it to 0, which
  // counts as declared for the flush rule.
  std::optional<uint64_t> contentLength;
  std::unique_ptr<Body> body;
  // The remembered playlist the request went upstream conditional on, kept
  // for a 304 that confirms it.
  std::optional<PlaylistMemo::Hit> remembered;
};

// Reads the upstream response's body; owns the upstream response. While the
// body lives, *handle points at the response (for cancelling a stalled read),
// and it is cleared when the body goes.
std::unique_ptr<Body> UpstreamBody(std::unique_ptr<net::ClientResponse> resp,
                                   std::shared_ptr<net::ClientResponse*> handle = nullptr);
// In-memory text; owns nothing else but the claim on the memory budget
// that covers it, given back when the body goes.
std::unique_ptr<Body> MemoryBody(std::string text, MemoryBudget::Claim claim = {});
// In-memory text shared with others (a remembered playlist).
std::unique_ptr<Body> MemoryBody(std::shared_ptr<const std::string> text, MemoryBudget::Claim claim = {});
// The bytes an in-memory body has still to give, or nullopt for any other
// body: they can be written as they are, without a copy.
std::optional<std::string_view> MemoryRest(const Body& b);
// Yields prefix first, then the rest of src.
std::unique_ptr<Body> PrefixBody(std::string prefix, std::unique_ptr<Body> src);

// gzip decompression of src. Init reads the gzip header at once and returns
// its error; output is produced in bounded pieces as the reader asks.
class GunzipBody;
std::unique_ptr<GunzipBody> MakeGunzipBody(std::unique_ptr<Body> src);
class GunzipBody : public Body {
 public:
  virtual boost::asio::awaitable<Error> Init() = 0;
};

// SRT converted to WebVTT while it streams.
std::unique_ptr<Body> SrtBody(std::unique_ptr<Body> src);

// Text read whole into memory. A small text lives on the heap; past
// kMappedFrom bytes it moves to pages mapped for it alone, which grow in
// place and go straight back to the system when freed, so that a large
// playlist leaves nothing behind in the heap of the thread that read it
// (a thread's heap keeps its free top for later) and is never copied as
// it grows.
class TextBuffer {
 public:
  static constexpr size_t kMappedFrom = 256u << 10;

  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { clear(); }

  std::string_view view() const { return std::string_view(mapped_ ? mapped_ : heap_.get(), size_); }
  size_t size() const { return size_; }
  // Bytes taken for the text, used or not.
  size_t capacity() const { return mapped_ ? mappedCap_ : heapCap_; }
  // The capacity reserve() gives for a text of need bytes in all: doubling
  // on the heap, whole MiBs once mapped.
  size_t Grown(size_t need) const;
  // At least n bytes of room in all. Throws std::bad_alloc when the system
  // has no memory to give.
  void reserve(size_t n);
  void append(std::string_view s);
  // The room after the text, capacity() - size() bytes, for a reader to
  // fill; commit(n) adds the first n of them to the text.
  char* spare() { return (mapped_ ? mapped_ : heap_.get()) + size_; }
  void commit(size_t n) { size_ += n; }
  // The text, leaving the buffer empty; taken without a copy while it
  // lives on the heap.
  OwnedText Take();
  // Frees everything.
  void clear();

 private:
  std::unique_ptr<char[]> heap_;
  char* mapped_ = nullptr;
  size_t size_ = 0, heapCap_ = 0, mappedCap_ = 0;
};

// Reads the whole body, failing once more than cap bytes arrived (0: no
// cap) or once claim cannot cover the memory out takes (ErrOverBudget()).
// sizeHint, when known, is reserved at once; without it, a text under
// TextBuffer::kMappedFrom starts with room for the last one read so on this
// thread, and an eighth more.
boost::asio::awaitable<Error> ReadAllCapped(Body& b, size_t cap, TextBuffer& out, MemoryBudget::Claim& claim,
                                            std::optional<uint64_t> sizeHint = std::nullopt);
const Error& ErrOverBudget();

}  // namespace hls::relay
