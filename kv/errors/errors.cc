/*
 * Builds the error replies sent to clients: constants expanded from a shared list, and functions
 * that put names, limits and causes into a text. Some texts also carry a documentation link or a
 * support contact, and these depend on a platform mark held per thread. The mark is read while the
 * text is being built, so MarkPlatformTask has to run on the same thread before the error is made;
 * a finished error does not change when the mark does.
 */
#include "kv/errors/errors.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"
#include "base/quote.h"

namespace kv::errors {

namespace {
// Joins strings and integers into one text.
template <typename... Args>
std::string Cat(const Args&... args) {
  // The fold appends the arguments from left to right, formatting each on its own, so signed and
  // unsigned numbers mix without conversion.
  std::string out;
  ((out += fmt::to_string(args)), ...);
  return out;
}
}  // namespace

// Each entry of the list becomes one constant here. The same list is expanded again in
// AllFixedErrors, so an entry added to it reaches both.
#define X(name, text) const base::Error name{text};
#include "kv/errors/fixed_errors.inc"
#undef X

const std::vector<std::pair<std::string_view, const base::Error*>>& AllFixedErrors() {
  // Built on the first call and never freed, so the reference stays valid even while other statics
  // are destroyed at exit. The entries point at the constants themselves and hold no copies.
  static const auto* all = new std::vector<std::pair<std::string_view, const base::Error*>>{
#define X(name, text) {#name, &name},
#include "kv/errors/fixed_errors.inc"
#undef X
  };
  return *all;
}

namespace {
// A per-thread mark is exact here: each connection and each REST request is served by its own
// thread from start to end.
thread_local PlatformCode tl_code = kDefaultPlatform;
// Kept apart from tl_code so that a thread marked with kDefaultPlatform can be told from one with
// no mark.
thread_local bool tl_marked = false;

// False on an unmarked thread, which counts as kDefaultPlatform.
bool Partner() { return CurrentPlatform() == kQuorvanPlatform; }

std::string_view Support() { return Partner() ? kPartnerSupport : kDefaultSupport; }

// The text should bring its own closing period, since the link follows as a new sentence: "Limit:
// 5." becomes "Limit: 5. See ... for details".
std::string WithLink(std::string text, std::string_view path) {
  text += Cat(" See ", DocLink(path), " for details");
  return text;
}
}  // namespace

// A second mark replaces the first; marks do not nest, so one unmark clears them all.
void MarkPlatformTask(PlatformCode code) {
  tl_code = code;
  tl_marked = true;
}

// Hands back the mark and clears it, so a thread that goes on to other work does not keep the old
// platform. The bool tells whether there was a mark: after one MarkPlatformTask the first call
// gives the code and true, the next gives kDefaultPlatform and false.
std::pair<PlatformCode, bool> UnmarkPlatformTask() {
  if (!tl_marked) return {kDefaultPlatform, false};
  PlatformCode c = tl_code;
  tl_code = kDefaultPlatform;
  tl_marked = false;
  return {c, true};
}

PlatformCode CurrentPlatform() { return tl_marked ? tl_code : kDefaultPlatform; }

// The partner platform has a single page, so there the path is dropped and every link is the same.
// Elsewhere the path is appended to the host as it stands, which is why callers pass it with a
// leading slash.
std::string DocLink(std::string_view path) {
  if (Partner()) return std::string(kPartnerDocsPage);
  return Cat(kDefaultDocsHost, path);
}

std::string Quote(std::string_view s) { return base::Quote(s); }

// The cause is flattened into the message here, unlike in LuaError, which passes it on as an error
// of its own.
base::Error InvalidArrayRegex(const base::Error& cause) {
  return base::Error(Cat("ERR invalid regular expression: ", cause.ToString()));
}

base::Error AuthRequired() {
  return base::Error(
      WithLink("NOAUTH Authentication required.", "/docs/redis/troubleshooting/no_auth"));
}

base::Error HttpUnauthorized() {
  return base::Error(WithLink("WRONGPASS invalid or missing auth token.",
                              "/docs/redis/troubleshooting/http_unauthorized"));
}

// Expects a code already known to mean suspension: no value stands for "not suspended", and 0
// would also yield a suspension error.
base::Error Suspended(int64_t code) {
  switch (code) {
    case -2:
      return base::Error(
          Cat("ERR This database has been suspended due to unpaid invoice(s). Please visit ",
              kConsoleBillingPage, " or contact ", Support(), " if you need any assistance"));
    case -3:
      return base::Error(
          "ERR This database has been suspended for exceeding the defined budget limit. Please "
          "increase budget or switch to a Fixed plan on Nelvora Console");
    case -4:
      return base::Error("ERR This database has been temporarily rate-limited");
    case -5:
      return base::Error(
          "ERR This database has reached current Fixed plan limits. Please upgrade manually or "
          "enable auto upgrade on Nelvora Console");
    // Takes every code outside -5 to -2. Like the text for -2, it names a support contact that
    // depends on the thread's platform.
    default:
      return base::Error(Cat("ERR This database has been suspended. Please contact ", Support()));
  }
}

base::Error CommandNotAvailable(std::string_view name) {
  // The prefix is matched without regard to case, so "ft.search" and "FT.SEARCH" both get the hint
  // about SEARCH.*. A name such as "FT" is too short and falls through to the general reply.
  if (name.size() >= 3 && base::AsciiStrToUpper(name.substr(0, 3)) == "FT.") {
    return base::Error(
        WithLink("ERR Nelvora Redis does not support FT.* commands. Use SEARCH.* commands instead.",
                 "/docs/redis/search"));
  }
  return base::Error(WithLink(Cat("ERR Command is not available: '", name, "'."),
                              "/docs/redis/overall/rediscompatibility"));
}

// The name is lowercased whatever the client typed: "GET" is reported as 'get'.
// CommandNotAvailable, by contrast, echoes the name as given.
base::Error WrongArgNumber(std::string_view name) {
  return base::Error(
      Cat("ERR wrong number of arguments for '", base::AsciiStrToLower(name), "' command"));
}

// The command name is accepted but left out of the reply, which is the same for all commands.
base::Error NotAllowedInPubSub(std::string_view) {
  return base::Error(
      "ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT are allowed in this context");
}

// The cause is handed over as a separate argument instead of being joined into the text.
base::Error LuaError(const base::Error& cause) {
  return base::Error("ERR Error running script", cause);
}

base::Error NotAllowedInScript(std::string_view name) {
  return base::Error(Cat("ERR '", name, "' command is not allowed from scripts"));
}

base::Error NotAllowedInKeyLockingScript(std::string_view name) {
  return base::Error(
      Cat("ERR ", name, " cannot be called from a script with 'allow-key-locking' flag"));
}

// Only formats the figures; the comparison is the caller's. A limit of 100 and an actual size of
// 150 give "Limit: 100 bytes, Actual: 150 bytes." before the link.
base::Error MaxRequestSize(int64_t limit, int64_t actual) {
  return base::Error(WithLink(
      Cat("ERR max request size exceeded. Limit: ", limit, " bytes, Actual: ", actual, " bytes."),
      "/docs/redis/troubleshooting/max_request_size_exceeded"));
}

base::Error MaxRequestsLimit(uint64_t limit, uint64_t usage) {
  return base::Error(
      WithLink(Cat("ERR max requests limit exceeded. Limit: ", limit, ", Usage: ", usage, "."),
               "/docs/redis/troubleshooting/max_requests_limit"));
}

base::Error MaxConcurrentConn(int64_t limit) {
  return base::Error(WithLink(Cat("ERR max concurrent connections exceeded. Limit: ", limit, "."),
                              "/docs/redis/troubleshooting/max_concurrent_connections"));
}

base::Error DBCapacityQuota(uint64_t threshold, uint64_t usage) {
  return base::Error(WithLink(Cat("ERR DB capacity quota exceeded. Threshold: ", threshold,
                                  " bytes, Usage: ", usage, " bytes."),
                              "/docs/redis/troubleshooting/db_capacity_quota_exceeded"));
}

base::Error MaxKeySize(int64_t limit, int64_t actual) {
  return base::Error(WithLink(
      Cat("ERR max key size exceeded. Limit: ", limit, " bytes, Actual: ", actual, " bytes."),
      "/docs/redis/troubleshooting/max_key_size_exceeded"));
}

// The key goes in unescaped between plain quotes, while StreamPELLimitReached passes its names
// through Quote.
base::Error MaxEntrySize(std::string_view key, int64_t limit, int64_t usage) {
  return base::Error(WithLink(Cat("ERR max single record size exceeded. Key: '", key,
                                  "', Limit: ", limit, " bytes, Usage: ", usage, " bytes."),
                              "/docs/redis/troubleshooting/max_record_size_exceeded"));
}

// Shares its documentation page with MaxEntrySize, so the two differ only in their message.
base::Error MaxValueSize(int64_t limit, int64_t actual) {
  return base::Error(WithLink(Cat("ERR max single value size exceeded. Limit: ", limit,
                                  " bytes, Actual: ", actual, " bytes."),
                              "/docs/redis/troubleshooting/max_record_size_exceeded"));
}

// Current size and requested count are reported separately, not summed: with a limit of 1000, 990
// pending and 20 requested, the reader sees all three numbers. Key, group and consumer are
// client-chosen strings, hence Quote.
base::Error StreamPELLimitReached(std::string_view key, std::string_view group,
                                  std::string_view consumer, uint64_t limit, int64_t current,
                                  int64_t requested) {
  return base::Error(WithLink(
      Cat("ERR XReadGroup is cancelled. Pending Entries List limit per consumer is "
          "about to be reached. Limit: ",
          limit, ", Current PEL size: ", current, ", Requested Read: ", requested,
          ", Key: ", Quote(key), ", Group: ", Quote(group), ", Consumer: ", Quote(consumer), "."),
      "/docs/redis/troubleshooting/stream_pel_limit"));
}

base::Error NoPermissionForCmd(std::string_view name) {
  return base::Error(Cat("NOPERM this user has no permissions to run the '",
                         base::AsciiStrToLower(name), "' command or its subcommand"));
}

base::Error NotPositive(std::string_view what) {
  return base::Error(Cat("ERR ", what, " should be greater than 0"));
}

base::Error RDBTypeNotSupported(std::string_view type) {
  return base::Error(Cat("ERR key type of ", type, " is not supported in RDB DUMP/RESTORE"));
}

base::Error UnknownConfigSetOption(std::string_view option) {
  return base::Error(
      Cat("ERR Unknown option or number of arguments for CONFIG SET - '", option, "'"));
}

// The cause's text ends the message, so whatever it says reaches the client.
base::Error ConfigSetFailed(std::string_view arg, const base::Error& cause) {
  return base::Error(
      Cat("ERR CONFIG SET failed (possibly related to argument '", arg, "') - ", cause.ToString()));
}

base::Error LibraryAlreadyExists(std::string_view name) {
  return base::Error(Cat("ERR Library '", name, "' already exists"));
}

base::Error FunctionAlreadyExists(std::string_view name) {
  return base::Error(Cat("ERR Function '", name, "' already exists"));
}

// The kind is placed before the quoted name as is: "Library" and "mylib" give "ERR Library 'mylib'
// not found".
base::Error NotFound(std::string_view kind, std::string_view name) {
  return base::Error(Cat("ERR ", kind, " '", name, "' not found"));
}

base::Error UnknownOption(std::string_view option) {
  return base::Error(Cat("ERR Unknown option given: '", option, "'"));
}

base::Error UnknownArgument(std::string_view arg) {
  return base::Error(Cat("ERR Unknown argument ", arg));
}

base::Error MaxLuaLibrarySize(int64_t limit, int64_t usage) {
  return base::Error(Cat("ERR Lua library size limit exceeded. Limit: ", limit,
                         " bytes, Usage: ", usage, " bytes"));
}

base::Error UnsupportedLanguage(std::string_view language) {
  // "langauge" is the reply text clients already match on.
  return base::Error(Cat("ERR Unsupported langauge ", language));
}

base::Error IndexNotFound(std::string_view index) {
  return base::Error(Cat("ERR Index ", index, " is not found"));
}

base::Error IndexAlreadyExists(std::string_view index) {
  return base::Error(Cat("ERR Index ", index, " already exists"));
}

base::Error IndexConfigMismatch(std::string_view index) {
  return base::Error(Cat("ERR Index ", index, " already exists with a different configuration"));
}

// The received dimension is signed, so a negative one prints with its minus sign.
base::Error VectorDimensionMismatch(uint64_t expected, int64_t got) {
  return base::Error(Cat("ERR vector dimension mismatch: expected ", expected, ", got ", got));
}

base::Error VectorWriteRejected(std::string_view index) {
  return base::Error(Cat("ERR the write to vector index ", index, " did not take effect"));
}

base::Error ExceededMaxDocumentCount(std::string_view index, int64_t max) {
  return base::Error(Cat("ERR Exceeded max document count of ", max, " for the index ", index));
}

base::Error ExceededMaxIndexCount(int64_t max) {
  return base::Error(Cat("ERR Exceeded max index count of ", max));
}

base::Error ExceededMaxAliasCount(int64_t max) {
  return base::Error(Cat("ERR Exceeded max alias count of ", max));
}

base::Error ScriptUnsafeDynamicKey(std::string_view key) {
  return base::Error(
      Cat("ERR Dynamic keys are not allowed in Lua scripts when 'allow-key-locking' flag is set. "
          "Key was: ",
          key));
}

// Differs from ScriptUnsafeDynamicKey by also naming the search index, for a key that was reached
// through one.
base::Error ScriptUnsafeDynamicKeyIndex(std::string_view key, std::string_view index) {
  return base::Error(
      Cat("ERR Dynamic keys are not allowed in Lua scripts when 'allow-key-locking' flag is set. "
          "Key: ",
          key, ", search-index: ", index));
}

base::Error StreamIndexAlreadyExists(std::string_view key) {
  return base::Error(Cat("ERR An index already exists for stream '", key,
                         "'. Drop the existing index before creating a new one"));
}

}  // namespace kv::errors
