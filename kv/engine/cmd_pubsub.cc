// Pub/sub commands: SUBSCRIBE, UNSUBSCRIBE, PSUBSCRIBE, PUNSUBSCRIBE, PUBLISH and PUBSUB.
#include "absl/strings/ascii.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"

namespace kv::engine {

namespace {

// Subscribing and unsubscribing work on the connection's own subscription, obtained from
// StartPubSub, and write one push per name straight to the client. PUBLISH and PUBSUB instead pass
// a lambda to ExecuteGeneric. Channel rights are checked before a subscription is started or a
// message goes out. The time that the pub/sub calls report is added to the context's BlockedFor,
// and leavePubSub is the shared way out, for an emptied subscription as for a closed connection.
constexpr std::chrono::seconds kPublishDeadline{30};

void wrongArgs(Client& client, std::string_view name) {
  Context& ctx = clients::GetContext(client);
  if (ctx.Txn.Started) ctx.Txn.Failed = true;
  client.WriteError(errors::WrongArgNumber(name));
}

// `channels`: the names are literal channel names (SUBSCRIBE, PUBLISH), else subscription
// patterns (PSUBSCRIBE); the ACL takes the same flag.
bool checkChannelAccess(Client& client, bool channels, Args names) {
  Context& ctx = clients::GetContext(client);
  // The first refused name ends the check with a single error. As subscribe calls this before
  // StartPubSub, one forbidden name among three leaves the other two unsubscribed as well.
  for (const std::string& n : names) {
    if (!ctx.Auth.ACL->AllowChanAccess(n, channels)) {
      if (ctx.Txn.Started) ctx.Txn.Failed = true;
      client.WriteError(errors::kNoPermissionForChannels);
      return false;
    }
  }
  // A PUBLISH queued in MULTI keeps its channel, for EXEC to ask again.
  if (ctx.Txn.Started && !ctx.Script.Nested) ctx.Txn.NoteChannels(names, channels);
  return true;
}

// Reached from unsubscribe and from the close hook, so it may find no subscription and then does
// nothing. Remove needs the subscription, hence it runs before EndPubSub.
void leavePubSub(RedisEngine& e, Context& ctx) {
  if (!ctx.Async.Subscription) return;
  ctx.Blocking.BlockedFor += e.PubSub().Remove(ctx.Async.Subscription);
  ctx.Async.EndPubSub();
}

void subscribe(RedisEngine& e, Client& client, std::string_view name, Args args, bool pattern) {
  if (args.empty()) return wrongArgs(client, name);
  e.Metrics().subscribeCommands.fetch_add(1, std::memory_order_relaxed);
  e.AddAuditLog(client, name, std::span<const std::string>(args.data(), args.size()));
  if (!checkChannelAccess(client, !pattern, args)) return;
  Context& ctx = clients::GetContext(client);
  auto sub = ctx.Async.StartPubSub(&e.PubSub().Subscriptions(), ctx.Auth.Username());
  for (const std::string& n : args) {
    auto [count, spent] = pattern ? sub->PSubscribe(n) : sub->Subscribe(n);
    // Each name gets its own push of kind, name and count, so SUBSCRIBE a b is answered by two
    // pushes.
    client.BeginPush(3);
    client.WriteBlob(pattern ? "psubscribe" : "subscribe");
    client.WriteBlob(n);
    client.WriteInt(static_cast<int64_t>(count));
    ctx.Blocking.BlockedFor += spent;
  }
  // The count and the close hook go with a true from Add; a later SUBSCRIBE for which Add returns
  // false repeats neither.
  if (e.PubSub().Subscriptions().Add(sub)) {
    e.Metrics().subscriberCount.fetch_add(1, std::memory_order_relaxed);
    Context* cp = &ctx;
    client.OnClose([&e, cp] { leavePubSub(e, *cp); });
  }
}

void unsubscribe(RedisEngine& e, Client& client, std::string_view name, Args args, bool pattern) {
  e.AddAuditLog(client, name, std::span<const std::string>(args.data(), args.size()));
  Context& ctx = clients::GetContext(client);
  auto sub = ctx.Async.StartPubSub(&e.PubSub().Subscriptions(), ctx.Auth.Username());
  std::vector<std::string> names(args.begin(), args.end());
  // Without arguments, all the channels (or patterns) held are dropped. The names are a separate
  // vector, so the loop does not walk a list that its own calls shrink.
  if (names.empty()) names = pattern ? sub->Patterns() : sub->Channels();
  const char* kind = pattern ? "punsubscribe" : "unsubscribe";
  // With nothing to drop the client still gets one push, with null for the name and 0 for the
  // count.
  if (names.empty()) {
    client.BeginPush(3);
    client.WriteBlob(kind);
    client.WriteNull();
    client.WriteInt(0);
  }
  for (const std::string& n : names) {
    auto [count, spent] = pattern ? sub->PUnsubscribe(n) : sub->Unsubscribe(n);
    client.BeginPush(3);
    client.WriteBlob(kind);
    client.WriteBlob(n);
    client.WriteInt(static_cast<int64_t>(count));
    ctx.Blocking.BlockedFor += spent;
  }
  if (sub->Count() == 0) leavePubSub(e, ctx);
}

void cmdSubscribe(RedisEngine& e, Client& c, std::string_view n, Args a) {
  subscribe(e, c, n, a, false);
}
void cmdPSubscribe(RedisEngine& e, Client& c, std::string_view n, Args a) {
  subscribe(e, c, n, a, true);
}
void cmdUnsubscribe(RedisEngine& e, Client& c, std::string_view n, Args a) {
  unsubscribe(e, c, n, a, false);
}
void cmdPUnsubscribe(RedisEngine& e, Client& c, std::string_view n, Args a) {
  unsubscribe(e, c, n, a, true);
}

void cmdPublish(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  // The lambda captures these by value, so it does not depend on the argument strings when it
  // runs.
  std::string channel = args[0], message = args[1];
  // The audit log gets the channel but not the message.
  e.AddAuditLog(client, name, std::span<const std::string>(&channel, 1));
  // A user may publish only where it may listen.
  if (!checkChannelAccess(client, true, Args(&channel, 1))) return;
  e.ExecuteGeneric(
      client, name,
      [&e, channel, message](Client& c, store::Keys&, Context& ctx) {
        if (ctx.Script.Readonly) {
          c.WriteError(errors::kReadonlyScript);
          return;
        }
        e.Metrics().publishCommands.fetch_add(1, std::memory_order_relaxed);
        // Taken when the lambda runs, so a wait before that uses up none of the 30 seconds.
        auto deadline = clients::Clock::now() + kPublishDeadline;
        auto [n, t] = e.PubSub().Publish(deadline, channel, message);
        ctx.Blocking.BlockedFor += t;
        auto [m, t2] = e.PubSub().OnPublish()(&c, channel, message);
        ctx.Blocking.BlockedFor += t2;
        // The reply adds both deliveries: 2 from Publish and 1 from OnPublish give 3.
        c.WriteInt(n + m);
      },
      false);
}

void cmdPubSub(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  std::string sub = absl::AsciiStrToUpper(std::string(args[0]));
  // The size includes the subcommand itself, so CHANNELS takes at most one pattern. An unknown
  // subcommand gets the wrong-arguments error too.
  bool ok = (sub == "NUMPAT" && args.size() == 1) || sub == "NUMSUB" ||
            (sub == "CHANNELS" && args.size() <= 2);
  if (!ok) return wrongArgs(client, name);
  e.AddAuditLog(client, name, std::span<const std::string>(&sub, 1));
  std::vector<std::string> rest(args.begin() + 1, args.end());
  e.ExecuteGeneric(
      client, name,
      [&e, sub, rest](Client& c, store::Keys&, Context&) {
        auto& subs = e.PubSub().Subscriptions();
        if (sub == "NUMPAT") {
          c.WriteInt(subs.TotalPSubscriberCount());
        } else if (sub == "NUMSUB") {
          // Names and counts alternate in one flat array: NUMSUB a b announces 4 items, NUMSUB
          // alone 0.
          c.BeginArray(static_cast<int64_t>(2 * rest.size()));
          for (const std::string& ch : rest) {
            c.WriteBlob(ch);
            c.WriteInt(subs.SubscriberCount(ch));
          }
        } else {
          // A pattern that is present but empty gets an empty array at once, while a missing one
          // goes on to ActiveChannels.
          if (!rest.empty() && rest[0].empty()) {
            c.BeginArray(0);
            return;
          }
          auto channels = subs.ActiveChannels(rest.empty() ? "" : rest[0]);
          c.BeginArray(static_cast<int64_t>(channels.size()));
          for (const std::string& ch : channels) c.WriteBlob(ch);
        }
      },
      false);
}

}  // namespace

void RegisterPubSubCommands() {
  RegisterCmd("SUBSCRIBE", cmdSubscribe);
  RegisterCmd("UNSUBSCRIBE", cmdUnsubscribe);
  RegisterCmd("PSUBSCRIBE", cmdPSubscribe);
  RegisterCmd("PUNSUBSCRIBE", cmdPUnsubscribe);
  RegisterCmd("PUBLISH", cmdPublish);
  RegisterCmd("PUBSUB", cmdPubSub);
}

}  // namespace kv::engine
