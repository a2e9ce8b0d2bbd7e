// Where the real-world playlists and subtitles are: the folder the build
// was configured with (CMake option HLS_CORPUS_DIR). Empty when it is not
// there: tests that read it then skip.
#pragma once

#include <filesystem>
#include <string_view>

namespace hls::test {

inline std::filesystem::path CorpusDir(std::string_view sub) {
  std::filesystem::path dir = std::filesystem::path(HLS_CORPUS_DIR) / sub;
  return std::filesystem::is_directory(dir) ? dir : std::filesystem::path();
}

}  // namespace hls::test
