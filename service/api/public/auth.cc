#include "service/api/public/auth.h"

#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>

#include "base/ascii.h"
#include "service/cache/replicated.h"
#include "service/namespace/keys.h"
#include "service/proto/user.pb.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::api::publicapi {

namespace json = boost::json;
using errors::AuthenticationError;
using errors::BadRequestError;
using errors::InternalServerError;

namespace {

constexpr char kErrUserIdEmpty[] = "userId is empty";
constexpr char kErrPasswordEmpty[] = "password is empty";
constexpr char kInvalidToken[] = "invalid token";
constexpr char kTokenEmpty[] = "token is empty";
constexpr char kBearerPrefix[] = "Bearer ";
constexpr char kFailedToGetUser[] = "failed to get user ";
constexpr char kUserNotFoundLog[] = "user not found";
constexpr char kDevTokenMessage[] =
    "You are using a development server token with Zolvex. Please check that you are using the "
    "correct Zolvex token, or update the Zolvex URL if you\u2019re connecting to a development "
    "server.";
constexpr char kAdminExpired[] = "the admin token has expired at ";
constexpr char kAdminNotValid[] = "the token is not valid";
constexpr char kNoAccess[] = "the token does not have access to perform this action";
constexpr char kHashNotFound[] = "password hash not found";
constexpr char kCacheHit[] = "auth passwordHashCache hit";
constexpr char kCompareUnfinished[] = "the password comparison did not finish";
constexpr char kCompareFailed[] = "failed to compare password hashes";
constexpr char kNoMatch[] = "password does not match hash";
constexpr char kAuthenticated[] = "user authenticated";
constexpr char kAdminKeyLabel[] = "zolvex admin token key:";
constexpr int kRotateAttempts = 16;

const char* const kDevUsers[] = {"defaultUser", "testUser1", "testUser2", "testUser3"};

// The admin allow list: GET only; "*" matches one segment.
const char* const kAdminAllowed[] = {
    "schedules",
    "schedules/*",
    "queues",
    "queues/*",
    "topics",
    "topics/*",
    "events",
    "logs",
    "logs/values",
    "logs/histogram",
    "dlq",
    "dlq/*",
    "flowControl",
    "flowControl/*",
    "bulkActions",
    "bulkActions/*",
    "workflows/dlq",
    "workflows/dlq/*",
    "workflows/logs",
    "workflows/logs/values",
    "workflows/logs/histogram",
    "workflows/messageLogs",
    "workflows/events",
    "workflows/events/runs",
    "workflows/bulkActions",
    "workflows/bulkActions/*",
};

std::string Hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string LengthPrefixed(std::string_view s) {
  std::string out = std::to_string(s.size()) + ":";
  out.append(s);
  return out;
}

// "2006-01-02 15:04:05 -0700 MST" in the local zone.
std::string LocalTimeText(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(buf, n);
}

}  // namespace

// ---- UserToken ----

base::Result<std::string> UserToken::Encode() const {
  if (UserId.empty()) return base::Error(kErrUserIdEmpty);
  if (Password.empty()) return base::Error(kErrPasswordEmpty);
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("UserID").String(UserId).Key("Password").String(Password);
  if (!Type.empty()) w.Key("Type").String(Type);
  if (Expiration != 0) w.Key("Expiration").Int(Expiration);
  w.EndObject();
  return util::base64::Encode(w.str());
}

