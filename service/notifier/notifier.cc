/*
 * Follows the cluster event stream on one reader thread and turns its entries into wake-ups on a
 * channel. New finds the newest entry, fills the object and starts the thread last; Run then
 * alternates between due ticks and blocking reads by PullSync, carrying the stream position from
 * one read to the next in a local variable. Notify appends to the same stream, so a node's own
 * events come back to it through its reader. Shutdown cancels the context that the reads wait on
 * and joins the thread.
 */
#include "service/notifier/notifier.h"

#include "service/namespace/keys.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/enums.h"
#include "service/util/async/panic.h"

namespace zolvex::notifier {
namespace {

constexpr char kStartPosition[] = "0-0";
// After a read that failed, the reader waits this long before the next one, so that a failure
// that repeats (a stream key of the wrong type, say) is logged at a bounded rate.
constexpr auto kFailurePause = std::chrono::seconds(1);

constexpr char kMsgStarting[] = "Notifier starting reading from ({})";
constexpr char kMsgReadFailed[] = "Failed to get cluster events";
constexpr char kMsgUndecodable[] = "skipping cluster event that does not decode";
constexpr char kMsgMarshalFailed[] = "failed to marshal cluster event";
constexpr char kMsgNotifyFailed[] = "failed to notify cluster event";
constexpr char kMsgTrimFailed[] = "encountered an error when trimming ClusterEvents with min id {}";
constexpr char kMsgTrimmed[] = "janitor trimmed {} items from ClusterEvents with min id {}";

// The value of `field` in a stream entry's field list; empty text when it is missing.
std::string FieldValue(const redis::Reply& fields, std::string_view field) {
  // The list is flat: name, value, name, value. The bound i + 1 leaves out a last name that has no
  // value.
  for (size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
    if (fields.elements[i].str == field) return fields.elements[i + 1].str;
  }
  // Empty text also decodes, to an event of the zero type RESYNC_QUEUES, so an entry without the
  // field counts as a queue event.
  return "";
}

}  // namespace

base::Result<std::unique_ptr<ClusterNotifier>> ClusterNotifier::New(
    std::shared_ptr<redis::Client> client, std::chrono::milliseconds tick, logging::Logger logger,
    std::chrono::milliseconds read_block) {
  // Reads backwards from the newest entry and takes one. Its concrete id, unlike XREAD's "$", lets
  // later reads also find entries that were appended between two reads.
  redis::Cmd last =
      client->Do(util::context::Background(),
                 {"XREVRANGE", std::string(ns::kClusterEventsKey), "+", "-", "COUNT", "1"});
  if (last.Err().has_value()) return *last.Err();
  std::string start = kStartPosition;
  const redis::Reply& r = last.Value();
  if (r.type == redis::Reply::Type::kArray && !r.elements.empty() &&
      !r.elements[0].elements.empty()) {
    start = r.elements[0].elements[0].str;
  }
  // Must stay ahead of the move of logger below.
  logger.Info().Msgf(kMsgStarting, start);

  std::unique_ptr<ClusterNotifier> n(new ClusterNotifier());
  n->logger_ = std::move(logger);
  n->queue_chan_ = std::make_shared<QueueEvents>(1);
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  n->ctx_ = ctx;
  n->cancel_ = cancel;
  n->client_ = std::move(client);
  n->start_ = start;
  n->tick_ = tick;
  n->read_block_ = read_block;
  // Put in before the reader exists, while the channel is empty, so "start" is the first value and
  // cannot be dropped.
  util::async::TryEnqueue(*n->queue_chan_, std::string(kReasonStart));
  // Started last because Run uses the fields set above without a lock. The raw pointer stays good
  // when the unique_ptr is moved, and the destructor joins the thread before any field goes away.
  n->reader_ = std::jthread([self = n.get()](std::stop_token stop) { self->Run(stop); });
  return n;
}

ClusterNotifier::~ClusterNotifier() { (void)Shutdown(); }

base::Status ClusterNotifier::Shutdown() {
  // Cancelling comes before the join: the stop token is looked at only between reads, so without
  // it the join could wait for a whole read_block_.
  cancel_();
  reader_.request_stop();
  // After a first join the thread is no longer joinable, so a repeated call passes through. The id
  // check keeps the reader from joining itself.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return base::Ok();
}

void ClusterNotifier::Run(std::stop_token stop) {
  util::async::RecoverPanic(
      [this](std::string_view value, std::string_view stack) {
        logger_.Error().Msgf("panic in cluster notifier: {}\n{}", value, stack);
      },
      [&] {
        std::string position = start_;
        auto next_tick = std::chrono::steady_clock::now() + tick_;
        while (!ctx_.Done() && !stop.stop_requested()) {
          auto now = std::chrono::steady_clock::now();
          // Moving on by whole ticks keeps the rhythm: with ticks of 20 ms and a read that ends at
          // 300 ms, next_tick goes from 20 to 320 and one "ticker" is sent. That loop ends only if
          // tick_ is positive.
          if (now >= next_tick) {
            // Ticks that fell during a read collapse into this one.
            while (next_tick <= now) next_tick += tick_;
            util::async::TryEnqueue(*queue_chan_, std::string(kReasonTicker));
            continue;
          }
          auto next = PullSync(ctx_, position);
          // Checked before the result, so that a read cut off by Shutdown is not logged as a
          // failure.
          if (ctx_.Done()) return;
          if (!next.ok()) {
            logger_.Error().Err(next.error()).Msg(kMsgReadFailed);
            ctx_.SleepFor(kFailurePause);
            // position is unchanged here, so the next round asks for the same entries again.
            continue;
          }
          position = std::move(*next);
        }
      });
}

base::Result<std::string> ClusterNotifier::PullSync(const Context& ctx,
                                                    const std::string& position) {
  redis::Cmd c = client_->Do(ctx, {"XREAD", "COUNT", std::to_string(kReadCount), "BLOCK",
                                   std::to_string(read_block_.count()), "STREAMS",
                                   std::string(ns::kClusterEventsKey), position});
  if (c.Err().has_value()) {
    // Nil means that the block time passed without news, which is the normal idle case.
    if (c.Err()->Is(redis::Nil()) || ctx.Done()) return position;
    return *c.Err();
  }
  const redis::Reply& r = c.Value();
  if (r.type != redis::Reply::Type::kArray || r.elements.empty()) return position;
  const redis::Reply& stream = r.elements[0];
  // A stream's reply is a pair: its name, then its entries, each of which is again a pair of id
  // and field list.
  if (stream.elements.size() != 2) return position;
  std::string next = position;
  bool notified = false;
  for (const redis::Reply& entry : stream.elements[1].elements) {
    if (entry.elements.size() != 2) continue;
    // Taken before decoding, so that an entry that fails below is still passed.
    next = entry.elements[0].str;
    if (notified) continue;  // only the position matters past the first queue event
    proto::ClusterEvent event;
    if (auto st = proto::Unmarshal(FieldValue(entry.elements[1], kEventField), &event); !st.ok()) {
      logger_.Error()
          .Str("id", next)
          .Err(st.error().Wrap("failed to unmarshal event"))
          .Msg(kMsgUndecodable);
      continue;
    }
    if (event.type() == proto::RESYNC_QUEUES) {
      util::async::TryEnqueue(*queue_chan_, std::string(kReasonNotify));
      notified = true;
    }
  }
  return next;
}

void ClusterNotifier::Notify(const Context& ctx, proto::ClusterEventType type) {
  proto::ClusterEvent event;
  event.set_type(type);
  auto bytes = proto::Marshal(event);
  if (!bytes.ok()) {
    logger_.Error().Err(bytes.error()).Msg(kMsgMarshalFailed);
    return;
  }
  redis::Cmd c =
      client_->Do(ctx, {"XADD", std::string(ns::kClusterEventsKey), "*", kEventField, *bytes});
  if (c.Err().has_value()) logger_.Error().Err(*c.Err()).Msg(kMsgNotifyFailed);
}

base::Status ClusterNotifier::Notify(const Context& ctx, std::string_view kind) {
  auto type = proto::EnumFromName<proto::ClusterEventType>(kind);
  if (!type.has_value()) return base::Error("unknown cluster event type " + std::string(kind));
  Notify(ctx, *type);
  return base::Ok();
}

void ClusterNotifier::Cleanup(const Context& ctx, const logging::Logger& log) {
  // With "*" the first half of an entry's id is the server's time in milliseconds, so an age limit
  // can be written as an id. At 1700000000000 ms, 24 hours (86400000 ms) back gives
  // "1699913600000-0"; MINID removes the ids below it.
  auto bound = std::chrono::system_clock::now() - kEventRetention;
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(bound.time_since_epoch()).count();
  std::string min_id = std::to_string(ms) + "-0";
  redis::Cmd c = client_->Do(ctx, {"XTRIM", std::string(ns::kClusterEventsKey), "MINID", min_id});
  auto n = c.Int();
  if (!n.ok()) {
    log.Warn().Err(n.error()).Msgf(kMsgTrimFailed, min_id);
    return;
  }
  log.Debug().Msgf(kMsgTrimmed, *n, min_id);
}

}  // namespace zolvex::notifier
