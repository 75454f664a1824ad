// LocalDispatch: the one way every command reaches its handler.
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "kv/engine/engine.h"
#include "kv/engine/exec_steps.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/scripting/tick_clock.h"

namespace kv::engine {

using commands::FlagAdmin;
using commands::FlagAllowedInMonitor;
using commands::FlagNoAuth;
using commands::FlagNoScript;
using commands::FlagPubSubContext;
using commands::FlagSkipMonitor;
using commands::FlagUncounted;

namespace {
void onRequestLimitExceeded(uint64_t limit, uint64_t usage, Client& client) {
  spdlog::debug("Requests limit exceeded {} -> {}", usage, limit);
  client.WriteError(errors::MaxRequestsLimit(limit, usage));
  client.Close();
}
}  // namespace

Command RedisEngine::LocalDispatch(Client& client, std::string_view name, Args args) {
  Command word = commands::Lookup(name);
  if (word.IsZero()) {
    // Callers normally hand the table's upper-case text; accept any letter case.
    if (auto canonical = commands::Canonical(name)) {
      name = *canonical;
      word = commands::Lookup(name);
    }
  }
  size_t index = word.IsZero() ? commands::NumCommands() : word.ID();
  Context& ctx = clients::GetContext(client);
  if (!ctx.Auth.Authenticated) {
    bool noauth = !word.IsZero() && word.FlagSet(FlagNoAuth);
    if (!noauth) {
      metrics_->authFailures.fetch_add(1, std::memory_order_relaxed);
      client.WriteError(errors::AuthRequired());
      client.Blacklist(true);
      return word;
    }
  }
  // The user's rights changed since this connection last looked. The checks below ask the
  // current rights anyway; a deleted user's connection is closed before it runs anything more
  // (the connection layers close it at the deletion, this covers a command already read).
  if (ctx.Auth.RightsChanged() && !ctx.Script.Nested) {
    if (ctx.Auth.ACL->Deleted()) {
      client.Close();
      return word;
    }
    ctx.Auth.NoteRights();
  }
  uint64_t limit = config_.Load()->RequestLimit;
  // Without a limit (the default) the quota checks can never refuse: skip their readings.
  const bool limited = limit != std::numeric_limits<uint64_t>::max();
  uint64_t monthly =
      limited ? metrics_->monthlyProcessedCommands.load(std::memory_order_relaxed) : 0;
  bool nested = ctx.Script.Nested;
  if (nested) {
    ++ctx.Script.NestedCount;
    if (word.FlagSet(FlagNoScript) ||
        commands::IsBlocking(word, std::span<const std::string>(args.data(), args.size()))) {
      client.WriteError(errors::NotAllowedInScript(name));
      return word;
    }
  } else if (limited && !client.IsConsoleClient()) {
    uint64_t used = monthly + metrics_->dailyProcessedCommands.Load();
    if (used >= limit) {
      onRequestLimitExceeded(limit, used, client);
      return word;
    }
  }
  if (word.FlagSet(FlagUncounted)) {
    metrics_->nonQuotaCommands.Add(1);
  } else if (client.IsConsoleClient()) {
    uint64_t n = metrics_->monthlyConsoleCommands.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > 100000 && n % 10000 == 1) {
      spdlog::info("Database exceeded console requests threshold: {}", n);
    }
  } else {
    metrics_->dailyProcessedCommands.Add(1);
    if (limited && !nested) {
      uint64_t d = metrics_->dailyProcessedCommands.Load();
      if (monthly + d > limit) {
        onRequestLimitExceeded(limit, monthly + d, client);
        return word;
      }
    }
    metrics_->dailyWeightedCommands.Add(word.Weight());
  }
  Handler handler;
  if (word.Type() != commands::CommandType::kNone) {
    handler = HandlerOf(index);
    metrics_->commandSamples.Add(index, 1);
    if (!nested && ctx.Async.PubSubEnabled && !word.FlagSet(FlagPubSubContext) &&
        client.ProtoVersion() == 2) {
      client.WriteError(errors::NotAllowedInPubSub(name));
      return word;
    }
    // Before login only the no-authentication commands get here, and the connection's ACL
    // is still the placeholder that refuses everything.
    if (ctx.Auth.Authenticated && !ctx.Auth.ACL->AllowCommand(static_cast<uint16_t>(index))) {
      client.WriteError(errors::NoPermissionForCmd(absl::AsciiStrToLower(std::string(name))));
      return word;
    }
  } else {
    metrics_->totalUnknownCommands.fetch_add(1, std::memory_order_relaxed);
    handler = cmdNotImplemented;
  }
  // A command queued in MULTI keeps what it was allowed, for EXEC to ask again.
  if (ctx.Txn.Started && !nested) {
    ctx.Txn.NoteCommand(word.Type() != commands::CommandType::kNone
                            ? static_cast<uint32_t>(index)
                            : clients::QueuedRights::kNoCommand);
  }
  // Counted in flight for the rest of the dispatch: a pause waits for it. A script's command
  // runs inside the dispatch of the command that runs the script, counted in flight already.
  std::optional<RunState::Use> ref;
  if (!nested) ref.emplace(run_state_);
  if (run_state_.Load(std::memory_order_acquire) != RunState::kRunning) {
    if (auto err = Resume()) {
      client.WriteError(*err);
      return word;
    }
  }
  // A script's command is timed here, by the tick counter (the scripts' clock: a fraction of a
  // clock reading's cost, and the run adds up its commands' time from it). Its latency is
  // recorded when it ran its work (NestedTimed), as a command outside a script records it.
  const int64_t ticks = nested ? scripting::TickClock::Ticks() : 0;
  if (nested) ctx.Script.NestedTimed = false;
  auto endNested = [&] {
    const int64_t took = scripting::TickClock::Ticks() - ticks;
    ctx.Script.NestedTicks += took;
    if (ctx.Script.NestedTimed) {
      ctx.Script.NestedTimed = false;
      recordLatency(name, Duration(scripting::TickClock::Nanos(took)));
    }
  };
  // A handler that throws ends its time too.
  base::ScopeGuard timed([&] {
    if (nested) endNested();
  });
  if (monitor_mode_.load(std::memory_order_relaxed)) {
    if (ctx.Async.MonitorEnabled && !word.FlagSet(FlagAllowedInMonitor)) {
      client.WriteError(errors::kCommandsOverMonitor);
      return word;
    }
    // Handlers may move their arguments out, so MONITOR echoes a copy taken before the run.
    std::vector<std::string> echoed(args.begin(), args.end());
    handler(*this, client, name, args);
    if (word.Type() != commands::CommandType::kNone) {
      monitor_feed_->Notify(client, ctx, word, name, Args(echoed));
    }
  } else {
    handler(*this, client, name, args);
  }
  if (nested) {
    timed.Dismiss();
    endNested();
  }
  if (!ctx.Async.Notifications.empty()) {
    ctx.Blocking.BlockedFor += sendKeyspaceNotifications(&client, ctx.Async.Notifications);
    ctx.Async.Notifications.clear();
  }
  return word;
}

