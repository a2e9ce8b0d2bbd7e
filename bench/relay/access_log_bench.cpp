// What one access log line costs the thread that finishes a request: the
// line formatted and handed to the batched writer, against the same line
// handed to the logger's queue. Both write to a sink that drops the bytes,
// so only the relay's own work is measured. Run with --benchmark_threads or
// the ThreadRange below to see contention between event loop threads.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <chrono>
#include <memory>

#include "log/batched.h"
#include "log/console.h"
#include "log/logger.h"
#include "relay/observe.h"

namespace {

using namespace hls;

relay::AccessRecord Record() {
  relay::AccessRecord r;
  r.time = std::chrono::system_clock::now();
  r.client = "203.0.113.7:51234";
  r.method = "GET";
  r.upstreamHost = "cdn.example.com";
  r.upstreamPath = "/live/stream_1080p/segment_000123.ts";
  r.status = 200;
  r.bytes = 102400;
  r.seconds = 0.0123;
  r.kind = "segment";
  return r;
}

log::Logger& Quiet() {
  static log::Logger* l = [] {
    auto* root = new log::Logger("app");
    auto t = std::make_unique<log::ConsoleTarget>();
    t->ColorMode = false;
    t->Writer = [](std::string_view s) { benchmark::DoNotOptimize(s.data()); };
    root->SetTarget(std::move(t));
    if (root->Open()) std::abort();
    return &root->GetLogger("access");
  }();
  return *l;
}

void BM_AccessLineBatched(benchmark::State& st) {
  static log::BatchedLog* batch =
      new log::BatchedLog(Quiet(), log::LevelInfo, [](std::string_view s) { benchmark::DoNotOptimize(s.data()); });
  const relay::AccessRecord r = Record();
  for (auto _ : st) {
    thread_local std::string line;
    line.clear();
    relay::AppendAccessLine(line, r);
    batch->Write(line);
  }
}
BENCHMARK(BM_AccessLineBatched)->ThreadRange(1, 2)->UseRealTime();

void BM_AccessLineThroughLoggerQueue(benchmark::State& st) {
  const relay::AccessRecord r = Record();
  log::Logger& l = Quiet();
  for (auto _ : st) l.Info(relay::FormatAccessLine(r));
}
BENCHMARK(BM_AccessLineThroughLoggerQueue)->ThreadRange(1, 2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