base::Result<UserToken> UserToken::Decode(std::string_view text) {
  auto raw = util::base64::Decode(text);
  if (!raw) return raw.error();
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec) return base::Error("invalid token json: " + ec.message());
  UserToken t;
  if (v.is_object()) {
    for (const auto& [k, x] : v.get_object()) {
      std::string* text_field = nullptr;
      if (base::EqualsIgnoreCase(k, "UserID")) text_field = &t.UserId;
      if (base::EqualsIgnoreCase(k, "Password")) text_field = &t.Password;
      if (base::EqualsIgnoreCase(k, "Type")) text_field = &t.Type;
      if (text_field != nullptr) {
        if (x.is_null()) continue;
        if (!x.is_string()) return base::Error("invalid token: " + std::string(k) + " is no text");
        *text_field = std::string(x.get_string());
      } else if (base::EqualsIgnoreCase(k, "Expiration")) {
        if (x.is_null()) continue;
        if (x.is_int64()) {
          t.Expiration = x.get_int64();
        } else if (x.is_uint64() && x.get_uint64() <= INT64_MAX) {
          t.Expiration = static_cast<int64_t>(x.get_uint64());
        } else {
          return base::Error("invalid token: Expiration is no integer");
        }
      }
    }
  } else if (!v.is_null()) {
    return base::Error("invalid token: not an object");
  }
  if (t.UserId.empty()) return base::Error(kErrUserIdEmpty);
  if (t.Password.empty()) return base::Error(kErrPasswordEmpty);
  return t;
}

// ---- bcrypt ----

