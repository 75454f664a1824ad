// LatencyHistogram: what the network server needs of a windowed latency histogram: recording a
// batch latency without waiting, switching recording on and off, rotating to the next window,
// and the window length. NopHistogram records nothing (window 600 s). Implementations are safe
// for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kv::tcp {

class LatencyHistogram {
 public:
  virtual ~LatencyHistogram() = default;
  // Records a batch latency with its request count; false when busy or disabled.
  virtual bool TryRecordDurations(std::chrono::nanoseconds latency, int64_t count) = 0;
  virtual void Enable(bool on) = 0;
  virtual void Rotate() = 0;
  virtual std::chrono::nanoseconds Window() const = 0;
  // Number of latencies recorded in the current windows (0 for the no-op histogram).
  virtual int64_t Count() const = 0;
};

class NopHistogram final : public LatencyHistogram {
 public:
  bool TryRecordDurations(std::chrono::nanoseconds, int64_t) override { return false; }
  void Enable(bool) override {}
  void Rotate() override {}
  std::chrono::nanoseconds Window() const override { return std::chrono::seconds(600); }
  int64_t Count() const override { return 0; }
};

// Makes one histogram; the server makes three (read, write, simple commands).
using NewHistogramFunc = std::function<std::unique_ptr<LatencyHistogram>()>;

}  // namespace kv::tcp
