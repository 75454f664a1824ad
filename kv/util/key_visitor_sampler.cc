/*
 * Moves the sample size by one step of min_ per pass, comparing the pass's hit ratio with the one
 * remembered from the pass before.
 */
#include "kv/util/key_visitor_sampler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kv::util {
namespace {
[[noreturn]] void Die(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}
}  // namespace

void KeyVisitorSampler::Init(int64_t initial, int64_t min, int64_t max) {
  if (min <= 0 || max <= 0 || min >= max) Die("invalid min/max");
  if (initial < min || initial > max) Die("invalid initial value");
  min_ = min;
  max_ = max;
  ratio_ = 1.0;
  value_.store(initial);
}

void KeyVisitorSampler::Update(int64_t found) {
  int64_t v = value_.load();
  if (found <= 0) {
    // With 1/max_ remembered, a single hit in the next pass is enough to grow again.
    ratio_ = 1.0 / static_cast<double>(max_);
    v -= min_;
  } else {
    const double r = static_cast<double>(std::min(v, found)) / static_cast<double>(v);
    v += ratio_ <= r ? min_ : -min_;
    ratio_ = r;
  }
  value_.store(std::clamp(v, min_, max_));
}

}  // namespace kv::util
