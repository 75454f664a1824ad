// Pipeline: a key-value pipeline that carries its own result readers. Callers queue a command
// (usually GET or LLEN) and register with Add the reader that turns its reply into a field of
// their own record; Exec sends everything and runs the readers in order.
//
// Transaction: the optimistic WATCH, read, MULTI/EXEC write of the data layer. It starts over,
// after 5 ms plus up to 10 ms at random, whenever a watched key changed (or the connection went
// bad), without limit.
//
// A Pipeline belongs to one thread; Transaction may be called from any number at once.
#pragma once

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/util/redisutil/redisutil.h"

namespace zolvex::redisutil {

class Pipeline {
 public:
  explicit Pipeline(redis::Pipeliner p) : p_(std::move(p)) {}
  // Queues a command on the underlying pipeline.
  Cmd* Do(std::vector<std::string> args) { return p_.Do(std::move(args)); }
  redis::Pipeliner& Pipeliner() { return p_; }

  // Appends a reader that runs with the queued command once the pipeline has been sent.
  void Add(Cmd* queued, std::function<base::Status(Cmd&)> reader) {
    readers_.push_back([queued, reader = std::move(reader)] { return reader(*queued); });
  }

  // Sends the queued commands. A failure other than a nil reply is returned and no reader
  // runs; otherwise the readers run in order and the first reader error is returned.
  base::Status Exec(const Context& ctx) {
    base::Status st = p_.Exec(ctx);
    if (!st.ok() && !st.error().Is(redis::Nil())) return st;
    for (auto& r : readers_) ZV_RETURN_IF_ERROR(r());
    return base::Ok();
  }

 private:
  redis::Pipeliner p_;
  std::vector<std::function<base::Status()>> readers_;
};

template <typename T>
using PrepareFunc = std::function<base::Result<T>(const Context&, redis::Tx&)>;
template <typename T>
using ExecFn = std::function<base::Status(const Context&, redis::Pipeliner&, T&)>;

// WATCHes the keys, prepares, then queues and runs the MULTI/EXEC writes; restarts while a
// watched key changed. Returns the last attempt's prepared value with the outcome.
template <typename T>
std::pair<T, base::Status> Transaction(const Context& ctx, Client& client, PrepareFunc<T> prepare,
                                       ExecFn<T> exec, std::vector<std::string> keys) {
  thread_local std::mt19937 rng{std::random_device{}()};
  while (true) {
    T value{};
    base::Status st = client.Watch(
        ctx,
        [&](redis::Tx& tx) -> base::Status {
          auto prepared = prepare(ctx, tx);
          if (!prepared.ok()) return prepared.error();
          value = std::move(*prepared);
          redis::Pipeliner p = tx.TxPipeline();
          ZV_RETURN_IF_ERROR(exec(ctx, p, value));
          if (p.Len() == 0) return base::Ok();
          return p.Exec(ctx);
        },
        keys);
    if (!st.ok() && st.error().Is(redis::TxFailed())) {
      std::uniform_int_distribution<int> jitter(0, 9999);
      std::this_thread::sleep_for(std::chrono::microseconds(5000 + jitter(rng)));
      if (auto err = ctx.Err()) return {std::move(value), *err};
      continue;
    }
    return {std::move(value), st};
  }
}

}  // namespace zolvex::redisutil