base::Result<std::string> HashPassword(std::string_view password) {
  // crypt reads the password as a C string: one holding a NUL would be hashed cut short there.
  if (password.find('\0') != std::string_view::npos) {
    return base::Error("a password must not contain a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::Error("failed to generate a bcrypt salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return base::Error("failed to hash the password");
  return std::string(out);
}

base::Result<bool> ComparePassword(std::string_view hash, std::string_view password) {
  // crypt reads the password as a C string and would compare only what comes before a NUL, so
  // "secret\0anything" would pass for "secret". No stored password holds a NUL (HashPassword
  // refuses one), so such a password matches no hash.
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return base::Error("crypto/bcrypt: hash is not valid");
  return ConstantTimeEqual(out, hash);
}

// ---- RedactedTokenService ----

RedactedTokenService::RedactedTokenService(std::string username, std::string password)
    : username_(std::move(username)), key_(Hmac(password, kAdminKeyLabel + username_)) {}

std::string RedactedTokenService::Digest(std::string_view user_id, int64_t expiration) const {
  std::string msg = username_ + ":" + std::string(user_id) + ":" + std::to_string(expiration);
  return util::base64::Encode(Hmac(key_, msg));
}

std::pair<std::string, int64_t> RedactedTokenService::Generate(std::string_view user_id) const {
  return GenerateAt(user_id, std::chrono::system_clock::now());
}

std::pair<std::string, int64_t> RedactedTokenService::GenerateAt(
    std::string_view user_id, std::chrono::system_clock::time_point now) const {
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                    (now + kAdminTokenLifetime).time_since_epoch())
                    .count();
  return {Digest(user_id, exp), exp};
}

bool RedactedTokenService::Validate(std::string_view digest, std::string_view user_id,
                                    int64_t expiration) const {
  return ConstantTimeEqual(Digest(user_id, expiration), digest);
}

// ---- helpers ----

base::Status WriteError(server::Ctx& c, const errors::ZolvexError& e) {
  CtxWriter w(c);
  return errors::HandleZolvexError(w, e);
}

namespace {
// The request's hold on its user, when the authentication put one in its locals.
const std::shared_ptr<const proto::User>* userLocal(const server::Ctx& c) {
  const std::any* v = c.Local(kUserLocal);
  return v == nullptr ? nullptr : std::any_cast<std::shared_ptr<const proto::User>>(v);
}
}  // namespace

std::pair<std::shared_ptr<const proto::User>, std::optional<errors::ZolvexError>>
GetUserFromContext(server::Ctx& c) {
  if (const auto* u = userLocal(c); u != nullptr && *u) return {*u, std::nullopt};
  return {nullptr, InternalServerError(kUserNotInContext)};
}

const proto::User* UserInContext(const server::Ctx& c) {
  const auto* u = userLocal(c);
  return u != nullptr ? u->get() : nullptr;
}

bool AdminAllowed(std::string_view method, std::string_view path) {
  if (method != "GET") return false;
  if (path.size() > 3 && path.substr(0, 4) == "/v2/") path.remove_prefix(4);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (true) {
    size_t s = path.find('/', i);
    parts.push_back(path.substr(i, s == std::string_view::npos ? std::string_view::npos : s - i));
    if (s == std::string_view::npos) break;
    i = s + 1;
  }
  for (const char* row : kAdminAllowed) {
    std::vector<std::string_view> segs;
    std::string_view r(row);
    size_t j = 0;
    while (true) {
      size_t s = r.find('/', j);
      segs.push_back(r.substr(j, s == std::string_view::npos ? std::string_view::npos : s - j));
      if (s == std::string_view::npos) break;
      j = s + 1;
    }
    if (segs.size() != parts.size()) continue;
    bool ok = true;
    for (size_t k = 0; k < segs.size() && ok; ++k) ok = segs[k] == "*" || segs[k] == parts[k];
    if (ok) return true;
  }
  return false;
}

namespace {

// The HMAC-SHA256 contexts of one thread, keyed once per Auth. Every request computes a cache
// key, and OpenSSL's one-shot HMAC looks the algorithm up and sets the key up again at each
// call, under a lock all request threads share; a keyed context only restarts.
class ThreadHmac {
 public:
  ~ThreadHmac() { EVP_MAC_CTX_free(ctx_); }
  // The MAC of `msg` under `key`, which the caller identifies by `owner` (never reused).
  std::string Compute(uint64_t owner, std::string_view key, std::string_view msg) {
    bool ready = owner_ == owner && ctx_ != nullptr && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
    if (!ready) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = NewContext(key);
      owner_ = owner;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (ctx_ == nullptr ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
        EVP_MAC_final(ctx_, out, &n, sizeof out) != 1) {
      // Never met with OpenSSL working; the one-shot form gives the same bytes.
      owner_ = 0;
      return Hmac(key, msg);
    }
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  static EVP_MAC_CTX* NewContext(std::string_view key) {
    static EVP_MAC* const kMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (kMac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kMac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx != nullptr && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                       key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }

  uint64_t owner_ = 0;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The last token a thread checked, decoded, and the cache key made from it: a client sends the
// same token request after request, and decoding it (base64, then JSON) and its keyed digest
// cost more than the rest of the check. It never leaves the thread; whether the pair is proven
// is still asked of the cache every time.
struct TokenMemo {
  uint64_t owner = 0;  // the Auth that made it (never reused)
  std::string token;
  UserToken decoded;
  std::string hash;  // the password hash `key` was made with
  std::string key;   // empty until made
};

TokenMemo& ThisThreadsToken() {
  thread_local TokenMemo memo;
  return memo;
}

uint64_t NextAuthId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- Auth ----

Auth::Auth(users::Store* store, std::shared_ptr<const RedactedTokenService> admin,
           std::string region, logging::Logger log)
    : store_(store),
      admin_(std::move(admin)),
      region_(std::move(region)),
      log_(std::move(log)),
      id_(NextAuthId()),
      proven_(std::make_unique<cache::InMemoryCache<std::string, bool>>(kPasswordCacheTtl)) {
  cache_key_.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(cache_key_.data()), 32) != 1) {
    // Without a secret key the cache would be keyed by a guessable digest: a fault of the
    // platform, which the service must not run past.
    std::abort();
  }
}

std::string Auth::CacheKey(std::string_view password, std::string_view hash) const {
  thread_local ThreadHmac mac;
  return mac.Compute(id_, cache_key_, LengthPrefixed(password) + LengthPrefixed(hash));
}

bool Auth::Cached(std::string_view password, std::string_view hash) const {
  return proven_->Contains(CacheKey(password, hash));
}

// One comparison under way: the requests that wait for it take its outcome.
struct Auth::Proof {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  base::Result<bool> outcome = false;
};

base::Result<bool> Auth::Prove(const std::string& key, const std::string& hash,
                               std::string_view password) {
  std::shared_ptr<Proof> proof;
  bool mine = false;
  {
    std::lock_guard lock(proving_mu_);
    auto [it, inserted] = proving_.try_emplace(key);
    if (inserted) {
      it->second = std::make_shared<Proof>();
      mine = true;
    }
    proof = it->second;
  }
  if (!mine) {
    // The same password against the same hash: the outcome of the comparison under way is
    // this request's outcome too.
    std::unique_lock lock(proof->mu);
    proof->done_cv.wait(lock, [&] { return proof->done; });
    return proof->outcome;
  }
  base::Result<bool> outcome = base::Error(kCompareUnfinished);
  // However the comparison ends, the requests waiting for it are let go with its outcome.
  struct Release {
    Auth& auth;
    const std::string& key;
    Proof& proof;
    const base::Result<bool>& outcome;
    ~Release() {
      {
        std::lock_guard lock(auth.proving_mu_);
        auth.proving_.erase(key);
      }
      {
        std::lock_guard lock(proof.mu);
        proof.outcome = outcome;
        proof.done = true;
      }
      proof.done_cv.notify_all();
    }
  } release{*this, key, *proof, outcome};
  comparisons_.fetch_add(1, std::memory_order_relaxed);
  outcome = ComparePassword(hash, password);
  // Remembered before the comparison is taken off the list, so that a request arriving in
  // between finds the pair proven rather than comparing it again.
  if (outcome.ok() && *outcome) proven_->Set(key, true);
  return outcome;
}

base::Status Auth::WithBearerAuth(server::Ctx& c) {
  // 1. The token: the "Authorization" header's, else the query's.
  // The token is looked at where it lies (the request's header, or the query value kept here)
  // and copied only when it is not the one this thread decoded last.
  std::string_view token;
  std::string_view header = c.Header("Authorization");
  std::optional<std::string> query_token = c.Query(server::kTokenQueryParameter);
  // The query token never reaches a handler or a log line.
  if (query_token) c.DeleteQuery(server::kTokenQueryParameter);
  // The HTTP parser drops trailing blanks, so "Bearer " with nothing behind it arrives as
  // "Bearer": an empty header token, which leaves the query token to be used.
  if (!header.empty() && header != "Bearer") {
    if (header.rfind(kBearerPrefix, 0) != 0) {
      return WriteError(c, AuthenticationError(kInvalidToken));
    }
    token = header.substr(sizeof(kBearerPrefix) - 1);
  }
  if (token.empty() && query_token) token = *query_token;
  if (token.empty()) return WriteError(c, AuthenticationError(kTokenEmpty));
  TokenMemo& memo = ThisThreadsToken();
  if (memo.owner != id_ || !ConstantTimeEqual(memo.token, token)) {
    auto decoded = UserToken::Decode(token);
    if (!decoded) return WriteError(c, AuthenticationError(kInvalidToken));
    memo.owner = id_;
    memo.token = std::string(token);
    memo.decoded = std::move(*decoded);
    memo.hash.clear();
    memo.key.clear();
  }
  // Read only before the rest of the chain runs, which may check another token on this thread.
  const UserToken& t = memo.decoded;

  // 2. The user it names; the development server's built-in users get a hint instead of a bare
  // "not found", since their tokens are the ones people paste from another instance.
  auto got = store_->GetUser(c.Context(), t.UserId);
  if (!got) {
    if (got.error().Is(users::ErrUserInactive())) {
      return WriteError(c, errors::AccountSuspendedError());
    }
    return WriteError(c, InternalServerError(kFailedToGetUser + got.error().ToString()));
  }
  std::shared_ptr<const proto::User> user = *got;
  if (user == nullptr) {
    log_.Warn().Str("userId", t.UserId).Msg(kUserNotFoundLog);
    for (const char* dev : kDevUsers) {
      if (t.UserId == dev) return WriteError(c, BadRequestError(kDevTokenMessage));
    }
    return WriteError(c, errors::UserNotFoundError(t.UserId, region_));
  }

  // 3. An admin token is the operator's: checked against its own signature and expiry, never
  // against the user's password, and only for the read-only admin view (redacted).
  if (t.Type == kTokenTypeAdmin) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (now > t.Expiration) {
      return WriteError(c, AuthenticationError(kAdminExpired + LocalTimeText(t.Expiration)));
    }
    if (!admin_ || !admin_->Validate(t.Password, t.UserId, t.Expiration)) {
      return WriteError(c, AuthenticationError(kAdminNotValid));
    }
    if (!AdminAllowed(c.Method(), c.Path())) return WriteError(c, BadRequestError(kNoAccess));
    c.SetLocal(kUserLocal, user);
    c.SetLocal(kShouldRedactLocal, true);
    c.SetContext(redisutil::ContextWithUserId(c.Context(), user->id()));
    return c.Next();
  }

  // 4. A user token carries its password. bcrypt costs milliseconds, so a proven pair is
  // remembered for a while under a keyed digest (never the password itself).
  const bool read_only = t.Type == kTokenTypeReadOnly;
  const std::string& hash = read_only ? user->readonlypasswordhash() : user->passwordhash();
  if (hash.empty()) {
    log_.Error().Str("userId", user->id()).Msg(kHashNotFound);
    return WriteError(c, InternalServerError(kHashNotFound));
  }
  std::string key;
  if (!memo.key.empty() && ConstantTimeEqual(memo.hash, hash)) {
    key = memo.key;
  } else {
    key = CacheKey(t.Password, hash);
    memo.hash = hash;
    memo.key = key;
  }
  if (proven_->Contains(key)) {
    log_.Debug().Str("userId", user->id()).Msg(kCacheHit);
  } else {
    auto match = Prove(key, hash, t.Password);
    if (!match || !*match) {
      if (!match) log_.Error().Err(match.error()).Str("userId", user->id()).Msg(kCompareFailed);
      log_.Debug().Str("userId", user->id()).Msg(kNoMatch);
      return WriteError(c, AuthenticationError(kInvalidToken));
    }
  }
  // 5. A read-only token reads; the user and its id travel with the request from here on.
  log_.Debug().Str("userId", user->id()).Msg(kAuthenticated);
  if (read_only && c.Method() != "GET") {
    return WriteError(c, errors::ReadOnlyError(std::string(c.Method())));
  }
  c.SetLocal(kUserLocal, user);
  c.SetContext(redisutil::ContextWithUserId(c.Context(), user->id()));
  return c.Next();
}

// ---- signing keys ----

namespace {
std::string KeysJson(const proto::SigningKeys& k) {
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("current").String(k.current()).Key("next").String(k.next()).EndObject();
  return w.Take();
}
}  // namespace

base::Status SigningKeys(server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  return c.SendJson(200, KeysJson(user->signingkeys()));
}

base::Status RotateSigningKeys(server::Ctx& c, users::Store& store) {
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  const std::string key = users::UserRecordKey(user->id());
  auto& cache = store.UserCache().Core();
  const std::string stream = cache.Stream().Stream();
  proto::SigningKeys rotated;
  base::Status st;
  for (int attempt = 0; attempt < kRotateAttempts; ++attempt) {
    st = store.Client().Watch(
        c.Context(),
        [&](redis::Tx& tx) -> base::Status {
          redis::Cmd got = tx.Do(c.Context(), {"GET", key});
          auto bytes = got.Text();
          if (!bytes) return bytes.error();
          proto::User fresh;
          ZV_RETURN_IF_ERROR(proto::Unmarshal(*bytes, &fresh));
          proto::SigningKeys* k = fresh.mutable_signingkeys();
          k->set_current(k->next());
          k->set_next(uid::Secret());
          k->set_updated_at(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
          auto out = proto::Marshal(fresh);
          if (!out) return out.error();
          redis::Pipeliner p = tx.TxPipeline();
          p.Do({"SET", key, *out});
          p.Do({"SADD", std::string(ns::UsersKey), fresh.id()});
          p.Do({"XADD", stream, "*", cache::kStreamKeyField, key});
          ZV_RETURN_IF_ERROR(p.Exec(c.Context()));
          rotated = *k;
          return base::Ok();
        },
        {key});
    if (st || !st.error().Is(redis::TxFailed())) break;
  }
  cache.Local().Remove(key);
  if (!st) return WriteError(c, InternalServerError(st.error().ToString()));
  return c.SendJson(200, KeysJson(rotated));
}

}  // namespace zolvex::api::publicapi
