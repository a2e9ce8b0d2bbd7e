#include "relay/playlist_memo.h"

#include <cstring>

#include <functional>

namespace hls::relay {

size_t PlaylistValidators::cost() const {
  size_t n = etag.size() + lastModified.size() + 64;
  for (const auto& f : head.fields()) n += f.key.size() + f.value.size() + 16;
  return n;
}

size_t PlaylistMemo::Entry::cost() const {
  return shape.size() + body.capacity + out->size() + (validators ? validators->cost() : 0) + 128;
}

size_t PlaylistMemo::Hash(std::string_view shape) { return std::hash<std::string_view>{}(shape); }

PlaylistMemo::List::iterator PlaylistMemo::Lookup(size_t hash, std::string_view shape, std::string_view body) {
  auto [b, e] = index_.equal_range(hash);
  for (auto it = b; it != e; ++it) {
    const Entry& en = *it->second;
    // Versions of one playlist mostly differ in length, or early on (the
    // media sequence): the comparison of a miss ends soon.
    if (en.body.size == body.size() && en.shape == shape && en.body.view() == body) return it->second;
  }
  return lru_.end();
}

void PlaylistMemo::Remember(Entry& en, std::shared_ptr<const PlaylistValidators> v) {
  // The stamp moves even when the validators are unchanged, because Current picks the version with
  // the highest one.
  en.seen = ++clock_;
  // This compares pointers, not contents. A null v replaces earlier validators too, after which
  // Current no longer offers this entry.
  if (en.validators == v) return;
  const size_t before = en.cost();
  en.validators = std::move(v);
  bytes_ = bytes_ - before + en.cost();
}

void PlaylistMemo::Erase(List::iterator it) {
  auto [b, e] = index_.equal_range(it->hash);
  for (auto i = b; i != e; ++i) {
    // Several entries can share a hash, so the index item is matched by its iterator. It must go
    // before the node it points at is freed.
    if (i->second == it) {
      index_.erase(i);
      break;
    }
  }
  bytes_ -= it->cost();
  lru_.erase(it);
}

void PlaylistMemo::MakeRoom(size_t cost) {
  while (bytes_ + cost > max_ && !lru_.empty()) Erase(std::prev(lru_.end()));
}

std::shared_ptr<const std::string> PlaylistMemo::Find(std::string_view shape, std::string_view body,
                                                      std::shared_ptr<const PlaylistValidators> v) {
  if (max_ == 0) return nullptr;
  size_t h = Hash(shape);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = Lookup(h, shape, body);
  if (it == lru_.end()) return nullptr;
  // Splicing moves the node without invalidating its iterator, so the index needs no update.
  lru_.splice(lru_.begin(), lru_, it);
  Remember(*it, std::move(v));
  return it->out;
}

void PlaylistMemo::Store(std::string_view shape, std::string_view body, std::shared_ptr<const std::string> out,
                         std::shared_ptr<const PlaylistValidators> v) {
  if (max_ == 0 || !out) return;
  OwnedText text{std::unique_ptr<char[]>(new char[body.size()]), body.size(), body.size()};
  if (!body.empty()) std::memcpy(text.data.get(), body.data(), body.size());
  StoreOwned(shape, std::move(text), std::move(out), std::move(v));
}

void PlaylistMemo::StoreOwned(std::string_view shape, OwnedText text, std::shared_ptr<const std::string> out,
                         std::shared_ptr<const PlaylistValidators> v) {
  if (max_ == 0 || !out) return;
  Entry en{Hash(shape), std::string(shape), std::move(text), std::move(out), std::move(v)};
  const std::string_view body = en.body.view();
  const size_t cost = en.cost();
  if (cost > max_ / 2) return;  // one playlist never takes most of the memo
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = Lookup(en.hash, shape, body); it != lru_.end()) {
    // Another player got there first.
    Remember(*it, std::move(en.validators));
    return;
  }
  // The oldest version of this playlist makes way for the new one.
  size_t versions = 0;
  List::iterator oldest = lru_.end();
  auto [b, e] = index_.equal_range(en.hash);
  for (auto i = b; i != e; ++i) {
    if (i->second->shape != shape) continue;
    ++versions;
    if (oldest == lru_.end() || i->second->seen < oldest->seen) oldest = i->second;
  }
  if (versions >= kVersionsPerShape) Erase(oldest);
  MakeRoom(cost);
  en.seen = ++clock_;
  lru_.push_front(std::move(en));
  index_.emplace(lru_.front().hash, lru_.begin());
  bytes_ += cost;
}

bool PlaylistMemo::Current(std::string_view shape, Hit& hit) {
  if (max_ == 0) return false;
  size_t h = Hash(shape);
  std::lock_guard<std::mutex> lock(mu_);
  List::iterator cur = lru_.end();
  auto [b, e] = index_.equal_range(h);
  for (auto i = b; i != e; ++i) {
    if (i->second->shape != shape) continue;
    if (cur == lru_.end() || i->second->seen > cur->seen) cur = i->second;
  }
  // Only the latest version counts: if it has no validators the answer is false, even when an
  // older version has some.
  if (cur == lru_.end() || !cur->validators) return false;
  lru_.splice(lru_.begin(), lru_, cur);
  hit.out = cur->out;
  hit.validators = cur->validators;
  return true;
}

size_t PlaylistMemo::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

size_t PlaylistMemo::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

}  // namespace hls::relay