// ---- MONITOR lines ----

namespace {

constexpr std::string_view kRedacted = "(redacted)";

// Which arguments of a command the MONITOR line must hide. AUTH hides all; HELLO hides the
// user name and password of its AUTH option, read by HELLO's own grammar, and everything after
// a token the grammar does not know (it could be anything); MIGRATE hides the credentials of
// its AUTH and AUTH2 options.
std::vector<bool> RedactionMask(std::string_view name, Args args) {
  std::vector<bool> mask(args.size(), false);
  if (name == "AUTH") {
    mask.assign(args.size(), true);
  } else if (name == "MIGRATE") {
    // MIGRATE host port key db timeout [COPY] [REPLACE] [AUTH password | AUTH2 user password]
    // [KEYS key ...]: the options follow the five fixed arguments, the keys end them.
    for (size_t i = 5; i < args.size(); ++i) {
      if (absl::EqualsIgnoreCase(args[i], "KEYS")) break;
      size_t hidden = 0;
      if (absl::EqualsIgnoreCase(args[i], "AUTH")) hidden = 1;
      if (absl::EqualsIgnoreCase(args[i], "AUTH2")) hidden = 2;
      for (size_t k = i + 1; k <= i + hidden && k < args.size(); ++k) mask[k] = true;
      i += hidden;
    }
  } else if (name == "HELLO") {
    for (size_t i = 1; i < args.size();) {
      if (absl::EqualsIgnoreCase(args[i], "AUTH")) {
        for (size_t k = i + 1; k < i + 3 && k < args.size(); ++k) mask[k] = true;
        i += 3;
      } else if (absl::EqualsIgnoreCase(args[i], "SETNAME")) {
        i += 2;
      } else {
        for (size_t k = i; k < args.size(); ++k) mask[k] = true;
        break;
      }
    }
  }
  return mask;
}

}  // namespace

