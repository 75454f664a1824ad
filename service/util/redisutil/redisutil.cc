/*
 * Repeats commands and pipelines until they succeed or IsFinalError names an error to give up
 * with. NewRedisClient installs RetryHook, whose two methods hand a closure to Retry; Retry
 * consults IsFinalError after each failure and pauses between attempts. For a pipeline, a server's
 * error reply is first turned by FinalMark into an error that IsFinalError recognises as final.
 * The hook holds no state between calls: the wish not to repeat a command travels in the context.
 */
#include "service/util/redisutil/redisutil.h"

#include <execinfo.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "service/util/idler/idler.h"

namespace zolvex::redisutil {

namespace ctxns = util::context;
using Clock = std::chrono::system_clock;

namespace {
const ctxns::Key<bool> kNoRetryKey{"noRetryWhenOutcomeUnknown"};

// The result points into the caller's text, which must outlive it. One leading "ERR " is dropped:
// "ERR Invalid stream ID" becomes "Invalid stream ID", while "WRONGTYPE x" is unchanged.
std::string_view LessErr(std::string_view s) {
  if (s.substr(0, 4) == "ERR ") s.remove_prefix(4);
  return s;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    // substr clamps to the length of the text, so a text shorter than the prefix simply compares
    // unequal. Case counts, so a reply with two spellings needs two entries.
    if (s.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Server replies that say "not now" rather than "never".
bool Healable(std::string_view text) {
  return StartsWithAny(
      text, {"LOADING", "BUSY", "TRYAGAIN", "READONLY", "MASTERDOWN", "CLUSTERDOWN", "OOM",
             "max concurrent connections exceeded", "max number of clients", "Server is stopping",
             "server is stopping", "max requests limit exceeded", "Max requests limit"});
}

// A server reply, not one of the client's own Redis-kind results.
bool IsServerReply(const base::Error& e) {
  return redis::IsRedisError(e) && !e.Is(redis::Nil()) && !e.Is(redis::TxFailed()) &&
         !e.Is(redis::ClientClosed());
}

std::string FormatTime(Clock::time_point t) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// A failure that must not be repeated, whatever it is.
const base::Error& FinalKind() {
  // One object serves the whole process, so the mark set by FinalMark and the test in IsFinalError
  // refer to the same kind.
  static const base::Error e("");
  return e;
}
base::Error FinalMark(const base::Error& e) { return base::Error(e.ToString(), FinalKind()); }

// Runs `step` until it succeeds, its failure is final, or the context ends.
template <typename Step>
base::Status Retry(const Context& ctx, Step&& step) {
  base::Status st = step();
  if (st.ok()) return st;
  if (auto fin = IsFinalError(ctx, st.error(), 1)) return *fin;
  Clock::time_point first_failure = Clock::now();
  auto idler = util::idler::IdlerImpl(std::chrono::milliseconds(100), std::chrono::seconds(30));
  std::string stack;
  for (int attempts = 1;; ++attempts) {
    auto pause = idler.IdleContext(ctx);
    // The context may end during the pause; checking here returns its error without running the
    // step once more.
    if (auto err = ctx.Err()) return *err;
    st = step();
    if (st.ok()) return st;
    if (auto fin = IsFinalError(ctx, st.error(), attempts + 1)) return *fin;
    // Reports start once the pause has reached the idler's 30 s maximum, so short outages stay
    // silent. The stack is taken once and reused, and the printed time stays that of the first
    // failure.
    if (pause >= idler.Max()) {
      if (stack.empty()) stack = StackTraceSingleLine();
      std::printf("ERR UntilSuccess not progressing since %s, err %s stack %s \n",
                  FormatTime(first_failure).c_str(), st.error().ToString().c_str(), stack.c_str());
      std::fflush(stdout);
    }
  }
}
}  // namespace

Context WithNoRetryWhenOutcomeUnknown(const Context& ctx) {
  return ctxns::WithValue(ctx, kNoRetryKey, true);
}

bool NoRetryWhenOutcomeUnknown(const Context& ctx) {
  const bool* v = ctx.Value(kNoRetryKey);
  return v != nullptr && *v;
}

// Canceled is the one context error singled out here. DeadlineExceeded falls through to true,
// because a command cut off by a time limit may already have reached the server.
bool IsUnknownOutcomeError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (err->Is(ctxns::Canceled())) return false;
  if (redis::IsRedisError(*err)) return false;
  return true;
}

bool IsInvalidStreamIdError(const std::optional<base::Error>& err) {
  if (!err || !redis::IsRedisError(*err)) return false;
  std::string text = err->ToString();
  return StartsWithAny(LessErr(text), {"Invalid stream ID", "invalid time part of stream id",
                                       "invalid sequence part of stream id"});
}

// The checks run in order and the first match decides. The result can differ from `err`, so
// callers must pass on what is returned and not the error they put in.
std::optional<base::Error> IsFinalError(const Context& ctx, const base::Error& err, int) {
  if (auto e = ctx.Err()) return *e;
  if (err.Is(FinalKind())) return err;
  std::string text = err.ToString();
  // A broken connection is reported as TxFailed. This stands before the no-retry check, so a
  // marked context gets TxFailed here too.
  if (text.rfind("redis: Conn is in a bad state", 0) == 0 || err.Is(redis::ConnBadState())) {
    return redis::TxFailed();
  }
  if (NoRetryWhenOutcomeUnknown(ctx) && IsUnknownOutcomeError(err)) return err;
  if (redis::IsRedisError(err)) {
    // This list must come before the Healable test: "BUSYGROUP ..." also begins with "BUSY" and
    // would otherwise be repeated without end. The transaction text is needed because
    // IsServerReply leaves TxFailed out.
    if (StartsWithAny(LessErr(text), {"NOSCRIPT", "BUSYGROUP", "redis: transaction failed",
                                      "EXECABORT", "max request size exceeded",
                                      "The XINFO GROUPS subcommand requires the key to exist",
                                      "NOGROUP No such key", "no such key"})) {
      return err;
    }
  }
  if (err.Is(redis::Nil())) return err;
  if (err.Is(redis::ClientClosed()) || IsInvalidStreamIdError(err)) return err;
  // A server reply is a definite outcome: repeating a command (or a script, whose earlier writes
  // stay) that the server refused for good would only repeat its effects.
  if (IsServerReply(err) && !Healable(LessErr(text))) return err;
  // What is left is worth another attempt: failures outside Redis, such as a refused connection,
  // and replies that Healable accepts, such as "LOADING".
  return std::nullopt;
}

redis::ProcessFn RetryHook::ProcessHook(redis::ProcessFn next) {
  return [next = std::move(next)](const Context& ctx, Cmd& cmd) -> base::Status {
    base::Status st = Retry(ctx, [&] { return next(ctx, cmd); });
    // The error Retry gives up with may not be the one `next` returned, for example TxFailed or
    // the context's own error, so the command is made to carry the same error as the returned
    // status.
    if (!st.ok()) cmd.SetErr(st.error());
    return st;
  };
}

redis::PipelineFn RetryHook::ProcessPipelineHook(redis::PipelineFn next) {
  return [next = std::move(next)](const Context& ctx, std::span<Cmd* const> cmds) -> base::Status {
    // A pipeline in which one command got an error reply has run all its other commands:
    // sending it again would apply their writes twice. Only a failure of the exchange itself,
    // whose outcome is unknown, is worth another attempt.
    return Retry(ctx, [&]() -> base::Status {
      base::Status st = next(ctx, cmds);
      // Even a reply that Healable accepts, such as "LOADING", is marked here, since Retry would
      // otherwise send the whole pipeline again.
      if (!st.ok() && IsServerReply(st.error())) return FinalMark(st.error());
      return st;
    });
  };
}

base::Result<std::shared_ptr<Client>> NewRedisClient(std::string_view url, int pool_size,
                                                     std::shared_ptr<redis::Hook> hook) {
  auto opts = redis::ParseURL(url);
  if (!opts.ok()) return opts.error().Wrap("failed to parse redis url");
  opts->DialTimeout = opts->ReadTimeout = opts->WriteTimeout = std::chrono::seconds(600);
  opts->PoolSize = pool_size;
  auto client = std::make_shared<Client>(*opts);
  // The order of these calls sets the nesting. The tracking hook sees a command once however often
  // it is repeated, while the caller's hook, inside the retry hook, runs for each attempt.
  client->AddHook(std::make_shared<redistracker::TrackingHook>());
  client->AddHook(std::make_shared<RetryHook>());
  if (hook) client->AddHook(std::move(hook));
  Cmd ping = client->Do(ctxns::Background(), {"PING"});
  if (ping.Err()) {
    // Only the address goes into the text, because the URL may hold a password.
    return ping.Err()->Wrap("failed to ping redis at " + opts->Addr());
  }
  return client;
}

std::string StackTraceSingleLine() {
  std::array<void*, 64> frames{};
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  // The names come as one allocated block, so a single free releases them all. The call gives null
  // when memory runs out; the loop then adds only the separators.
  char** names = backtrace_symbols(frames.data(), n);
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (names != nullptr) text += names[i];
    text += "\n\t";
  }
  std::free(names);
  constexpr size_t kMax = 65536;
  // The cut comes before escaping, so the returned line can still be longer than 65536 bytes.
  if (text.size() >= kMax) {
    text.resize(kMax);
    text.replace(kMax - 3, 3, "...");
  }
  std::string escaped;
  for (char c : text) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      escaped.push_back(c);
    }
  }
  // Runs of white space become single spaces.
  std::string out;
  bool space = false;
  for (char c : escaped) {
    if (c == ' ' || c == '\r' || c == '\v' || c == '\f') {
      // A space is only noted here and written before the next visible character, which drops
      // leading and trailing ones: "  a  b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace zolvex::redisutil
