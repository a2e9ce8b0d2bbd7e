// Building and editing playlists: the segment ring and the setters.
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "m3u8/encode.h"
#include "m3u8/internal.h"
#include "m3u8/m3u8.h"

namespace hls::m3u8 {

// Held in a function-local static, so the object is built on first use and every call refers to
// the same one; functions that return Error by value hand out a copy.
const Error& ErrPlaylistFull() {
  static const Error e("playlist is full");
  return e;
}
const Error& ErrPlaylistEmpty() {
  static const Error e("playlist is empty");
  return e;
}
const Error& ErrWinSize() {
  static const Error e("capacity must be greater than winsize or equal");
  return e;
}
const Error& ErrDateRangeID() {
  static const Error e("DateRange ID");
  return e;
}

// ---- AttrMap ----

void AttrMap::Set(std::string_view name, std::string_view value) {
  // A linear search keeps names unique. A known name gets its new value in place, so it keeps its
  // position in the text AppendString writes.
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second.assign(value);
      return;
    }
  }
  entries_.emplace_back(name, value);
}

// Points at the stored string itself, so a later Set of the same name shows through it. Null means
// the name is absent, which differs from an empty value.
const std::string* AttrMap::Get(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

bool AttrMap::Erase(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == name) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void AttrMap::AppendString(std::string& out) const {
  bool first = true;
  for (const auto& [name, value] : entries_) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += '=';
    text::AppendQuoted(out, value);
  }
}

std::string AttrMap::String() const {
  std::string s;
  AppendString(s);
  return s;
}

// ---- Buffer ----

io::ReadResult Buffer::Read(char* p, size_t n) {
  // Tested before the end of data, so a read of zero bytes never reports Eof, even on an empty
  // buffer.
  if (n == 0) return {};
  if (Empty()) return {0, io::Eof()};
  // A short read is no error: with 10 bytes left and n of 4, calls give 4, 4, then 2 bytes, and
  // the next one gives Eof.
  size_t k = std::min(n, Len());
  std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return {k, {}};
}

// ---- MasterPlaylist ----

std::shared_ptr<MasterPlaylist> NewMasterPlaylist() { return std::make_shared<MasterPlaylist>(); }

void MasterPlaylist::Append(std::string uri, std::shared_ptr<MediaPlaylist> chunklist,
                            const VariantParams& params) {
  auto v = std::make_shared<Variant>();
  // Assigning through the base part copies all the parameters at once and leaves the variant's own
  // members to the lines below.
  static_cast<VariantParams&>(*v) = params;
  v->URI = std::move(uri);
  v->Chunklist = std::move(chunklist);
  Variants.push_back(std::move(v));
  // The version is only ever raised here, so a higher one already set stays.
  if (!params.Alternatives.empty() && ver_ < 4) ver_ = 4;
  buf_.Reset();
}

void MasterPlaylist::SetCustomTag(std::shared_ptr<CustomTag> tag) {
  if (!Custom) Custom.emplace();
  // The name is read while tag still holds the object, which the next line moves away; tag must
  // not be null.
  std::string name = tag->TagName();
  (*Custom)[std::move(name)] = std::move(tag);
}

MasterPlaylist& MasterPlaylist::WithCustomDecoders(CustomDecoders decoders) {
  if (!Custom) Custom.emplace();
  customDecoders_ = std::move(decoders);
  return *this;
}

// ---- MediaPlaylist ----

std::pair<std::shared_ptr<MediaPlaylist>, Error> NewMediaPlaylist(uint32_t winsize, uint32_t capacity) {
  auto p = std::make_shared<MediaPlaylist>();
  p->capacity_ = capacity;
  p->Segments.resize(capacity);
  // SetWinSize compares against capacity_, so the capacity has to be stored first. A window larger
  // than the capacity yields a null playlist with the error.
  if (Error err = p->SetWinSize(winsize)) return {nullptr, err};
  return {p, Error()};
}

SegmentOption MediaSegmentTVG(TVGParams tvg) {
  // The option owns its copy of the values and copies them again into the segment, so one option
  // can be applied to several segments.
  return [tvg = std::move(tvg)](MediaSegment& s) { s.TVG = tvg; };
}

SegmentOption MediaSegmentINF(INFParams params) {
  return [params = std::move(params)](MediaSegment& s) { s.Params = params; };
}

Error MediaPlaylist::Append(std::string uri, double duration, std::string title,
                            std::initializer_list<SegmentOption> options) {
  auto seg = std::make_shared<MediaSegment>();
  seg->URI = std::move(uri);
  seg->Duration = duration;
  seg->Title = std::move(title);
  // Options run after the plain fields are set, so they can override them, and before
  // AppendSegment, which assigns the sequence number and reads the duration.
  for (const auto& opt : options)
    if (opt) opt(*seg);
  return AppendSegment(std::move(seg));
}

