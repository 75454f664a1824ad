// KeyVisitorSampler is the self-adjusting sample size of the periodic expiry purge: it grows by
// `min` while passes keep hitting at least as often as before and shrinks otherwise, within
// [min, max]. Update is called by one thread (the purge loop); Count may be read from any.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv::util {

class KeyVisitorSampler {
 public:
  // Bad bounds ("invalid min/max") or initial value ("invalid initial value") stop the process.
  void Init(int64_t initial, int64_t min, int64_t max);
  // After a pass that visited Count() keys and found `found` of them.
  void Update(int64_t found);
  int64_t Count() const { return value_.load(); }

 private:
  std::atomic<int64_t> value_{0};
  int64_t min_ = 0;
  int64_t max_ = 0;
  double ratio_ = 1.0;
};

}  // namespace kv::util
