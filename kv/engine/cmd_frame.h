// The pieces every data-command family shares: refusing arguments (which fails an open MULTI
// before the reply), integer and option-word parsing, binding a handler's parsed state to the
// closure an executor runs, and recording keyspace notifications. Header-only; each handler
// uses them on its own connection's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"
#include "kv/clients/txn_context.h"
#include "kv/engine/command_env.h"
#include "kv/errors/errors.h"
#include "kv/store/key_events.h"
#include "kv/store/number_text.h"
#include "kv/util/notify/notify.h"

namespace kv::engine::cmdframe {

// ---- argument checks (before the executor; every refusal fails an open MULTI) ----

inline void refuse(Client& client, const base::Error& err) {
  clients::MarkTransactionFailed(client);
  client.WriteError(err);
}

inline void wrongArgs(Client& client, std::string_view name) {
  refuse(client, errors::WrongArgNumber(absl::AsciiStrToLower(std::string(name))));
}

inline bool parseInt(Client& client, std::string_view text, int64_t* out) {
  std::optional<int64_t> v = store::ParseDecimalInt(text);
  if (!v) {
    refuse(client, errors::kNotInteger);
    return false;
  }
  *out = *v;
  return true;
}

// Upper-cases an option word into a small buffer (option words are short; longer words are
// no option and compare unequal).
inline std::string_view upperWord(std::string_view word, char (&buf)[16]) {
  if (word.size() > sizeof buf) return std::string_view();
  for (size_t i = 0; i < word.size(); ++i) buf[i] = absl::ascii_toupper(word[i]);
  return std::string_view(buf, word.size());
}

// ---- closures ----

// The executors run a closure at once, except inside MULTI (outside a script), where they queue
// it for EXEC. A closure that runs at once borrows the handler's parsed state; a queued one owns
// a copy, so the common path makes no allocation for the closure.
inline bool queued(Context& ctx) { return ctx.Txn.Started && !ctx.Script.Nested; }

template <typename S>
using WriteFn = bool (*)(CommandEnv&, Client&, store::RedisDB&, Context&, S&);
template <typename S>
using ReadFn = void (*)(CommandEnv&, Client&, store::RedisDB&, Context&, S&);

template <typename S, WriteFn<S> F>
WriteCommand bindWrite(CommandEnv& e, bool owned_copy, S& state) {
  if (owned_copy) {
    auto owned = std::make_shared<S>(state);
    return [&e, owned](Client& c, store::RedisDB& db, Context& ctx) {
      return F(e, c, db, ctx, *owned);
    };
  }
  S* borrowed = &state;
  return [&e, borrowed](Client& c, store::RedisDB& db, Context& ctx) {
    return F(e, c, db, ctx, *borrowed);
  };
}

template <typename S, WriteFn<S> F>
WriteCommand bindWrite(CommandEnv& e, Client& client, S& state) {
  return bindWrite<S, F>(e, queued(clients::GetContext(client)), state);
}

// A queued closure over state the handler moved into `owned` itself (bindWrite copies it, as
// the handler may still read its own state while the executor runs): the key and options the
// executor is given then come from `owned`.
template <typename S, WriteFn<S> F>
WriteCommand bindOwnedWrite(CommandEnv& e, std::shared_ptr<S> owned) {
  return [&e, owned = std::move(owned)](Client& c, store::RedisDB& db, Context& ctx) {
    return F(e, c, db, ctx, *owned);
  };
}

template <typename S, ReadFn<S> F>
QueryCommand bindRead(CommandEnv& e, Client& client, S& state) {
  if (queued(clients::GetContext(client))) {
    auto owned = std::make_shared<S>(state);
    return [&e, owned](Client& c, store::RedisDB& db, Context& ctx) { F(e, c, db, ctx, *owned); };
  }
  S* borrowed = &state;
  return
      [&e, borrowed](Client& c, store::RedisDB& db, Context& ctx) { F(e, c, db, ctx, *borrowed); };
}

// ---- notifications (recorded only while notifications are on) ----

inline void notifyEvent(CommandEnv& e, Context& ctx, uint32_t cls, std::string_view key,
                        std::string_view event) {
  if (e.NotifyFlags() != 0) e.Notify(ctx, cls, key, event);
}

inline void notifyNew(CommandEnv& e, Context& ctx, store::KeyEvents ev, std::string_view key) {
  if (store::IsKeyCreated(ev)) notifyEvent(e, ctx, util::notify::kNew, key, "new");
}

inline void notifyDel(CommandEnv& e, Context& ctx, store::KeyEvents ev, std::string_view key) {
  if (store::IsKeyDeleted(ev)) notifyEvent(e, ctx, util::notify::kGeneric, key, "del");
}

inline void notifyKeyMiss(CommandEnv& e, Context& ctx, std::string_view key) {
  notifyEvent(e, ctx, util::notify::kKeyMiss, key, "keymiss");
}

}  // namespace kv::engine::cmdframe