Error MediaPlaylist::AppendSegment(std::shared_ptr<MediaSegment> segment) {
  // A ring without cells is as full as one without free cells.
  if (capacity_ == 0 || (head_ == tail_ && count_ > 0)) return ErrPlaylistFull();
  // Any number the segment came with is overwritten: the first segment takes SeqNo, later ones
  // follow their predecessor.
  segment->SeqId = SeqNo;
  if (count_ > 0) {
    // tail_ is the next cell to write, so the newest segment sits one before it; with capacity 5
    // and tail_ 0 that is cell 4.
    const auto& prev = Segments[(tail_ == 0 ? capacity_ : tail_) - 1];
    if (prev) segment->SeqId = prev->SeqId + 1;
  }
  // The target only grows, in whole seconds: a 9.2 second segment makes it 10, and a following 9.8
  // leaves it there.
  if (segment->Duration > TargetDuration) TargetDuration = std::ceil(segment->Duration);
  Segments[tail_] = std::move(segment);
  // The next cell, without a division (the ring is walked once per segment).
  tail_ = tail_ + 1 == capacity_ ? 0 : tail_ + 1;
  ++count_;
  buf_.Reset();
  return Error();
}

// Only the head moves. The cell keeps its pointer, so the dropped segment stays alive until the
// cell is written again or the ring goes.
Error MediaPlaylist::Remove() {
  if (count_ == 0) return ErrPlaylistEmpty();
  head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  --count_;
  // SeqNo keeps pace with the oldest segment left in an open playlist; a closed one keeps its
  // number.
  if (!Closed) ++SeqNo;
  buf_.Reset();
  return Error();
}

void MediaPlaylist::Slide(std::string uri, double duration, std::string title) {
  // At most one segment leaves per call, so narrowing the window from 5 to 3 does not shrink a
  // list of 5. The count_ > 0 test matters for a window of 0, where an empty list would otherwise
  // pass.
  if (!Closed && count_ >= winsize_ && count_ > 0) (void)Remove();
  (void)Append(std::move(uri), duration, std::move(title));
}

void MediaPlaylist::Close() {
  // Text already built is kept and extended, unlike in Append and Remove, which reset it. With an
  // empty buffer the flag alone records the end.
  if (!buf_.Empty()) buf_.Raw() += "#EXT-X-ENDLIST\n";
  Closed = true;
}

void MediaPlaylist::DurationAsInt(bool yes) {
  if (yes) raiseVersion(3);
  durationAsInt_ = yes;
}

void MediaPlaylist::SetDefaultKey(std::string method, std::string uri, std::string iv,
                                  std::string keyformat, std::string keyformatversions) {
  if (!keyformat.empty() || !keyformatversions.empty()) raiseVersion(5);
  // The type needs its namespace because the member Key hides it inside this class.
  Key = std::make_shared<m3u8::Key>(m3u8::Key{std::move(method), std::move(uri), std::move(iv),
                                              std::move(keyformat), std::move(keyformatversions)});
}

void MediaPlaylist::SetDefaultMap(std::string uri, int64_t limit, int64_t offset) {
  raiseVersion(5);
  Map = std::make_shared<m3u8::Map>(m3u8::Map{std::move(uri), limit, offset});
}

void MediaPlaylist::SetIframeOnly() {
  raiseVersion(4);
  Iframe = true;
}

// Null when there are no segments, which the setters below turn into ErrPlaylistEmpty. The pointer
// is not an owner; the ring's cell is.
MediaSegment* MediaPlaylist::Last() const noexcept {
  if (count_ == 0 || capacity_ == 0) return nullptr;
  return Segments[tail_ == 0 ? capacity_ - 1 : tail_ - 1].get();
}

Error MediaPlaylist::SetKey(std::string method, std::string uri, std::string iv, std::string keyformat,
                            std::string keyformatversions) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  // Comes after the empty check, so a failed call leaves the version as it was.
  if (!keyformat.empty() || !keyformatversions.empty()) raiseVersion(5);
  last->Key = std::make_shared<m3u8::Key>(m3u8::Key{std::move(method), std::move(uri), std::move(iv),
                                                    std::move(keyformat), std::move(keyformatversions)});
  return Error();
}

Error MediaPlaylist::SetMap(std::string uri, int64_t limit, int64_t offset) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  raiseVersion(5);
  last->Map = std::make_shared<m3u8::Map>(m3u8::Map{std::move(uri), limit, offset});
  return Error();
}

Error MediaPlaylist::SetRange(int64_t limit, int64_t offset) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  raiseVersion(4);
  last->Limit = limit;
  last->Offset = offset;
  return Error();
}

Error MediaPlaylist::SetSCTE(std::string cue, std::string id, double time) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  auto s = std::make_shared<m3u8::SCTE>();
  s->Cue = std::move(cue);
  s->ID = std::move(id);
  s->Time = time;
  last->SCTE = std::move(s);
  return Error();
}

