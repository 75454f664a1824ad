// The one catalogue of the error replies that more than one part of the key-value server sends:
// fixed values (one shared instance each, compared by identity with Error::Is or ==), and
// constructors for the messages that carry arguments.
//
// Every text is the complete reply text, class word first ("ERR", "WRONGTYPE", "NOPERM", ...).
// Write an error as a reply with ToString(): for LuaError the cause's text follows the message.
//
// Limit and authentication texts name a documentation link, and suspension texts a support
// address, of the hosting platform that the calling thread serves (MarkPlatformTask). A mark is
// per thread: an error built on an unmarked thread names the default platform.
//
// All functions and values may be used from any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kv::errors {

// Hosting platform of a server: 0 the default platform, 1 the partner platform Quorvan. Every
// code other than 1 gets the default platform's texts.
using PlatformCode = uint8_t;
inline constexpr PlatformCode kDefaultPlatform = 0;
inline constexpr PlatformCode kQuorvanPlatform = 1;

// Records `code` for the calling thread, replacing an earlier mark.
void MarkPlatformTask(PlatformCode code);
// Removes the calling thread's mark: the code it had and whether a mark was present.
std::pair<PlatformCode, bool> UnmarkPlatformTask();
// The calling thread's code, 0 when unmarked.
PlatformCode CurrentPlatform();

// RAII form of Mark/Unmark around the work of one connection; does nothing for code 0.
class ScopedPlatformMark {
 public:
  explicit ScopedPlatformMark(PlatformCode code) : marked_(code != kDefaultPlatform) {
    if (marked_) MarkPlatformTask(code);
  }
  ~ScopedPlatformMark() {
    if (marked_) UnmarkPlatformTask();
  }
  ScopedPlatformMark(const ScopedPlatformMark&) = delete;
  ScopedPlatformMark& operator=(const ScopedPlatformMark&) = delete;

 private:
  bool marked_;
};

// Hosts and addresses the texts name (the paths are fixed by the catalogue).
inline constexpr std::string_view kDefaultDocsHost = "https://nelvora.com";
inline constexpr std::string_view kPartnerDocsPage =
    "https://docs.quorvan.com/docs/resources/kv-stores";
inline constexpr std::string_view kConsoleBillingPage =
    "https://console.nelvora.com/account/billing";
inline constexpr std::string_view kDefaultSupport = "support@nelvora.com";
inline constexpr std::string_view kPartnerSupport = "support@quorvan.com";

// The documentation link for `path` on the calling thread's platform.
std::string DocLink(std::string_view path);

// Fixed values.
#define X(name, text) extern const base::Error name;
#include "kv/errors/fixed_errors.inc"
#undef X

// Every fixed value with its name, in catalogue order (for tests and documentation).
const std::vector<std::pair<std::string_view, const base::Error*>>& AllFixedErrors();

// Constructors: a new error on every call.
base::Error InvalidArrayRegex(const base::Error& cause);
base::Error AuthRequired();
base::Error HttpUnauthorized();
base::Error Suspended(int64_t code);
base::Error CommandNotAvailable(std::string_view name);
base::Error WrongArgNumber(std::string_view name);
base::Error NotAllowedInPubSub(std::string_view name);
// Keeps the cause wrapped: Is(cause) holds through it.
base::Error LuaError(const base::Error& cause);
base::Error NotAllowedInScript(std::string_view name);
// A command that needs the whole keyspace, called from a script that holds only its keys' locks.
base::Error NotAllowedInKeyLockingScript(std::string_view name);
base::Error MaxRequestSize(int64_t limit, int64_t actual);
base::Error MaxRequestsLimit(uint64_t limit, uint64_t usage);
base::Error MaxConcurrentConn(int64_t limit);
base::Error DBCapacityQuota(uint64_t threshold, uint64_t usage);
base::Error MaxKeySize(int64_t limit, int64_t actual);
base::Error MaxEntrySize(std::string_view key, int64_t limit, int64_t usage);
base::Error MaxValueSize(int64_t limit, int64_t actual);
base::Error StreamPELLimitReached(std::string_view key, std::string_view group,
                                  std::string_view consumer, uint64_t limit, int64_t current,
                                  int64_t requested);
base::Error NoPermissionForCmd(std::string_view name);
base::Error NotPositive(std::string_view what);
base::Error RDBTypeNotSupported(std::string_view type);
base::Error UnknownConfigSetOption(std::string_view option);
base::Error ConfigSetFailed(std::string_view arg, const base::Error& cause);
base::Error LibraryAlreadyExists(std::string_view name);
base::Error FunctionAlreadyExists(std::string_view name);
base::Error NotFound(std::string_view kind, std::string_view name);
base::Error UnknownOption(std::string_view option);
base::Error UnknownArgument(std::string_view arg);
base::Error MaxLuaLibrarySize(int64_t limit, int64_t usage);
base::Error UnsupportedLanguage(std::string_view language);
base::Error IndexNotFound(std::string_view index);
base::Error IndexAlreadyExists(std::string_view index);
base::Error IndexConfigMismatch(std::string_view index);
base::Error VectorDimensionMismatch(uint64_t expected, int64_t got);
base::Error VectorWriteRejected(std::string_view index);
base::Error ExceededMaxDocumentCount(std::string_view index, int64_t max);
base::Error ExceededMaxIndexCount(int64_t max);
base::Error ExceededMaxAliasCount(int64_t max);
base::Error ScriptUnsafeDynamicKey(std::string_view key);
base::Error ScriptUnsafeDynamicKeyIndex(std::string_view key, std::string_view index);
base::Error StreamIndexAlreadyExists(std::string_view key);

// A string in double quotes with backslash escapes for quotes, backslashes and non-printable
// text (the "%q" of the texts; see base::Quote).
std::string Quote(std::string_view s);

}  // namespace kv::errors
