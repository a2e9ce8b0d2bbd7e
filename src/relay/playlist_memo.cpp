#include "relay/playlist_memo.h"

#include <functional>

namespace hls::relay {

size_t PlaylistMemo::Hash(std::string_view shape, std::string_view body) {
  size_t h = std::hash<std::string_view>{}(body);
  return h ^ (std::hash<std::string_view>{}(shape) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

PlaylistMemo::List::iterator PlaylistMemo::Lookup(size_t hash, std::string_view shape, std::string_view body) {
  auto [b, e] = index_.equal_range(hash);
  for (auto it = b; it != e; ++it) {
    const Entry& en = *it->second;
    if (en.body.size() == body.size() && en.shape == shape && en.body == body) return it->second;
  }
  return lru_.end();
}

std::shared_ptr<const std::string> PlaylistMemo::Find(std::string_view shape, std::string_view body) {
  if (max_ == 0) return nullptr;
  size_t h = Hash(shape, body);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = Lookup(h, shape, body);
  if (it == lru_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it);
  return it->out;
}

void PlaylistMemo::Store(std::string_view shape, std::string_view body, std::shared_ptr<const std::string> out) {
  if (max_ == 0 || !out) return;
  Entry en{Hash(shape, body), std::string(shape), std::string(body), std::move(out)};
  const size_t cost = en.cost();
  if (cost > max_ / 2) return;  // one playlist never takes most of the memo
  std::lock_guard<std::mutex> lock(mu_);
  if (Lookup(en.hash, shape, body) != lru_.end()) return;  // another player got there first
  while (bytes_ + cost > max_ && !lru_.empty()) {
    Entry& old = lru_.back();
    auto [b, e] = index_.equal_range(old.hash);
    for (auto it = b; it != e; ++it) {
      if (it->second == std::prev(lru_.end())) {
        index_.erase(it);
        break;
      }
    }
    bytes_ -= old.cost();
    lru_.pop_back();
  }
  lru_.push_front(std::move(en));
  index_.emplace(lru_.front().hash, lru_.begin());
  bytes_ += cost;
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
