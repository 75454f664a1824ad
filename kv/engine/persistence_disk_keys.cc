#include "kv/engine/persistence_disk_keys.h"

#include <sys/mman.h>

#include "concmap/huge_pages.h"

namespace kv::engine {

namespace {

size_t StageWords(int first_log2_words, int stage) {
  return size_t{1} << (first_log2_words + stage);
}

// Anonymous memory, zero until written: a stage's pages become resident only as keys set
// bits in them. Every key's words sit at a random place of each stage, so the stages are on
// large pages (a 4 KiB page per key looked up missed the address translation cache).
uint64_t* MapWords(size_t words) {
  return static_cast<uint64_t*>(concmap::MapHugePages(words * sizeof(uint64_t)));
}

}  // namespace

DiskKeyFilter::DiskKeyFilter(int first_stage_log2_words)
    : first_log2_words_(first_stage_log2_words) {
  for (int i = 0; i < kMaxStages; ++i) {
    const size_t words = StageWords(first_log2_words_, i);
    stages_[i].mask = words - 1;
    stages_[i].room = words * 64 / kBitsPerKey;
  }
}

DiskKeyFilter::~DiskKeyFilter() {
  for (int i = 0; i < kMaxStages; ++i) {
    if (uint64_t* w = stages_[i].words.load(std::memory_order_relaxed)) {
      concmap::UnmapHugePages(w, StageWords(first_log2_words_, i) * sizeof(uint64_t));
    }
  }
}

void DiskKeyFilter::Arm() {
  armed_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(grow_mu_);
  // The stages stay mapped (a lookup that read the armed flag just before may still be reading
  // them) but give their pages back: each reads as zeros again.
  for (int i = 0; i < kMaxStages; ++i) {
    if (uint64_t* w = stages_[i].words.load(std::memory_order_relaxed)) {
      madvise(w, StageWords(first_log2_words_, i) * sizeof(uint64_t), MADV_DONTNEED);
    }
    stages_[i].keys.store(0, std::memory_order_relaxed);
  }
  if (!stages_[0].words.load(std::memory_order_relaxed)) {
    uint64_t* w = MapWords(StageWords(first_log2_words_, 0));
    if (!w) {
      active_.store(0, std::memory_order_seq_cst);
      return;
    }
    stages_[0].words.store(w, std::memory_order_release);
  }
  active_.store(1, std::memory_order_seq_cst);
  armed_.store(true, std::memory_order_release);
}

void DiskKeyFilter::grow(int full) {
  const int next = full + 1;
  if (next >= kMaxStages) return;
  std::lock_guard<std::mutex> lock(grow_mu_);
  if (active_.load(std::memory_order_relaxed) != next) return;
  if (!stages_[next].words.load(std::memory_order_relaxed)) {
    // Without memory for it the last stage goes on filling.
    uint64_t* w = MapWords(StageWords(first_log2_words_, next));
    if (!w) return;
    stages_[next].words.store(w, std::memory_order_release);
  }
  active_.store(next + 1, std::memory_order_seq_cst);
}

size_t DiskKeyFilter::StageBytes() const {
  size_t bytes = 0;
  const int n = active_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) bytes += StageWords(first_log2_words_, i) * sizeof(uint64_t);
  return bytes;
}

}  // namespace kv::engine
