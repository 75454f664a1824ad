#include "service/worker/event_group.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "service/database/database.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/end_of_batch.h"

namespace zolvex::worker {

thread_local EventGroup::Hold* EventGroup::held_ = nullptr;

EventGroup::Hold::Hold(EventGroup* group) : group_(group), outer_(held_) { held_ = this; }

EventGroup::Hold::~Hold() { Release(); }

void EventGroup::Hold::Release() {
  if (released_) return;
  released_ = true;
  // Later Sends of this thread go to the outer Hold, or out at once.
  if (held_ == this) held_ = outer_;
  if (group_ != nullptr && !items_.empty()) group_->enqueue(std::move(items_));
  items_.clear();
}

void EventGroup::Send(const util::context::Context& ctx, std::shared_ptr<database::Database> db,
                      const std::string& user_id, events::EventLogger::Prepared event,
                      logging::Logger logger, std::function<void()> done) {
  Item item{ctx, std::move(db), user_id, std::move(event), std::move(logger), std::move(done)};
  for (Hold* h = held_; h != nullptr; h = h->outer_) {
    if (h->group_ == this && !h->released_) {
      h->items_.push_back(std::move(item));
      return;
    }
  }
  std::vector<Item> items;
  items.push_back(std::move(item));
  enqueue(std::move(items));
}

void EventGroup::enqueue(std::vector<Item> items) {
  // The callbacks' captures, let go of below, may hold the group's last owner.
  std::shared_ptr<EventGroup> alive = weak_from_this().lock();
  std::unique_lock lock(mu_);
  if (pending_.empty()) {
    pending_.swap(items);
  } else {
    pending_.insert(pending_.end(), std::make_move_iterator(items.begin()),
                    std::make_move_iterator(items.end()));
  }
  if (sending_) return;  // the sender in flight takes them with its next exchange
  sending_ = true;
  for (;;) {
    std::vector<Item> batch;
    if (pending_.size() <= kMaxGroup) {
      batch.swap(pending_);
    } else {
      batch.assign(std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.begin() + kMaxGroup));
      pending_.erase(pending_.begin(), pending_.begin() + kMaxGroup);
    }
    lock.unlock();
    sendGroup(batch);
    {
      // What the callbacks leave to do once (the settles they let go) goes out with this
      // exchange's end, not the caller's.
      util::sync::EndOfBatch callbacks;
      for (Item& it : batch) {
        if (it.done) it.done();
      }
    }
    batch.clear();
    lock.lock();
    if (pending_.empty()) break;
  }
  sending_ = false;
}

void EventGroup::sendGroup(std::vector<Item>& batch) {
  std::vector<bool> sent(batch.size(), false);
  for (size_t first = 0; first < batch.size(); ++first) {
    if (sent[first]) continue;
    // One pipeline for the entries of this store and user, in their order.
    redisutil::Client& client = batch[first].db->RedisClient();
    const std::string& user = batch[first].user_id;
    redis::Pipeliner p = client.Pipeline();
    std::vector<std::pair<size_t, std::vector<redis::Cmd*>>> cmds;
    for (size_t i = first; i < batch.size(); ++i) {
      if (sent[i] || &batch[i].db->RedisClient() != &client || batch[i].user_id != user) continue;
      sent[i] = true;
      cmds.emplace_back(i, std::vector<redis::Cmd*>(batch[i].event.commands.size(), nullptr));
    }
    // The commands go out key by key (keys in the order they first come, each key's commands in
    // their entries' order): the store runs a pipeline's consecutive writes of one key (the
    // user's events stream, its usage counters) under one hold of the key, and writes a stream's
    // head once for a run of adds. The commands of one key keep their order, so each stream's
    // entries do; only writes of different keys change places, and each outcome is still read
    // back through its own command.
    std::vector<std::string_view> keys;
    for (const auto& [i, c] : cmds) {
      for (const auto& args : batch[i].event.commands) {
        const std::string_view key = args.size() > 1 ? std::string_view(args[1]) : "";
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
    }
    for (const std::string_view key : keys) {
      for (auto& [i, c] : cmds) {
        const auto& commands = batch[i].event.commands;
        for (size_t k = 0; k < commands.size(); ++k) {
          const auto& args = commands[k];
          if ((args.size() > 1 ? std::string_view(args[1]) : "") == key) c[k] = p.Do(args);
        }
      }
    }
    bool any = false;
    for (const auto& [i, c] : cmds) any |= !c.empty();
    if (!any) continue;
    (void)p.Exec(redisutil::WithNoRetryWhenOutcomeUnknown(batch[first].ctx));
    for (const auto& [i, c] : cmds) {
      if (c.empty()) continue;
      events::EventLogger::Outcomes outcomes;
      for (const redis::Cmd* cmd : c) {
        if (cmd->Err()) {
          outcomes.emplace_back(*cmd->Err());
        } else {
          outcomes.emplace_back(cmd->Value().str);
        }
      }
      events::EventLogger::Report(batch[i].event, outcomes, batch[i].logger);
    }
  }
}

}  // namespace zolvex::worker
