// What one signature of a playlist's batch costs: made (every name new),
// found again in the thread's table (every name seen before), and made
// where the table is not asked (a directory longer than it keeps, as long
// modulo SHA-256's block as the short one, so the same compressions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "relay/sign.h"
#include "relay/sign_cache.h"

namespace {

using hls::relay::SignatureCache;
using hls::relay::URLSigner;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
const std::string kDir = "http://127.0.0.1:8080/live/";  // the bench origin's playlist directory

// The bench playlist's segment names.
std::vector<std::string> Names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "media/720p/segment_%05zu.ts?sig=%032llx", i,
                  static_cast<unsigned long long>(i * 2654435761u % 4294967296u));
    out.emplace_back(buf);
  }
  return out;
}

// Counts up in the hex digits at the end of name, so that every name is new.
void Next(std::string& name) {
  for (size_t i = name.size(); i-- > 0;) {
    char& c = name[i];
    if (c == '9') {
      c = 'a';
      return;
    }
    if (c != 'f') {
      ++c;
      return;
    }
    c = '0';
  }
}

void BM_BatchSignFound(benchmark::State& state) {
  URLSigner signer(kKey);
  URLSigner::Batch batch(signer, kDir);
  const std::vector<std::string> names = Names(size_t(state.range(0)));
  char sig[URLSigner::kSigChars];
  for (const std::string& n : names) batch.SignInto(n, 1700000000, {}, sig);
  size_t i = 0;
  for (auto _ : state) {
    batch.SignInto(names[i], 1700000000, {}, sig);
    benchmark::DoNotOptimize(sig);
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_BatchSignFound)->Arg(1000)->Arg(4000);

// Every name new: the table is asked, misses, and stores.
void BM_BatchSignNew(benchmark::State& state) {
  URLSigner signer(kKey);
  URLSigner::Batch batch(signer, kDir);
  std::string name = Names(1).front();
  char sig[URLSigner::kSigChars];
  for (auto _ : state) {
    Next(name);
    batch.SignInto(name, 1700000000, {}, sig);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BatchSignNew);

// Playlists of 1,000 names each, all new on every one (the worst case of a
// live stream): after two that found nothing the table is asked for a
// sample only. Time per name.
void BM_PlaylistsAllNew(benchmark::State& state) {
  URLSigner signer(kKey);
  std::string name = Names(1).front();
  char sig[URLSigner::kSigChars];
  for (auto _ : state) {
    URLSigner::Batch batch(signer, kDir);
    for (int i = 0; i < 1000; ++i) {
      Next(name);
      batch.SignInto(name, 1700000000, {}, sig);
    }
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_PlaylistsAllNew);

// The MAC alone: the table is not asked.
void BM_BatchSignUncached(benchmark::State& state) {
  URLSigner signer(kKey);
  const std::string dir = "http://127.0.0.1:8080/" + std::string(SignatureCache::kMaxPrefixBytes - 1, 'd') + "/live/";
  if (dir.size() % 64 != kDir.size() % 64) state.SkipWithError("the directories differ modulo a block");
  URLSigner::Batch batch(signer, dir);
  std::string name = Names(1).front();
  char sig[URLSigner::kSigChars];
  for (auto _ : state) {
    Next(name);
    batch.SignInto(name, 1700000000, {}, sig);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BatchSignUncached);

}  // namespace

BENCHMARK_MAIN();
