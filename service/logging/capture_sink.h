// CaptureSink keeps every line written to it, for tests that check what was logged:
//
//   auto sink = std::make_shared<logging::CaptureSink>();
//   logging::Logger log = logging::Logger::Make(logging::JsonOutput(sink), logging::Level::kTrace);
//   ... code under test logs through `log` ...
//   EXPECT_EQ(sink->Count("Could not get a permit for 10 seconds"), 2);
//
// Safe to write from several threads and read while writing.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/logging/logger.h"

namespace zolvex::logging {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The number of lines containing `needle`.
  int Count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// A JSON logger at `level` writing into `sink`, with timestamp and caller.
inline Logger CaptureLogger(std::shared_ptr<CaptureSink> sink, Level level = Level::kTrace) {
  return Logger::Make(JsonOutput(std::move(sink)), level).WithCaller(true);
}

}  // namespace zolvex::logging