std::string MonitorFeed::Line(Client& client, const Context& ctx, std::string_view name, Args args,
                              int64_t unix_micros) {
  std::string line = absl::StrFormat("%d.%06d", unix_micros / 1000000, unix_micros % 1000000);
  if (ctx.Script.Nested) {
    line += " [0 lua] ";
  } else {
    line += " [0 ";
    line += client.Addr();
    line += "] ";
  }
  base::AppendQuoted(line, name);
  std::vector<bool> mask = RedactionMask(name, args);
  for (size_t i = 0; i < args.size(); ++i) {
    line.push_back(' ');
    base::AppendQuoted(line, mask[i] ? kRedacted : std::string_view(args[i]));
  }
  return line;
}

void MonitorFeed::Notify(Client& client, Context& ctx, Command word, std::string_view name,
                         Args args) {
  if (word.FlagSet(FlagAdmin) || word.FlagSet(FlagSkipMonitor)) return;
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string line = Line(client, ctx, name, args, micros);
  if (!ctx.Txn.Started) {
    Send(client, ctx, line);
  } else if (ctx.Script.Nested) {
    ctx.Txn.MonitorMsgs.EnqueueNestedMsg(std::move(line));
  } else {
    ctx.Txn.MonitorMsgs.EnqueueMsg(std::move(line));
  }
}

void MonitorFeed::Send(Client& client, Context& ctx, const std::string& line) {
  metrics_.monitoredCommands.fetch_add(1, std::memory_order_relaxed);
  auto [n, spent] = monitors_.NotifyAll(line);
  (void)n;
  auto [m, spent2] = on_publish_(&client, clients::kMonitorChannel, line);
  (void)m;
  ctx.Blocking.BlockedFor += spent + spent2;
}

namespace {
class EngineDispatcher final : public clients::Dispatcher {
 public:
  explicit EngineDispatcher(RedisEngine& e) : e_(e) {}
  Command Dispatch(Client& client, std::string_view name, Args args) override {
    return e_.LocalDispatch(client, name, args);
  }
  bool RunsSameKeyFollowers(std::string_view name) const override {
    return engine::RunsSameKeyFollowers(name);
  }
  void PrefetchKeys(std::span<const std::string> keys) override {
    e_.Store().PrefetchEntries(keys, true);
    e_.Persistence().PrefetchKeys(keys);
  }
  ReadAhead ReadsAhead(std::string_view name) const override { return engine::ReadsAhead(name); }
  size_t AheadKeys(std::string_view name, clients::Args args,
                   std::span<std::string_view> out) const override {
    return engine::AheadKeys(name, args, out);
  }
  void PrefetchReadKeys(std::span<const std::string> keys) override {
    e_.Store().PrefetchEntries(keys, false);
  }

 private:
  RedisEngine& e_;
};
}  // namespace

std::unique_ptr<clients::Dispatcher> RedisEngine::NewDispatcher() {
  return std::make_unique<EngineDispatcher>(*this);
}

}  // namespace kv::engine
