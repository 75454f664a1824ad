// WindowedStats: mean, population standard deviation and z-score over the last N samples,
// updated in constant time (Welford's update with a sliding window). Not safe for concurrent
// use: its owner serialises Update and the reads.
#pragma once

#include <cmath>
#include <vector>

namespace kv::shared::stats {

class WindowedStats {
 public:
  explicit WindowedStats(int window_size) : n_(window_size < 1 ? 1 : window_size) {
    ring_.resize(static_cast<size_t>(n_));
  }

  void Update(double x) {
    if (count_ < n_) {
      ring_[static_cast<size_t>((head_ + count_) % n_)] = x;
      ++count_;
      double k = count_;
      double new_mean = mean_ + (x - mean_) / k;
      d_squared_ += (x - mean_) * (x - new_mean);
      mean_ = new_mean;
      return;
    }
    double o = ring_[static_cast<size_t>(head_)];
    ring_[static_cast<size_t>(head_)] = x;
    head_ = (head_ + 1) % n_;
    double new_mean = mean_ + (x - o) / n_;
    d_squared_ += (x - o) * (o + (x - new_mean) - mean_);
    mean_ = new_mean;
  }

  double Mean() const { return mean_; }
  double StdDeviation() const { return count_ == 0 ? 0 : std::sqrt(d_squared_ / count_); }
  double ZScore(double x) const {
    double s = StdDeviation();
    return s != 0 ? (x - mean_) / s : 0;
  }
  int Count() const { return count_; }

 private:
  int n_;
  std::vector<double> ring_;  // the window, oldest at head_
  int head_ = 0;
  int count_ = 0;
  double mean_ = 0;
  double d_squared_ = 0;
};

}  // namespace kv::shared::stats
