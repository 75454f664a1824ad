// Context: one open full-text index of the engine. It owns the index's single writer (behind a
// mutual-exclusion section) and its manually reloaded reader (behind a reader-writer section),
// and a share of the aggregation limits. All its functions may be called from several threads:
// writer calls run one at a time; queries, counts and reloads use the reader section and never
// wait for writer calls. An internal failure inside a section marks it failed for good.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "kv/search/engine/error.h"
#include "kv/search/engine/fts/index.h"
#include "kv/search/engine/fts/reader.h"
#include "kv/search/engine/index_writer.h"

namespace search {

// A reader-writer lock that lets a waiting exclusive holder in before new shared holders, so
// that reloads are not starved by a steady stream of queries.
class ReaderSection {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t readers_ = 0;
  uint32_t writers_waiting_ = 0;
  bool writer_ = false;
};

inline constexpr uint64_t kDefaultAggregationMemory = 500'000'000;
inline constexpr uint32_t kDefaultBucketLimit = 65'000;

// One share of an aggregation budget: the counter is common to every share of a guard; what
// this share added is taken back from it when the share is released.
class AggregationLimits {
 public:
  AggregationLimits(uint64_t memory_limit, uint32_t bucket_limit);
  AggregationLimits(const AggregationLimits&) = delete;
  AggregationLimits& operator=(const AggregationLimits&) = delete;
  ~AggregationLimits();

  std::unique_ptr<AggregationLimits> Share() const;
  // Counts memory; false (nothing counted) when the common counter would pass the limit.
  bool TryAdd(uint64_t bytes);
  uint64_t used() const { return shared_->counter.load(); }
  uint64_t memory_limit() const { return shared_->memory_limit; }
  uint32_t bucket_limit() const { return shared_->bucket_limit; }

 private:
  struct Shared {
    std::atomic<uint64_t> counter{0};
    uint64_t memory_limit = 0;
    uint32_t bucket_limit = 0;
  };
  explicit AggregationLimits(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
  uint64_t mine_ = 0;
};

}  // namespace search

struct AggregationLimitsGuard {
  std::unique_ptr<search::AggregationLimits> limits;
};

struct Context {
  std::unique_ptr<search::AggregationLimits> limits;

  search::ReaderSection reader_mu;
  std::atomic<bool> reader_failed{false};
  // Not built / reader / build error.
  std::variant<std::monostate, std::shared_ptr<fts::IndexReader>, search::SearchError> reader;
  fts::Index reader_index;

  std::mutex writer_mu;
  bool writer_failed = false;
  // None / writer / creation error.
  std::variant<std::monostate, std::unique_ptr<search::SameThreadIndexWriter>, search::SearchError>
      writer;
  fts::Index writer_index;
  uint64_t budget = 0;
  // What the open writer held when its last call ended (0 with none), read without the writer
  // section so that memory figures never wait for a commit.
  std::atomic<uint64_t> writer_memory{0};

  Context(fts::Index w, fts::Index r) : reader_index(std::move(r)), writer_index(std::move(w)) {}
};

namespace search {

// For tests and the engine's own modules: the reader's current searcher (building the reader
// when needed), and the writer when one is open.
std::shared_ptr<const fts::Searcher> ContextSearcher(Context* c);
const SameThreadIndexWriter* ContextWriter(Context* c);
// The reader for a query, with the reader section held shared by the caller's lock (building
// the reader on first use); throws the stored failure of a reader that could not be built.
std::shared_ptr<fts::IndexReader> QueryReader(Context* c, std::shared_lock<ReaderSection>& lock);

}  // namespace search
