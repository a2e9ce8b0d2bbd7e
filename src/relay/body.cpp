#include "relay/body.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "net/gzip.h"
#include "relay/metrics.h"
#include "subtitles/converter.h"

namespace hls::relay {

namespace asio = boost::asio;

namespace {

constexpr size_t kChunk = 64 * 1024;

// Hands out bytes from a pending buffer first.
io::ReadResult TakePending(std::string& pending, size_t& off, char* p, size_t n) {
  // Needs off <= pending.size(), or the subtraction wraps. Ten pending bytes read with n = 4 go
  // out as 4, 4 and 2; the last call resets text and offset together, so the buffer can be filled
  // again from the start.
  size_t k = std::min(n, pending.size() - off);
  std::memcpy(p, pending.data() + off, k);
  off += k;
  if (off == pending.size()) {
    pending.clear();
    off = 0;
  }
  return {k, {}};
}

class Upstream final : public Body {
 public:
  Upstream(std::unique_ptr<net::ClientResponse> r, std::shared_ptr<net::ClientResponse*> handle)
      : r_(std::move(r)), handle_(std::move(handle)) {
    if (handle_) *handle_ = r_.get();
  }
  ~Upstream() override {
    // Other holders of the shared cell reach the response through it, so it is set to null before
    // the response is closed and freed.
    if (handle_) *handle_ = nullptr;
    if (r_) {
      // The bytes of the last read are not counted yet; no later read will do it.
      count();
      r_->Close();
    }
  }
  // The bytes of each read are counted as the next one starts (or at the
  // end), so a read costs no coroutine frame of its own here.
  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    count();
    return r_->Read(p, n);
  }
  bool Ready() const override { return r_->Ready(); }
  io::RawSource* Raw() override {
    count();
    return r_->Raw();
  }

 private:
  void count() {
    if (!Metrics()) return;
    // BodyBytesRead is a running total: with 1000 counted before and 1500 now, 500 are added.
    const uint64_t now = r_->BodyBytesRead();
    CountUpstreamBytes(now - counted_);
    counted_ = now;
  }

  std::unique_ptr<net::ClientResponse> r_;
  uint64_t counted_ = 0;
  std::shared_ptr<net::ClientResponse*> handle_;
};

class Memory final : public Body {
 public:
  Memory(std::shared_ptr<const std::string> s, MemoryBudget::Claim claim)
      : claim_(std::move(claim)), s_(std::move(s)) {}
  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    if (off_ >= s_->size()) co_return io::ReadResult{0, io::Eof()};
    size_t k = std::min(n, s_->size() - off_);
    std::memcpy(p, s_->data() + off_, k);
    off_ += k;
    co_return io::ReadResult{k, {}};
  }
  bool Ready() const override { return true; }
  std::string_view rest() const { return std::string_view(*s_).substr(std::min(off_, s_->size())); }

 private:
  MemoryBudget::Claim claim_;  // goes last, once the text is freed
  std::shared_ptr<const std::string> s_;
  size_t off_ = 0;
};

class Prefix final : public Body {
 public:
  Prefix(std::string prefix, std::unique_ptr<Body> src) : prefix_(std::move(prefix)), src_(std::move(src)) {}
  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    // TakePending clears the prefix once it is used up, so empty() marks the switch to the source.
    // One read never mixes the two: it may return fewer than n bytes at the seam.
    if (!prefix_.empty()) co_return TakePending(prefix_, off_, p, n);
    co_return co_await src_->Read(p, n);
  }
  bool Ready() const override { return !prefix_.empty() || src_->Ready(); }

 private:
  std::string prefix_;
  size_t off_ = 0;
  std::unique_ptr<Body> src_;
};

class Gunzip final : public GunzipBody {
 public:
  explicit Gunzip(std::unique_ptr<Body> src) : src_(std::move(src)), in_(new char[kChunk]) {}

