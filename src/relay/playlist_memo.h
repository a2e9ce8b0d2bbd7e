// Rewritten playlists remembered by everything that shapes them, so that
// many players of one live stream pay the rewrite once per playlist
// version. An entry is found only for a byte-equal upstream body and an
// equal shape (relay base URL, upstream URL), so a hit gives exactly the
// bytes a fresh rewrite would. Bounded in bytes; the least recently used
// entries go first. Safe to use from every thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hls::relay {

class PlaylistMemo {
 public:
  // maxBytes bounds the bodies and outputs held (0: remembers nothing).
  explicit PlaylistMemo(size_t maxBytes) : max_(maxBytes) {}

  // The rewritten text for (shape, body), or null.
  std::shared_ptr<const std::string> Find(std::string_view shape, std::string_view body);
  void Store(std::string_view shape, std::string_view body, std::shared_ptr<const std::string> out);

  size_t bytes() const;
  size_t entries() const;

 private:
  struct Entry {
    size_t hash;
    std::string shape, body;
    std::shared_ptr<const std::string> out;
    size_t cost() const { return shape.size() + body.size() + out->size() + 128; }
  };
  using List = std::list<Entry>;
  static size_t Hash(std::string_view shape, std::string_view body);
  List::iterator Lookup(size_t hash, std::string_view shape, std::string_view body);  // under mu_

  const size_t max_;
  mutable std::mutex mu_;
  List lru_;  // most recently used first
  std::unordered_multimap<size_t, List::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace hls::relay
