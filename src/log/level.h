// Log levels: a small integer, smaller is more severe. Each known level has a
// name, a five-character tag shown between brackets and a console colour.
#pragma once

#include <string_view>

namespace hls::log {

class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int v) : v_(v) {}

  // Terminal colour code (95, 91, ...), 0 when the level has none.
  constexpr int Color() const noexcept {
    constexpr int kColors[] = {95, 91, 93, 92, 97, 90, 96};
    return Known() ? kColors[v_] : 0;
  }
  constexpr int Int() const noexcept { return v_; }
  // True when this level's number is at least the other's, i.e. an entry of
  // level `other` passes a threshold of this level.
  constexpr bool IsEnabled(Level other) const noexcept { return v_ >= other.v_; }
  // "Info"; "Unknown" outside the table.
  constexpr std::string_view String() const noexcept {
    constexpr std::string_view kNames[] = {"Fatal", "Error", "Warn", "Okay",
                                           "Info", "Progress", "Debug"};
    return Known() ? kNames[v_] : std::string_view("Unknown");
  }
  // The tag with its brackets: "[ INFO]"; "[]" outside the table.
  constexpr std::string_view Tag() const noexcept {
    constexpr std::string_view kTags[] = {"[FATAL]", "[ERROR]", "[ WARN]", "[ OKAY]",
                                          "[ INFO]", "[PROGR]", "[DEBUG]"};
    return Known() ? kTags[v_] : std::string_view("[]");
  }
  constexpr bool Known() const noexcept { return v_ >= 0 && v_ <= 6; }

  friend constexpr bool operator==(Level a, Level b) noexcept { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(Level a, Level b) noexcept { return a.v_ <=> b.v_; }

 private:
  int v_ = 4;
};

inline constexpr Level LevelFatal{0};
inline constexpr Level LevelError{1};
inline constexpr Level LevelWarn{2};
inline constexpr Level LevelOkay{3};
inline constexpr Level LevelInfo{4};
inline constexpr Level LevelProgress{5};
inline constexpr Level LevelDebug{6};

// Looks a level up by its exact name ("Info"); false when unknown.
constexpr bool LevelByName(std::string_view name, Level& out) noexcept {
  for (int i = 0; i <= 6; ++i) {
    if (Level(i).String() == name) {
      out = Level(i);
      return true;
    }
  }
  return false;
}

}  // namespace hls::log