  asio::awaitable<Error> Init() override {
    if (Error e = co_await fill()) co_return e;
    // The end is kept in err_, so later reads report it too.
    if (!dec_.headerDone()) co_return err_ = io::Eof();  // nothing at all arrived
    co_return Error();
  }

  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    for (;;) {
      // Comes before the error check because fill can add to out_ and still return an error; the
      // bytes decoded up to there go out first.
      if (off_ < out_.size()) co_return TakePending(out_, off_, p, n);
      if (err_) co_return io::ReadResult{0, err_};
      if (finished_) co_return io::ReadResult{0, io::Eof()};
      if (Error e = co_await fill()) err_ = e;
    }
  }
  bool Ready() const override { return off_ < out_.size() || err_ || finished_ || src_->Ready(); }

 private:
  // Decodes more input into out_, stopping once half a chunk is waiting or
  // the header has just been checked. Compressed input is fed in slices, so
  // a tiny input that expands enormously (a gzip bomb, up to about 1,000 to
  // 1) still comes out in pieces of bounded size. Slices start at 64 bytes
  // (64 KiB out at most) and double up to 1 KiB while each inflates to less
  // than half a chunk; one that inflates more sends them back to 64 bytes.
  asio::awaitable<Error> fill() {
    static constexpr size_t kMinSlice = 64, kMaxSlice = 1024;
    auto sink = [this](std::string_view d) {
      out_.append(d);
      return Error();
    };
    while (!finished_ && out_.size() - off_ < kChunk / 2) {
      if (inOff_ < inLen_) {
        bool before = dec_.headerDone();
        size_t k = std::min(slice_, inLen_ - inOff_);
        const size_t had = out_.size();
        Error e = dec_.Feed(std::string_view(in_.get() + inOff_, k), sink);
        inOff_ += k;
        slice_ = out_.size() - had >= kChunk / 2 ? kMinSlice : std::min(2 * slice_, kMaxSlice);
        if (e) co_return e;
        if (!before && dec_.headerDone()) co_return Error();
        continue;
      }
      if (srcErr_) co_return srcErr_;
      if (srcDone_) {
        finished_ = true;
        if (!dec_.headerDone()) co_return Error();
        co_return dec_.Finish();
      }
      io::ReadResult r = co_await src_->Read(in_.get(), kChunk);
      inOff_ = 0;
      inLen_ = r.n;
      if (r.err) {
        srcDone_ = true;
        if (!r.err.Is(io::Eof())) srcErr_ = r.err;
      }
    }
    co_return Error();
  }

  std::unique_ptr<Body> src_;
  net::GzipDecoder dec_;
  std::unique_ptr<char[]> in_;
  size_t inOff_ = 0, inLen_ = 0;
  size_t slice_ = 64;  // compressed bytes fed at once, see fill()
  bool srcDone_ = false;
  bool finished_ = false;
  Error srcErr_;
  Error err_;
  std::string out_;
  size_t off_ = 0;
};

class Srt final : public Body {
 public:
  explicit Srt(std::unique_ptr<Body> src) : src_(std::move(src)), in_(new char[kChunk]) {}

  // Converts only as fast as the copy asks: one source read per call at most.
  asio::awaitable<io::ReadResult> Read(char* p, size_t n) override {
    if (n == 0) co_return io::ReadResult{};
    for (;;) {
      if (off_ < out_.size()) co_return TakePending(out_, off_, p, n);
      if (err_) co_return io::ReadResult{0, err_};
      if (conv_.done()) co_return io::ReadResult{0, io::Eof()};
      io::ReadResult r = co_await src_->Read(in_.get(), kChunk);
      if (r.n > 0) {
        // Text that Feed appended before failing is not lost: the next turn of the loop drains
        // out_ and only then reports err_.
        if (Error e = conv_.Feed(std::string_view(in_.get(), r.n), out_)) {
          err_ = e;
          continue;
        }
      }
      // Handled after the bytes of the same read. Finish gets out_ too, so what it appends is
      // served by the next turn.
      if (r.err) {
        // A failing source ends the converted stream as if it had ended.
        if (Error e = conv_.Finish(out_)) err_ = e;
      }
    }
  }
  bool Ready() const override { return off_ < out_.size() || err_ || conv_.done() || src_->Ready(); }

 private:
  std::unique_ptr<Body> src_;
  std::unique_ptr<char[]> in_;
  subtitles::SrtConverter conv_;
  std::string out_;
  size_t off_ = 0;
  Error err_;
};

}  // namespace

std::unique_ptr<Body> UpstreamBody(std::unique_ptr<net::ClientResponse> resp,
                                   std::shared_ptr<net::ClientResponse*> handle) {
  return std::make_unique<Upstream>(std::move(resp), std::move(handle));
}
std::unique_ptr<Body> MemoryBody(std::string text, MemoryBudget::Claim claim) {
  return std::make_unique<Memory>(std::make_shared<const std::string>(std::move(text)), std::move(claim));
}
std::unique_ptr<Body> MemoryBody(std::shared_ptr<const std::string> text, MemoryBudget::Claim claim) {
  return std::make_unique<Memory>(std::move(text), std::move(claim));
}
std::optional<std::string_view> MemoryRest(const Body& b) {
  if (auto* m = dynamic_cast<const Memory*>(&b)) return m->rest();
  return std::nullopt;
}
std::unique_ptr<Body> PrefixBody(std::string prefix, std::unique_ptr<Body> src) {
  return std::make_unique<Prefix>(std::move(prefix), std::move(src));
}
std::unique_ptr<GunzipBody> MakeGunzipBody(std::unique_ptr<Body> src) { return std::make_unique<Gunzip>(std::move(src)); }
std::unique_ptr<Body> SrtBody(std::unique_ptr<Body> src) { return std::make_unique<Srt>(std::move(src)); }

const Error& ErrOverBudget() {
  static const Error e("playlists in memory over the budget (-limit.playlistMemory)");
  return e;
}

