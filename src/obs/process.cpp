#include "obs/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace hls::obs {

int64_t ResidentBytes() {
  // "/proc/self/statm": size resident shared text lib data dt, in pages.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = 0;
  int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return -1;
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? int64_t(resident) * page : -1;
}

int64_t OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace hls::obs
