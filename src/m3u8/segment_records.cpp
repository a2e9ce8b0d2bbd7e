// The segment records the media decoder makes, kept per thread for reuse.
//
// A changing playlist is decoded and dropped whole on every request: a
// thousand records at a time, each with a heap string for its URI. Made
// and freed afresh, each record costs a trip through the general
// allocator for its block and another for its URI, both ways. Instead a
// record lives in a slot that also holds its shared count, and a slot
// whose record is dropped goes back, record still constructed and its
// strings keeping their capacity, to the list of the thread that dropped
// it; the next decode on that thread takes it from there, and assigning a
// URI that fits allocates nothing.
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "m3u8/internal.h"

namespace hls::m3u8 {
namespace {

// The number of fields of an aggregate: how many initializers it takes.
struct AnyField {
  template <class T>
  operator T() const;
};
template <class T, class... Fields>
constexpr size_t fieldCount() {
  if constexpr (requires { T{Fields{}..., AnyField{}}; }) return fieldCount<T, Fields..., AnyField>();
  else return sizeof...(Fields);
}
static_assert(fieldCount<MediaSegment>() == 16, "a field added to MediaSegment is reset in clearRecord too");

// The heap bytes a string holds (none while it fits in the string itself).
size_t heapBytes(const std::string& s) noexcept {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// Empty, keeping its capacity unless that is past kKeptSegmentText.
void clearText(std::string& s) noexcept {
  if (s.capacity() > kKeptSegmentText) std::string().swap(s);
  else s.clear();
}

template <class V>
void release(V& v) noexcept {
  if (v.capacity() != 0) V().swap(v);
}

// A dropped record made like new, but for its strings' capacity. What it
// pointed at (keys, maps, ranges, cues, custom tags) is let go at once.
void clearRecord(MediaSegment& s) noexcept {
  s.SeqId = 0;
  clearText(s.Title);
  clearText(s.URI);
  s.Duration = 0;
  s.Limit = 0;
  s.Offset = 0;
  s.Key.reset();
  release(s.OtherKeys);
  s.Map.reset();
  s.Discontinuity = false;
  release(s.DateRange);
  s.SCTE.reset();
  s.ProgramDateTime = DateTime();
  s.Custom.reset();
  s.TVG = TVGParams();
  s.Params = INFParams();
}

// A record and room for the shared count that owns it, in one block.
struct Slot {
  static constexpr size_t kCountBytes = 32;
  alignas(std::max_align_t) unsigned char count[kCountBytes];
  MediaSegment record;
  Slot* next = nullptr;

  size_t Bytes() const noexcept { return sizeof(Slot) + heapBytes(record.URI) + heapBytes(record.Title); }
};

// The slots dropped on this thread. A slot dropped on another thread
// joins that thread's list; one dropped once this thread's list is gone
// (by an object that outlives it), or past the bounds, is freed.
class Slots {
 public:
  ~Slots() {
    dead_ = true;
    while (head_) {
      Slot* s = head_;
      head_ = s->next;
      delete s;
    }
  }
  static Slots* Mine() noexcept { return dead_ ? nullptr : &mine_; }

  Slot* Take() {
    if (!head_) return new Slot;
    Slot* s = head_;
    head_ = s->next;
    s->next = nullptr;
    --count_;
    bytes_ -= s->Bytes();
    return s;
  }
  void Give(Slot* s) noexcept {
    const size_t b = s->Bytes();
    if (count_ == kKeptSegmentRecords || bytes_ + b > kKeptSegmentBytes) {
      delete s;
      return;
    }
    s->next = head_;
    head_ = s;
    ++count_;
    bytes_ += b;
  }
  KeptSegmentRecords Kept() const noexcept { return {count_, bytes_}; }

 private:
  Slot* head_ = nullptr;
  size_t count_ = 0;
  size_t bytes_ = 0;
  static thread_local Slots mine_;
  static thread_local bool dead_;
};
thread_local Slots Slots::mine_;
thread_local bool Slots::dead_ = false;

// Dropping the last owner clears the record; the slot goes back once the
// shared count is done with it too (below).
struct ClearRecord {
  void operator()(MediaSegment* s) const noexcept { clearRecord(*s); }
};

// Places the shared count in its record's slot, and gives the slot back
// when the count is freed: that comes after the record's last owner, and
// after its last weak reference.
template <class T>
struct SlotAlloc {
  using value_type = T;
  Slot* slot;
  explicit SlotAlloc(Slot* s) noexcept : slot(s) {}
  template <class U>
  SlotAlloc(const SlotAlloc<U>& o) noexcept : slot(o.slot) {}

  // The shared count asks for one object of its own type.
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= Slot::kCountBytes && alignof(T) <= alignof(std::max_align_t),
                  "the shared count fits in the slot");
    if (n != 1) throw std::bad_array_new_length();
    return reinterpret_cast<T*>(slot->count);
  }
  void deallocate(T*, size_t) noexcept {
    if (Slots* mine = Slots::Mine()) mine->Give(slot);
    else delete slot;
  }
  template <class U>
  bool operator==(const SlotAlloc<U>& o) const noexcept {
    return slot == o.slot;
  }
};

}  // namespace

std::shared_ptr<MediaSegment> newDecodedSegment() {
  Slots* mine = Slots::Mine();
  Slot* s = mine ? mine->Take() : new Slot;
  return std::shared_ptr<MediaSegment>(&s->record, ClearRecord{}, SlotAlloc<MediaSegment>(s));
}

KeptSegmentRecords keptSegmentRecords() noexcept {
  const Slots* mine = Slots::Mine();
  return mine ? mine->Kept() : KeptSegmentRecords{};
}

}  // namespace hls::m3u8