size_t TextBuffer::Grown(size_t need) const {
  if (need <= capacity()) return capacity();
  if (!mapped_ && need < kMappedFrom) return std::min(std::max(need, 2 * capacity()), kMappedFrom - 1);
  constexpr size_t kStep = 1u << 20;
  return need > SIZE_MAX - kStep ? need : (need + kStep - 1) / kStep * kStep;
}

void TextBuffer::reserve(size_t n) {
  if (n <= capacity()) return;
  if (!mapped_ && n < kMappedFrom) {
    std::unique_ptr<char[]> grown(new char[n]);  // left uninitialised: only read once written
    if (size_) std::memcpy(grown.get(), heap_.get(), size_);
    heap_ = std::move(grown);
    heapCap_ = n;
    return;
  }
  n = Grown(n);
  if (!mapped_) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mapped_ = static_cast<char*>(p);
    mappedCap_ = n;
    if (size_) std::memcpy(mapped_, heap_.get(), size_);
    heap_.reset();
    heapCap_ = 0;
    return;
  }
  void* p = ::mremap(mapped_, mappedCap_, n, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mapped_ = static_cast<char*>(p);
  mappedCap_ = n;
}

void TextBuffer::append(std::string_view s) {
  if (size_ + s.size() > capacity()) reserve(Grown(size_ + s.size()));
  if (!s.empty()) std::memcpy(spare(), s.data(), s.size());
  size_ += s.size();
}

OwnedText TextBuffer::Take() {
  OwnedText out;
  if (mapped_) {
    out.data.reset(new char[size_]);
    if (size_) std::memcpy(out.data.get(), mapped_, size_);
    out.capacity = size_;
  } else {
    out.data = std::move(heap_);
    out.capacity = heapCap_;
  }
  out.size = size_;
  clear();
  return out;
}

void TextBuffer::clear() {
  if (mapped_) ::munmap(mapped_, mappedCap_);
  mapped_ = nullptr;
  heap_.reset();
  size_ = heapCap_ = mappedCap_ = 0;
}

asio::awaitable<Error> ReadAllCapped(Body& b, size_t cap, TextBuffer& out, MemoryBudget::Claim& claim,
                                     std::optional<uint64_t> sizeHint) {
  const size_t limit = cap > 0 ? cap : SIZE_MAX;
  // Each step of growth is claimed before it is taken; the claim holds
  // whatever else it held before plus the text's capacity.
  const size_t other = claim.held();
  auto reserve = [&](size_t want) {
    if (!claim.Resize(other + want)) return false;
    out.reserve(want);
    return claim.Resize(other + out.capacity());
  };
  const bool hinted = sizeHint && *sizeHint <= limit;
  if (hinted && !reserve(size_t(*sizeHint))) co_return ErrOverBudget();
  // Without a length, a text that would live on the heap starts with room
  // for the last one read here without a length and an eighth more (a
  // changing playlist comes back about as long as it was), so that it is
  // read without being moved as it grows. It is only a guess: one the cap
  // or the claim does not allow is not made.
  static thread_local size_t lastUnsized = 0;
  bool roomy = hinted;
  if (!hinted && out.capacity() == 0 && lastUnsized > 0) {
    const size_t guess = std::min({lastUnsized + lastUnsized / 8 + 1, limit, TextBuffer::kMappedFrom - 1});
    roomy = reserve(guess);
  }
  // The body is read straight into the text's room. Without a length the
  // room grows before it gets small; with one (or room guessed), the bytes
  // past it (an answer longer than it said, or none before the end) land
  // in probe.
  constexpr size_t kMinRead = 16 * 1024;
  char probe[512];
  for (;;) {
    size_t room = out.capacity() - out.size();
    if (!roomy && room < kMinRead) {
      const size_t left = limit - out.size();  // one byte past the cap tells it was passed
      if (!reserve(out.Grown(out.size() + (left < kMinRead ? left + 1 : kMinRead)))) co_return ErrOverBudget();
      room = out.capacity() - out.size();
    }
    char* into = room > 0 ? out.spare() : probe;
    io::ReadResult r = co_await b.Read(into, room > 0 ? std::min(room, kChunk) : sizeof probe);
    if (r.n > 0) {
      if (r.n > limit - out.size()) co_return Error("playlist body larger than " + std::to_string(cap >> 20) + " MiB");
      if (into == probe) {
        if (!reserve(out.Grown(out.size() + r.n))) co_return ErrOverBudget();
        out.append(std::string_view(probe, r.n));
      } else {
        out.commit(r.n);
      }
    }
    if (r.err) {
      if (!r.err.Is(io::Eof())) co_return r.err;
      if (!hinted) lastUnsized = out.size() < TextBuffer::kMappedFrom ? out.size() : 0;
      co_return Error();
    }
  }
}

}  // namespace hls::relay
