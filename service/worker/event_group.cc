#include "service/worker/event_group.h"

#include <charconv>
#include <map>
#include <utility>

#include "service/database/database.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/end_of_batch.h"

namespace zolvex::worker {

namespace {

bool IsCounter(const std::vector<std::string>& a) { return a.size() == 4 && a[0] == "HINCRBY"; }

}  // namespace

thread_local EventGroup::Hold* EventGroup::held_ = nullptr;
thread_local std::vector<std::pair<std::shared_ptr<EventGroup>, std::vector<EventGroup::Item>>>
    EventGroup::at_end_;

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

void EventGroup::SendAtEndOfBatch(const std::shared_ptr<EventGroup>& group,
                                  const util::context::Context& ctx,
                                  std::shared_ptr<database::Database> db,
                                  const std::string& user_id, events::EventLogger::Prepared event,
                                  logging::Logger logger, std::function<void()> done) {
  if (!util::sync::EndOfBatch::Active()) {
    group->Send(ctx, std::move(db), user_id, std::move(event), std::move(logger),
                std::move(done));
    return;
  }
  Item item{ctx, std::move(db), user_id, std::move(event), std::move(logger), std::move(done)};
  for (auto& [g, items] : at_end_) {
    if (g == group) {
      items.push_back(std::move(item));
      return;
    }
  }
  at_end_.emplace_back(group, std::vector<Item>()).second.push_back(std::move(item));
  (void)util::sync::EndOfBatch::Defer(&group->at_end_key_, [group] {
    std::vector<Item> mine;
    for (size_t i = 0; i < at_end_.size(); ++i) {
      if (at_end_[i].first != group) continue;
      mine = std::move(at_end_[i].second);
      at_end_.erase(at_end_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (!mine.empty()) group->enqueue(std::move(mine));
  });
}

void EventGroup::enqueue(std::vector<Item> items) {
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
    std::vector<size_t> mine_at;
    for (size_t i = first; i < batch.size(); ++i) {
      if (sent[i] || &batch[i].db->RedisClient() != &client || batch[i].user_id != user) continue;
      sent[i] = true;
      mine_at.push_back(i);
    }
    // The increments of one counter field (the day's count of a state) go as one HINCRBY by
    // their sum, at the first one's place; each entry is told that command's outcome.
    std::map<std::pair<std::string, std::string>, int64_t> sums;
    bool summed = true;
    for (size_t i : mine_at) {
      for (const auto& a : batch[i].event.commands) {
        if (!IsCounter(a)) continue;
        int64_t by = 0;
        auto [ptr, ec] = std::from_chars(a[3].data(), a[3].data() + a[3].size(), by);
        int64_t& sum = sums[{a[1], a[2]}];
        if (ec != std::errc() || ptr != a[3].data() + a[3].size() ||
            __builtin_add_overflow(sum, by, &sum)) {
          summed = false;  // each increment goes as it came; the server tells what is wrong
        }
      }
    }
    if (!summed) sums.clear();
    std::map<std::pair<std::string, std::string>, redis::Cmd*> merged;
    std::vector<std::pair<size_t, std::vector<redis::Cmd*>>> cmds;
    for (size_t i : mine_at) {
      auto& mine = cmds.emplace_back(i, std::vector<redis::Cmd*>()).second;
      for (const auto& args : batch[i].event.commands) {
        auto sum = IsCounter(args) ? sums.find({args[1], args[2]}) : sums.end();
        if (sum == sums.end()) {
          mine.push_back(p.Do(args));
          continue;
        }
        redis::Cmd*& c = merged[sum->first];
        if (c == nullptr) c = p.Do({args[0], args[1], args[2], std::to_string(sum->second)});
        mine.push_back(c);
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
