// Where the real-world playlists and subtitles are: the folder the build
// was configured with (CMake option HLS_CORPUS_DIR, passed to every test as
// HLS_CORPUS). Empty when there is none: tests that read it then skip.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace hls::test {

inline std::filesystem::path CorpusDir(std::string_view sub) {
  const char* env = std::getenv("HLS_CORPUS");
  if (env == nullptr || *env == '\0') return {};
  std::filesystem::path dir = std::filesystem::path(env) / sub;
  return std::filesystem::is_directory(dir) ? dir : std::filesystem::path();
}

}  // namespace hls::test
