// EventGroup: sends the prepared event entries of many delivery attempts together. An entry
// handed to Send joins a queue; the caller that finds no exchange in flight sends everything
// queued, one pipeline per store and user, and keeps sending what arrives meanwhile, while the
// other callers return at once. So attempts started together share one round trip to the store
// instead of one each, and no caller waits for another's exchange.
//
// Each entry's failure, if any, is reported as EventLogger::Send reports it, and its `done` runs
// after its exchange, on the thread that sent it: `done` must be short and must not block (hand
// longer work to a pool). Entries of one store keep their order; within one exchange the
// commands go out key by key (each key's in that order), so that the store runs each key's
// writes together. Internally synchronised: any number of threads may call Send at once. A
// group owned by shared_ptr may be let go of by what a `done` holds: the sender keeps it until
// its exchanges are over.
//
// A Hold gathers the entries its own thread sends to the group while it lives, and they join the
// queue together when it is released: a job that starts several attempts sends their entries in
// one exchange, and does not become the sender before its last attempt is under way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/events/event_logger.h"
#include "service/logging/logger.h"
#include "service/util/context/context.h"

namespace zolvex::database {
class Database;
}

namespace zolvex::worker {

class EventGroup : public std::enable_shared_from_this<EventGroup> {
  struct Item;

 public:
  // At most this many entries go in one pipeline.
  static constexpr size_t kMaxGroup = 256;

  EventGroup() = default;
  EventGroup(const EventGroup&) = delete;
  EventGroup& operator=(const EventGroup&) = delete;

  // Sends `event` to `db`'s store under `ctx` (which should not end with the caller's work: the
  // entry may go out after the caller returned), then runs `done`.
  void Send(const util::context::Context& ctx, std::shared_ptr<database::Database> db,
            const std::string& user_id, events::EventLogger::Prepared event, logging::Logger logger,
            std::function<void()> done);

  // Holds back the Sends of the thread that makes it (to `group`; null: none) until Release or
  // its end. Holds nest; each belongs to the thread that made it and ends on it.
  class Hold {
   public:
    explicit Hold(EventGroup* group);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Queues what was held, sending it as Send does. Later Sends of this thread go out at once.
    void Release();

   private:
    friend class EventGroup;
    EventGroup* group_;
    Hold* outer_;
    bool released_ = false;
    std::vector<Item> items_;
  };

 private:
  struct Item {
    util::context::Context ctx;
    std::shared_ptr<database::Database> db;
    std::string user_id;
    events::EventLogger::Prepared event;
    logging::Logger logger;
    std::function<void()> done;
  };
  static void sendGroup(std::vector<Item>& batch);
  // Queues `items` and, when no exchange is in flight, sends until the queue is empty.
  void enqueue(std::vector<Item> items);

  std::mutex mu_;
  std::vector<Item> pending_;
  bool sending_ = false;
  // The innermost Hold of this thread, if any.
  static thread_local Hold* held_;
};

}  // namespace zolvex::worker
