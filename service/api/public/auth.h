// Bearer authentication of the public API: the token format (UserToken), the admin-token
// digests (RedactedTokenService), the cache of proven passwords, the admin allow list and the
// middleware that ties them together. The signing-key routes live here too.
//
// A UserToken is the standard Base64 of the JSON {"UserID", "Password", "Type", "Expiration"}.
// A user or read-only token carries the password proven against the stored bcrypt hash; proven
// pairs are remembered for 24 hours under a keyed digest (HMAC-SHA256 with a key drawn at random
// when the process starts), so neither a password nor a hash is ever held as a cache key; a pair
// that many requests bring at once (a burst of new connections with one token) is compared
// once, the others waiting for that comparison. An admin token carries an HMAC-SHA256 digest of
// the admin user name, the user id and the expiration under a key of its own, compared in
// constant time.
//
// Auth and RedactedTokenService are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.h"
#include "service/api/server/server.h"
#include "service/cache/cache.h"
#include "service/errors/zolvex_error.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/users/store.h"

namespace zolvex::api::publicapi {

inline constexpr char kUserLocal[] = "zolvex_user";
inline constexpr char kShouldRedactLocal[] = "zolvex_should_redact";
inline constexpr char kTokenTypeAdmin[] = "admin";
inline constexpr char kTokenTypeReadOnly[] = "read_only";
inline constexpr int kBcryptCost = 10;
inline constexpr auto kPasswordCacheTtl = std::chrono::hours(24);
inline constexpr auto kAdminTokenLifetime = std::chrono::seconds(600);

struct UserToken {
  std::string UserId;
  std::string Password;
  std::string Type;
  int64_t Expiration = 0;

  // Errors "userId is empty", "password is empty".
  base::Result<std::string> Encode() const;
  static base::Result<UserToken> Decode(std::string_view text);
};

// A bcrypt hash (cost 10, "$2a$") of a password; an error when the random source fails.
base::Result<std::string> HashPassword(std::string_view password);
// True when `password` matches the bcrypt `hash`; an error when the hash cannot be read.
base::Result<bool> ComparePassword(std::string_view hash, std::string_view password);

class RedactedTokenService {
 public:
  // The digest key is derived from the admin credentials, so every node that knows them
  // checks the tokens any node made.
  RedactedTokenService(std::string username, std::string password);
  // (digest, expiration in Unix seconds): valid for 600 s.
  std::pair<std::string, int64_t> Generate(std::string_view user_id) const;
  std::pair<std::string, int64_t> GenerateAt(std::string_view user_id,
                                             std::chrono::system_clock::time_point now) const;
  // Constant-time comparison of `digest` with the one made for the user and expiration.
  bool Validate(std::string_view digest, std::string_view user_id, int64_t expiration) const;

 private:
  std::string Digest(std::string_view user_id, int64_t expiration) const;
  std::string username_;
  std::string key_;
};

inline constexpr char kUserNotInContext[] = "user not found in context";

// The authenticated user of a request; "user not found in context" (500) when none.
std::pair<std::shared_ptr<const proto::User>, std::optional<errors::ZolvexError>>
GetUserFromContext(server::Ctx& c);
// The same user, borrowed for as long as the request runs (nullptr when none): for the
// middlewares that only read it, so that they do not count references on a record that every
// serving thread shares.
const proto::User* UserInContext(const server::Ctx& c);

// The ResponseWriter of the error family over a request.
class CtxWriter : public errors::ResponseWriter {
 public:
  explicit CtxWriter(server::Ctx& c) : c_(c) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    c_.SetHeader(name, value);
  }
  base::Status WriteJson(int status, std::string_view body) override {
    return c_.SendJson(status, std::string(body));
  }

 private:
  server::Ctx& c_;
};
base::Status WriteError(server::Ctx& c, const errors::ZolvexError& e);

// Whether an admin token may use this request (GET on the allow list).
bool AdminAllowed(std::string_view method, std::string_view path);

class Auth {
 public:
  Auth(users::Store* store, std::shared_ptr<const RedactedTokenService> admin, std::string region,
       logging::Logger log);
  // The middleware.
  base::Status WithBearerAuth(server::Ctx& c);
  // Whether a proven pair is remembered (tests).
  bool Cached(std::string_view password, std::string_view hash) const;
  // How many bcrypt comparisons requests have run (tests).
  uint64_t PasswordComparisons() const { return comparisons_.load(std::memory_order_relaxed); }

 private:
  struct Proof;
  std::string CacheKey(std::string_view password, std::string_view hash) const;
  // Whether `password` matches `hash` (the pair `key` names). Requests that ask about a pair
  // while it is being compared wait for that comparison instead of running their own: a burst
  // of new connections with one token would otherwise run bcrypt once per connection.
  base::Result<bool> Prove(const std::string& key, const std::string& hash,
                           std::string_view password);

  users::Store* store_;
  std::shared_ptr<const RedactedTokenService> admin_;
  std::string region_;
  logging::Logger log_;
  std::string cache_key_;  // random, per process
  // Names this Auth (and so its key) to the per-thread HMAC contexts.
  uint64_t id_;
  std::unique_ptr<cache::InMemoryCache<std::string, bool>> proven_;
  // The comparisons under way, by cache key.
  std::mutex proving_mu_;
  std::unordered_map<std::string, std::shared_ptr<Proof>> proving_;
  std::atomic<uint64_t> comparisons_{0};
};

// GET "/v2/keys" and POST "/v2/keys/rotate". The rotation runs as one watched transaction on
// the user record, so concurrent rotations and quota edits are never lost and the keys answered
// are the keys stored.
base::Status SigningKeys(server::Ctx& c);
base::Status RotateSigningKeys(server::Ctx& c, users::Store& store);

}  // namespace zolvex::api::publicapi
