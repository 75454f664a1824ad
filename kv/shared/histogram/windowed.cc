/*
 * Hands out temporary histograms from process-wide pools and supplies a windowed histogram that
 * records nothing. Settings pass through setDefaults, and windowOpts::Of then reduces them to a
 * small key that picks the pool. A buffer taken through that key goes back to the same pool when
 * its release function is called.
 */
#include "kv/shared/histogram/windowed.h"

#include "kv/shared/collections/sync_map.h"
#include "kv/shared/sync/typed_pool.h"

namespace kv::shared::histogram {
namespace {

using Pool = sync::TypedPool<HdrHistogram>;

collections::SyncMap<windowOpts, std::shared_ptr<Pool>>& PoolTable() {
  // Allocated once and never destroyed, so the table stays usable while other static objects are
  // torn down at exit.
  static auto* table = new collections::SyncMap<windowOpts, std::shared_ptr<Pool>>();
  return *table;
}

std::shared_ptr<Pool> bufferPool(const windowOpts& o) {
  auto& table = PoolTable();
  if (auto [pool, found] = table.Get(o); found) return pool;
  // The lambda copies the key because the pool outlives the reference passed in.
  auto fresh = std::make_shared<Pool>([o] { return o.newHistogram(); });
  // Another thread may have added a pool for this key since the lookup, so the entry reported by
  // the table is returned, not the one just built.
  return table.GetOrPut(o, std::move(fresh)).first;
}

class NopWindowedHistogram final : public WindowedHistogram {
 public:
  explicit NopWindowedHistogram(Opts opts) : opts_(std::move(opts)) {}
  // Even here the caller gets a real pooled histogram and has to call its release function.
  Buffer Copy() override { return windowOpts::Of(opts_).buffer(); }
  void Enable(bool) override {}
  void MergeTo(HdrHistogram&) override {}
  void RecordDuration(Duration) override {}
  void RecordLatency(TimePoint) override {}
  void RecordNumber(int64_t) override {}
  void Rotate() override {}
  histogram::Summary Summary() override { return {}; }
  void SummaryTo(histogram::Summary&) override {}
  bool TryRecordDuration(Duration) override { return false; }
  bool TryRecordDurations(Duration, int64_t) override { return false; }
  bool TryRecordLatencies(TimePoint, int64_t) override { return false; }
  bool TryRecordLatency(TimePoint) override { return false; }
  bool TryRecordNumber(int64_t) override { return false; }
  Duration Window() override { return opts_.WindowDuration; }

 private:
  Opts opts_;
};

}  // namespace

void Opts::setDefaults() {
  using namespace std::chrono_literals;
  if (MinDiscernibleLatency == Duration::zero()) MinDiscernibleLatency = 100ns;
  if (MaxTrackableLatency == Duration::zero()) MaxTrackableLatency = 60s;
  if (!UnitConverter) UnitConverter = [](Duration d) { return static_cast<int64_t>(d.count()); };
  if (SignificantValueDigits == 0) SignificantValueDigits = 2;
  if (WindowDuration == Duration::zero()) WindowDuration = 120s;
  // Unlike the durations, where just zero is replaced, a negative count also becomes 5.
  if (WindowCount <= 0) WindowCount = 5;
}

void Summary::Set(const HdrHistogram& h) {
  Count = h.TotalCount();
  Min = h.Min();
  P50 = h.ValueAtQuantile(50);
  P75 = h.ValueAtQuantile(75);
  P90 = h.ValueAtQuantile(90);
  P99 = h.ValueAtQuantile(99);
  P99_9 = h.ValueAtQuantile(99.9);
  P99_99 = h.ValueAtQuantile(99.99);
  Max = h.ValueAtQuantile(100);
}

std::unique_ptr<WindowedHistogram> NewNopWindowedHistogram(Opts opts) {
  opts.setDefaults();
  // Defaults come first: unset options give 120 s x 5 = 600 s here, where the raw zeros would give
  // 0.
  opts.WindowDuration = opts.totalDuration();
  return std::make_unique<NopWindowedHistogram>(std::move(opts));
}

windowOpts windowOpts::Of(const Opts& opts) {
  Opts o = opts;
  o.setDefaults();
  // Window settings are left out of the key, so options that differ only in those share a pool.
  // Unset options give 100, 60000000000 and 2.
  return windowOpts{o.UnitConverter(o.MinDiscernibleLatency),
                    o.UnitConverter(o.MaxTrackableLatency), o.SignificantValueDigits};
}

std::unique_ptr<HdrHistogram> windowOpts::newHistogram() const {
  return std::make_unique<HdrHistogram>(lowest, highest, sigFigure);
}

Buffer windowOpts::buffer() const {
  std::shared_ptr<Pool> pool = bufferPool(*this);
  std::unique_ptr<HdrHistogram> h = pool->Get();
  // The previous taker may have left values in it.
  h->Reset();
  HdrHistogram* raw = h.release();
  // std::function needs a copyable callable, so the lambda holds a raw pointer in place of the
  // unique_ptr. Call it exactly once: a second call would put the same histogram back twice, and
  // no call leaks it. The captured pool pointer keeps the pool alive until then.
  return {raw, [pool, raw] { pool->Put(std::unique_ptr<HdrHistogram>(raw)); }};
}

size_t BufferPoolCount() { return PoolTable().Len(); }

}  // namespace kv::shared::histogram
