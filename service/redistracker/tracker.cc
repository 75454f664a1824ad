/*
 * Charges the bytes of command replies to the user named on their context. Callers tag a context
 * through ContextWithUserId; the hook's wrappers first run the command or pipeline, then look up
 * the user, size the replies with ReplySize and add the sum to the tracker's count for that user.
 * A context without a user, or with an empty id, is charged to nobody.
 */
#include "service/redistracker/tracker.h"

#include <array>
#include <cctype>
#include <optional>

#include "base/ascii.h"

namespace zolvex::redistracker {

namespace ctx = util::context;
using redis::Cmd;
using redis::Reply;

namespace {
const ctx::Key<std::string> kUserIdKey{"userId"};

bool AllTexts(const Reply& r) {
  for (const Reply& e : r.elements) {
    if (e.type != Reply::Type::kString && e.type != Reply::Type::kStatus) return false;
  }
  return true;
}

// A stream-entry list: each element is [id, [field, value, ...]].
bool StreamEntries(const Reply& r) {
  for (const Reply& e : r.elements) {
    if (e.type != Reply::Type::kArray || e.elements.size() != 2 ||
        e.elements[0].type != Reply::Type::kString ||
        (e.elements[1].type != Reply::Type::kArray && !e.elements[1].IsNil())) {
      return false;
    }
  }
  return !r.elements.empty();
}
}  // namespace

void RedisTracker::Track(const std::string& user_id, int64_t n) {
  // An absent user starts from 0: a first charge of 8 stores 8, a next one of 5 makes 13. Charging
  // 0 still creates the entry.
  counts_.Compute(user_id, [n](std::optional<int64_t>& slot) { slot = slot.value_or(0) + n; });
}

RedisTracker& GlobalTracker() {
  // Never deleted, so that threads still charging during process exit find it alive.
  static RedisTracker* t = new RedisTracker();
  return *t;
}

ctx::Context ContextWithUserId(const ctx::Context& c, std::string user_id) {
  return ctx::WithValue(c, kUserIdKey, std::move(user_id));
}

const std::string* UserIdOf(const ctx::Context& c) { return c.Value(kUserIdKey); }

int64_t ReplySize(const Cmd& cmd) {
  if (cmd.Err()) return 0;
  const Reply& r = cmd.Value();
  switch (r.type) {
    case Reply::Type::kInteger:
      return 8;
    case Reply::Type::kString:
      return static_cast<int64_t>(r.str.size());
    case Reply::Type::kArray: {
      // Replies the client reads as texts, text maps or stream entries are charged; script
      // results, scored member lists and the stream reads of several streams count 0.
      std::string name = base::AsciiStrToUpper(cmd.Name());
      // Only array replies reach this list: an EVAL that returns an integer has already been
      // charged 8.
      static const std::array<std::string_view, 15> kUncharged = {
          "EVAL",       "EVALSHA", "EVAL_RO",    "EVALSHA_RO", "FCALL",
          "FCALL_RO",   "XREAD",   "XREADGROUP", "XPENDING",   "XINFO",
          "XAUTOCLAIM", "ZPOPMIN", "ZPOPMAX",    "BZPOPMIN",   "BZPOPMAX"};
      for (std::string_view u : kUncharged) {
        if (name == u) return 0;
      }
      if (name == "ZMPOP" || name == "BZMPOP") return 0;
      for (const std::string& a : cmd.Args()) {
        if (base::AsciiStrToUpper(a) == "WITHSCORES") return 0;
      }
      if (name == "XRANGE" || name == "XREVRANGE" || name == "XCLAIM") {
        // XCLAIM with JUSTID answers with bare ids, fails this shape test and counts 0. An entry
        // 1-0 with field f and value vv counts 3 + 1 + 2 = 6.
        if (!StreamEntries(r)) return 0;
        int64_t n = 0;
        for (const Reply& e : r.elements) {
          n += static_cast<int64_t>(e.elements[0].str.size());
          for (const Reply& f : e.elements[1].elements) {
            if (f.type == Reply::Type::kString) n += static_cast<int64_t>(f.str.size());
          }
        }
        return n;
      }
      // One element that is neither string nor status makes the whole list count 0.
      if (!AllTexts(r)) return 0;
      int64_t n = 0;
      for (const Reply& e : r.elements) n += static_cast<int64_t>(e.str.size());
      return n;
    }
    default:
      return 0;
  }
}

redis::ProcessFn TrackingHook::ProcessHook(redis::ProcessFn next) {
  return [this, next = std::move(next)](const ctx::Context& c, Cmd& cmd) -> base::Status {
    base::Status st = next(c, cmd);
    if (!st.ok()) return st;
    const std::string* user = UserIdOf(c);
    if (user != nullptr && !user->empty()) tracker_.Track(*user, ReplySize(cmd));
    return st;
  };
}

redis::PipelineFn TrackingHook::ProcessPipelineHook(redis::PipelineFn next) {
  return [this, next = std::move(next)](const ctx::Context& c,
                                        std::span<Cmd* const> cmds) -> base::Status {
    base::Status st = next(c, cmds);
    // The status is not tested first: one failed command can fail the pipeline while others have
    // succeeded, so each command's own Err decides.
    const std::string* user = UserIdOf(c);
    if (user != nullptr && !user->empty()) {
      // One update of the shared map for the whole pipeline: a stored publish is six commands.
      int64_t n = 0;
      bool any = false;
      for (Cmd* cmd : cmds) {
        if (cmd->Err()) continue;
        any = true;
        n += ReplySize(*cmd);
      }
      // With no successful command the user gets no entry in the map.
      if (any) tracker_.Track(*user, n);
    }
    return st;
  };
}

}  // namespace zolvex::redistracker
