// RefusalLog: decides which refusals of the key-value server are worth a log line. When a store
// refuses every write the same way (a key past its limit, a full server), each request would log
// the same line; RefusalLog lets the first of each distinct refusal text through and then at most
// one per interval, telling how many were left out since the last line. It remembers a bounded
// number of texts (the least recently logged ones are forgotten first).
//
// Internally synchronized: one RefusalLog may be shared by every caller of a database.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zolvex::database {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultInterval{10};
  static constexpr size_t kMaxTexts = 64;

  explicit RefusalLog(Clock::duration interval = kDefaultInterval) : interval_(interval) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // True when a refusal with this text should be logged now; `left_out` then holds how many of
  // the same text were not logged since its last line.
  bool Allow(std::string_view text, int64_t* left_out, Clock::time_point now = Clock::now());

 private:
  struct Seen {
    Clock::time_point logged;
    int64_t left_out = 0;
  };
  const Clock::duration interval_;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace zolvex::database
