// Rewritten playlists remembered by everything that shapes them, so that
// many players of one live stream pay the rewrite once per playlist
// version. An entry is found only for a byte-equal upstream body and an
// equal shape (relay base URL, upstream URL), so a hit gives exactly the
// bytes a fresh rewrite would. Entries are found by their shape, and the
// few versions of one shape told apart by comparing bodies, so a lookup
// never digests a body. Bounded in bytes; the least recently used entries
// go first. Safe to use from every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/header.h"

namespace hls::relay {

// A text on the heap with the room it was read into (a TextBuffer's, taken).
struct OwnedText {
  std::unique_ptr<char[]> data;
  size_t size = 0, capacity = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};

// What the origin's 200 said about a remembered playlist: validators a
// later request can be made conditional on, and the head the player got.
struct PlaylistValidators {
  std::string etag;          // a strong entity tag, or empty
  std::string lastModified;  // a date that stands as a strong validator, or empty
  net::Header head;          // as the player was sent it with the rewrite
  size_t cost() const;
};

class PlaylistMemo {
 public:
  // maxBytes bounds the bodies and outputs held (0: remembers nothing).
  explicit PlaylistMemo(size_t maxBytes) : max_(maxBytes) {}

  // The rewritten text for (shape, body), or null. Bodies come from the
  // origin's answers: the entry found or stored becomes the shape's current
  // one, with v (null: none) as its validators.
  std::shared_ptr<const std::string> Find(std::string_view shape, std::string_view body,
                                          std::shared_ptr<const PlaylistValidators> v = nullptr);
  void Store(std::string_view shape, std::string_view body, std::shared_ptr<const std::string> out,
             std::shared_ptr<const PlaylistValidators> v = nullptr);
  // The same, keeping body itself (no copy of the text).
  void StoreOwned(std::string_view shape, OwnedText body, std::shared_ptr<const std::string> out,
             std::shared_ptr<const PlaylistValidators> v = nullptr);

  // The shape's current entry, when it has validators.
  struct Hit {
    std::shared_ptr<const std::string> out;
    std::shared_ptr<const PlaylistValidators> validators;
  };
  bool Current(std::string_view shape, Hit& hit);

  size_t bytes() const;
  size_t entries() const;

  // Versions of one shape kept at most: a live playlist moves on, but
  // origins behind a balancer may serve two versions by turns.
  static constexpr size_t kVersionsPerShape = 4;

 private:
  struct Entry {
    size_t hash;  // of the shape
    std::string shape;
    OwnedText body;
    std::shared_ptr<const std::string> out;
    std::shared_ptr<const PlaylistValidators> validators;
    uint64_t seen = 0;  // when the origin last answered with this body
    size_t cost() const;
  };
  using List = std::list<Entry>;
  using Index = std::unordered_multimap<size_t, List::iterator>;
  static size_t Hash(std::string_view shape);
  // Under mu_:
  List::iterator Lookup(size_t hash, std::string_view shape, std::string_view body);
  void Remember(Entry& en, std::shared_ptr<const PlaylistValidators> v);
  void Erase(List::iterator it);
  void MakeRoom(size_t cost);

  const size_t max_;
  mutable std::mutex mu_;
  List lru_;  // most recently used first
  Index index_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace hls::relay