Error MediaPlaylist::SetSCTE35(std::shared_ptr<m3u8::SCTE> scte) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  // The cue is shared with the caller, not copied, and a null pointer removes the one the segment
  // had.
  last->SCTE = std::move(scte);
  return Error();
}

Error MediaPlaylist::SetDateRange(std::vector<std::shared_ptr<m3u8::DateRange>> ranges) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  // All ranges are checked before any is stored, so one null entry or empty ID leaves the
  // segment's earlier list intact. An empty vector passes and clears that list.
  for (const auto& r : ranges)
    if (!r || r->ID.empty()) return ErrDateRangeID();
  last->DateRange = std::move(ranges);
  return Error();
}

Error MediaPlaylist::AppendDateRange(std::shared_ptr<m3u8::DateRange> range) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  if (!range || range->ID.empty()) return ErrDateRangeID();
  last->DateRange.push_back(std::move(range));
  return Error();
}

Error MediaPlaylist::SetDiscontinuity() {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  last->Discontinuity = true;
  return Error();
}

Error MediaPlaylist::SetProgramDateTime(const DateTime& t) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  last->ProgramDateTime = t;
  return Error();
}

void MediaPlaylist::SetCustomTag(std::shared_ptr<CustomTag> tag) {
  if (!Custom) Custom.emplace();
  std::string name = tag->TagName();
  (*Custom)[std::move(name)] = std::move(tag);
}

Error MediaPlaylist::SetCustomSegmentTag(std::shared_ptr<CustomTag> tag) {
  MediaSegment* last = Last();
  if (!last) return ErrPlaylistEmpty();
  if (!last->Custom) last->Custom.emplace();
  std::string name = tag->TagName();
  (*last->Custom)[std::move(name)] = std::move(tag);
  return Error();
}

Error MediaPlaylist::SetWinSize(uint32_t n) {
  // A window equal to the capacity is allowed, and so is 0.
  if (n > capacity_) return ErrWinSize();
  winsize_ = n;
  return Error();
}

std::vector<std::shared_ptr<MediaSegment>> MediaPlaylist::GetAllSegments() const {
  std::vector<std::shared_ptr<MediaSegment>> out;
  if (count_ == 0) return out;
  out.reserve(count_);
  // When head_ is not below tail_ the segments wrap or fill the ring, since an empty one has
  // already returned. That case gives cell order: with capacity 4, head_ 3 and tail_ 2, cells 0,
  // 1, 3. OrderedSegments gives oldest first.
  if (head_ < tail_) {
    out.assign(Segments.begin() + head_, Segments.begin() + tail_);
  } else {
    out.assign(Segments.begin(), Segments.begin() + tail_);
    out.insert(out.end(), Segments.begin() + head_, Segments.begin() + capacity_);
  }
  return out;
}

std::vector<std::shared_ptr<MediaSegment>> MediaPlaylist::OrderedSegments() const {
  std::vector<std::shared_ptr<MediaSegment>> out;
  out.reserve(count_);
  // Walks count_ cells from the oldest, wrapping at the end: capacity 4, head_ 3 and three
  // segments give cells 3, 0, 1. Empty cells are skipped.
  size_t idx = head_;
  for (uint32_t n = count_; n > 0 && capacity_ > 0; --n) {
    if (Segments[idx]) out.push_back(Segments[idx]);
    idx = idx + 1 == capacity_ ? 0 : idx + 1;
  }
  return out;
}

MediaPlaylist& MediaPlaylist::WithCustomDecoders(CustomDecoders decoders) {
  if (!Custom) Custom.emplace();
  customDecoders_ = std::move(decoders);
  return *this;
}

void MediaAccess::grow(MediaPlaylist& p) {
  uint32_t cap = p.capacity_;
  // Doubles the capacity, starting from 1 and stopping at UINT32_MAX where doubling would
  // overflow.
  uint32_t newCap = cap == 0 ? 1 : (cap > UINT32_MAX / 2 ? UINT32_MAX : cap * 2);
  std::vector<std::shared_ptr<MediaSegment>> cells(newCap);
  // Unrolls the ring so the oldest segment lands in cell 0: a full ring of 4 with head_ 2 moves
  // cells 2, 3, 0, 1 to 0 to 3. With no capacity count_ is 0, so the remainder is never taken by
  // zero.
  for (uint32_t i = 0; i < p.count_; ++i) cells[i] = std::move(p.Segments[(p.head_ + i) % cap]);
  p.Segments = std::move(cells);
  p.capacity_ = newCap;
  p.head_ = 0;
  // The remainder brings tail_ back to 0 if the segments fill all the new cells; otherwise it is
  // simply count_.
  p.tail_ = p.count_ % newCap;
}

}  // namespace hls::m3u8
