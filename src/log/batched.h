// Lines logged at a high rate from many threads, such as one per finished
// request. The logger proper hands each entry to its writer thread through a
// queue (an allocation, a lock hand-off and often a wake-up per line); here a
// line is appended to a buffer of the calling thread's shard instead, and a
// thread of the batch's own writes every shard out together, every interval
// or as soon as one holds 64 KiB. Lines read as the console target writes
// them for the logger's category and the batch's level.
//
// Lines of different threads may come out up to one interval apart from the
// order they were logged in; each line stays whole.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/console.h"
#include "log/logger.h"

namespace hls::log {

class BatchedLog {
 public:
  // Writes through out (standard output by default). While the logger is
  // closed or its level leaves out level, lines are dropped as the logger's
  // own would be.
  explicit BatchedLog(const Logger& logger, log::Level level = LevelInfo, WriteFunc out = StdoutWriter(),
                      std::chrono::milliseconds every = std::chrono::milliseconds(100));
  // Writes what is left.
  ~BatchedLog();
  BatchedLog(const BatchedLog&) = delete;
  BatchedLog& operator=(const BatchedLog&) = delete;

  // One line: the logger's prefix, message, a line feed. A shard holding
  // more than 8 MiB (the output cannot keep up) drops the line; the next
  // write says how many were dropped.
  void Write(std::string_view message) { Write(message, std::chrono::system_clock::now()); }
  // The same, for a caller that has just read the clock.
  void Write(std::string_view message, std::chrono::system_clock::time_point now);
  // Writes every line logged before the call.
  void Flush();

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::string buf;
    // The line prefix of the current second, built once per second.
    int64_t prefixSec = -1;
    std::string prefix;
  };
  static constexpr size_t kShards = 16;
  static constexpr size_t kWriteAt = 64 * 1024;
  static constexpr size_t kDropAt = 8 * 1024 * 1024;

  void Run(std::stop_token stop);

  const Logger& logger_;
  const log::Level level_;
  const WriteFunc out_;
  const std::chrono::milliseconds every_;
  const bool color_;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex writeMu_;  // one writer at a time; guards spare_
  std::string spare_;
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::atomic<bool> full_{false};
  std::jthread thread_;  // last: started once everything above is made
};

// Writes every batch alive (log::Close does this before it closes).
void FlushBatches();

}  // namespace hls::log
