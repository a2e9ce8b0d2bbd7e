/*
 * Gathers log lines in sharded buffers and writes them out in batches from a background thread.
 * Write appends a line under its shard's lock; Run wakes on the interval or on full_ and calls
 * Flush, which swaps each buffer out and hands it to out_. Flush runs out_ while holding writeMu_,
 * so out_ must not call Flush on the same batch.
 */
#include "log/batched.h"

#include <algorithm>
#include <set>

#include "log/console.h"

namespace hls::log {

namespace {

// The batches alive, so that closing the log writes them out.
struct Registry {
  std::mutex mu;
  std::set<BatchedLog*> all;
};
Registry& Batches() {
  static Registry* const r = new Registry();  // never destroyed: used at exit
  return *r;
}

// A shard per thread, picked once per thread and spread round-robin.
size_t ShardIndex(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  // With 16 shards, the threads numbered 0 and 16 both get shard 0, so a shard still needs its
  // lock.
  return mine % shards;
}

}  // namespace

BatchedLog::BatchedLog(const Logger& logger, log::Level level, WriteFunc out, std::chrono::milliseconds every)
    : logger_(logger),
      level_(level),
      out_(std::move(out)),
      every_(std::max(every, std::chrono::milliseconds(1))),
      color_(ColorAllowed()) {
  {
    std::lock_guard lk(Batches().mu);
    Batches().all.insert(this);
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

BatchedLog::~BatchedLog() {
  {
    std::lock_guard lk(Batches().mu);
    // Leaving the registry first waits for a FlushBatches in progress and keeps later ones from
    // reaching a batch being destroyed.
    Batches().all.erase(this);
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  Flush();
}

void BatchedLog::Write(std::string_view message, std::chrono::system_clock::time_point now) {
  if (!logger_.IsOpen() || !logger_.IsEnabled(level_)) return;
  Shard& s = shards_[ShardIndex(kShards)];
  bool full;
  {
    std::lock_guard lk(s.mu);
    // Tested before the append, so a buffer can pass the limit by one line.
    if (s.buf.size() > kDropAt) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (sec != s.prefixSec) {
      s.prefix.clear();
      if (color_) AppendConsoleTag(s.prefix, level_);
      AppendLinePrefix(s.prefix, logger_, level_, now);
      s.prefixSec = sec;
    }
    s.buf += s.prefix;
    s.buf += message;
    s.buf += '\n';
    full = s.buf.size() >= kWriteAt;
  }
  if (full && !full_.exchange(true)) wake_.notify_one();
}

void BatchedLog::Flush() {
  std::lock_guard w(writeMu_);
  for (Shard& s : shards_) {
    {
      std::lock_guard lk(s.mu);
      if (s.buf.empty()) continue;
      spare_.clear();
      // The swap keeps the slow write outside the shard's lock and gives the shard an emptied
      // buffer to reuse.
      s.buf.swap(spare_);
    }
    if (out_) out_(spare_);
    // A burst must not keep its memory in every shard for good.
    if (spare_.capacity() > 4 * kWriteAt) {
      spare_.clear();
      spare_.shrink_to_fit();
    }
  }
  if (uint64_t n = dropped_.exchange(0, std::memory_order_relaxed)) {
    std::string note;
    AppendLinePrefix(note, logger_, LevelWarn, std::chrono::system_clock::now());
    note += std::to_string(n);
    note += " lines dropped: the log output did not keep up\n";
    if (out_) out_(note);
  }
}

void BatchedLog::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(waitMu_);
      wake_.wait_for(lk, stop, every_, [this] { return full_.load(); });
    }
    // Cleared before the flush, so a shard that fills during it sets the flag again and the next
    // wait ends at once.
    full_.store(false);
    Flush();
  }
}

void FlushBatches() {
  Registry& r = Batches();
  std::lock_guard lk(r.mu);
  for (BatchedLog* b : r.all) b->Flush();
}

}  // namespace hls::log
