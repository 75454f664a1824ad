// Channels: thread-safe first-in first-out queues of values, shared between states that run
// on different host threads. A value crosses as a self-contained copy (strings by bytes,
// tables as a deep copy), never as a pointer into another state's heap. Fully synchronized.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lua/value.h"

namespace lua {

// A value detached from any state.
struct PortableValue {
  LValueType type = LValueType::kNil;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<PortableValue> keys;  // tables: parallel keys and values
  std::vector<PortableValue> values;
  std::shared_ptr<struct ChannelQueue> channel;
};

struct ChannelQueue {
  explicit ChannelQueue(int cap) : capacity(cap < 0 ? 0 : cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PortableValue> items;
  size_t capacity;
  bool closed = false;
  int waiting_receivers = 0;
  uint64_t taken = 0;  // number of values received so far (for unbuffered sends)
};

class LChannelObj : public GCObject {
 public:
  explicit LChannelObj(std::shared_ptr<ChannelQueue> q)
      : GCObject(LValueType::kChannel), queue(std::move(q)) {}
  std::shared_ptr<ChannelQueue> queue;
};

}  // namespace lua
