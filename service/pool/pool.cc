/*
 * Keeps a node's message databases in step with the records in one hash of the consensus database.
 * A sync pass reads the hash, opens clients for unknown records and drops members whose record is
 * gone; a background thread repeats it. Adding a database pings it, writes its record and only
 * then puts it in the local map. Lookups use that map or the id-ordered list rebuilt from it on
 * every change, both under one reader/writer lock. Passwords stay out of the records this code
 * writes and are filled in from the node's credentials when connecting.
 */
#include "service/pool/pool.h"

#include <random>

#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/async/panic.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::pool {
namespace {

constexpr char kMsgSynced[] = "Synced redis databases. Current database list: {}";
constexpr char kMsgSyncing[] = "Syncing pool state";
constexpr char kMsgSyncFailed[] = "Failed to sync pool state";
constexpr char kMsgNotFound[] = "requested database '{}' is not found. current database list is {}";
constexpr char kMsgShuttingDown[] = "Shutting down database {}";

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps the length, so an s shorter than the prefix compares unequal instead of
  // throwing.
  return s.substr(0, prefix.size()) == prefix;
}

// Percent-encodes everything but the unreserved characters, for the user-info part of a URL.
std::string EscapeUserInfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would give a
  // negative index into kHex. "@" is 0x40 and becomes "%40".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "redis://[user[:password]@]host:port[/db]" from parsed options.
std::string ComposeURL(const redis::Options& o, std::string_view password) {
  std::string out = "redis://";
  if (!o.Username.empty() || !password.empty()) {
    out += EscapeUserInfo(o.Username);
    if (!password.empty()) out += ":" + EscapeUserInfo(password);
    out += "@";
  }
  // A host with a colon is an IPv6 literal; brackets keep its colons apart from the port's, as in
  // "[::1]:6379".
  bool v6 = o.Host.find(':') != std::string::npos;
  out += v6 ? "[" + o.Host + "]" : o.Host;
  out += ":" + std::to_string(o.Port);
  if (o.DB != 0) out += "/" + std::to_string(o.DB);
  return out;
}

// The first contact with a database about to be added, bounded by `timeout`. The service's
// client repeats a refused or broken connection until it heals, which for a wrong address is
// never: this one tries once.
base::Status FirstPing(const redis::Options& parsed, std::chrono::milliseconds timeout) {
  redis::Options o = parsed;
  o.DialTimeout = o.ReadTimeout = o.WriteTimeout = timeout;
  o.PoolSize = 1;
  o.SharedConns = 0;
  redis::Client probe(o);
  // The dial, read and write timeouts each bound one step; the context bounds them all together.
  auto [ctx, cancel] = util::context::WithTimeout(util::context::Background(), timeout);
  redis::Cmd ping = probe.Do(ctx, {"PING"});
  cancel();
  probe.Close();
  if (ping.Err().has_value()) return ping.Err()->Wrap("failed to ping redis at " + o.Addr());
  return base::Ok();
}

int64_t RandomOffsetMs(int64_t jitter) {
  if (jitter <= 0) return 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The distribution includes both ends, hence jitter - 1: a jitter of 500 gives -500 to 499. Zero
  // has to return earlier, since the range 0 to -1 is not valid.
  return std::uniform_int_distribution<int64_t>(-jitter, jitter - 1)(rng);
}

}  // namespace

const base::Error& ErrDatabaseNotFound() {
  static const base::Error e("database not found");
  return e;
}
const base::Error& ErrDevDatabaseInProduction() {
  static const base::Error e("development server database accessed in production");
  return e;
}
const base::Error& ErrEmptyPool() {
  static const base::Error e("the pool has no database");
  return e;
}

std::string RedactURL(std::string_view url) {
  auto o = redis::ParseURL(url);
  if (!o.ok()) {
    // Not a URL we can read: drop everything up to the last "@", where a password would be.
    size_t at = url.rfind('@');
    // Searching from the right matters when a password holds a raw "@": "x:p@ss@h:1" gives "h:1".
    return at == std::string_view::npos ? std::string(url) : std::string(url.substr(at + 1));
  }
  return ComposeURL(*o, "");
}

Pool::Pool(Options options) : opts_(std::move(options)) {
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

base::Result<std::unique_ptr<Pool>> Pool::New(Options options) {
  std::unique_ptr<Pool> p(new Pool(std::move(options)));
  ZV_RETURN_IF_ERROR(p->PullSync(util::context::Background()));
  // Started only after the first pass succeeded, so on failure there is no thread to stop. The
  // thread uses a raw pointer to the pool, which holds because the destructor joins it before any
  // field goes.
  p->sync_ = std::jthread([self = p.get()](std::stop_token stop) { self->keepPoolInSync(stop); });
  return p;
}

Pool::~Pool() {
  // Cancelling comes before the join: it ends the loop's sleep or a read in progress, which the
  // join would otherwise wait out.
  cancel_();
  sync_.request_stop();
  if (sync_.joinable()) sync_.join();
}

base::Result<std::string> ConnectURL(const proto::RedisConfig& config,
                                     const Credentials& credentials) {
  if (config.passwordref().empty()) return config.url();
  auto it = credentials.find(config.passwordref());
  if (it == credentials.end()) {
    return base::Error("unknown credential reference \"" + config.passwordref() +
                       "\" of database " + config.id());
  }
  ZV_ASSIGN_OR_RETURN(redis::Options o, redis::ParseURL(config.url()));
  return ComposeURL(o, it->second);
}

// Reads only opts_, so it needs no lock and can run while lookups go on. The member and its
// Database share one client: closing it through the member also closes it for callers still
// holding the Database. The resolved url is not kept, and config stays the record as given.
base::Result<Pool::Member> Pool::newDatabase(const proto::RedisConfig& config) const {
  ZV_ASSIGN_OR_RETURN(std::string url, ConnectURL(config, opts_.credentials));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<redis::Client> client,
                      redisutil::NewRedisClient(url, opts_.connections_per_db, opts_.client_hook));
  Member m;
  m.config = std::make_shared<const proto::RedisConfig>(config);
  m.client = client;
  m.db = Database::New(config, std::move(client), opts_.partitions_per_db, opts_.logger);
  return m;
}

// Call after every change of dbs_, under the same exclusive lock, or hash and random lookups would
// go on using the old list. Map iteration supplies the id order.
void Pool::membershipChanged() {
  dbs_sorted_.clear();
  dbs_sorted_.reserve(dbs_.size());
  for (const auto& [id, m] : dbs_) dbs_sorted_.push_back(m.db);
  if (opts_.events != nullptr) opts_.events->Send(PoolEvent{});
}

std::string Pool::idsJoined() const {
  std::string out;
  for (const auto& [id, m] : dbs_) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

base::Status Pool::PullSync(const Context& ctx) {
  uint64_t added_before_reading;
  {
    base::ReaderLock l(mu_);
    // Must be read before HGETALL is sent. If it were read later, an add that happened during the
    // read would look older than the reading, and its member would be dropped.
    added_before_reading = added_;
  }
  redis::Cmd all = opts_.consensus->Do(ctx, {"HGETALL", std::string(ns::kPoolKey)});
  if (all.Err().has_value()) return all.Err()->Wrap("failed to get pool state");
  std::map<std::string, proto::RedisConfig> records;
  const auto& el = all.Value().elements;
  // The reply is a flat list of field, value, field, value, so the record is at i + 1.
  for (size_t i = 0; i + 1 < el.size(); i += 2) {
    proto::RedisConfig rc;
    // One undecodable record ends the pass before anything was changed, so the current members
    // stay.
    if (auto st = proto::Unmarshal(el[i + 1].str, &rc); !st.ok()) {
      return st.error().Wrap("failed to unmarshal redis state");
    }
    // Keyed by the id inside the record, not by the hash field; of two records with the same id
    // the later one wins.
    records[rc.id()] = std::move(rc);
  }

  // Connecting may take long (the client retries a refused connection), so new databases are
  // opened before the exclusive lock is taken.
  std::vector<const proto::RedisConfig*> fresh;
  {
    base::ReaderLock l(mu_);
    for (const auto& [id, rc] : records) {
      if (!dbs_.contains(id)) fresh.push_back(&rc);
    }
  }
  std::vector<Member> opened;
  std::optional<base::Error> failure;
  for (const proto::RedisConfig* rc : fresh) {
    auto m = newDatabase(*rc);
    if (!m.ok()) {
      failure = m.error().Wrap("failed to create database");
      break;  // the records after it wait for a later pass
    }
    opened.push_back(std::move(*m));
  }

  base::WriterLock l(mu_);
  bool changed = false;
  for (auto it = dbs_.begin(); it != dbs_.end();) {
    // Example: added_ was 3 before the read and AddDatabase then put in a member with added 4. The
    // reading lacks it, but 4 > 3 keeps it. Members opened by a pass have 0 and so depend on the
    // records alone.
    if (records.contains(it->first) || it->second.added > added_before_reading) {
      ++it;
      continue;
    }
    it->second.client->Close();
    it = dbs_.erase(it);
    changed = true;
  }
  for (Member& m : opened) {
    std::string id = m.config->id();
    if (dbs_.contains(id)) {  // added by AddDatabase meanwhile
      m.client->Close();
      continue;
    }
    dbs_.emplace(std::move(id), std::move(m));
    changed = true;
  }
  // However many members came and went, a pass logs and announces once, and not at all when
  // nothing changed.
  if (changed) {
    opts_.logger.Info().Int("dbs", static_cast<int64_t>(dbs_.size())).Msgf(kMsgSynced, idsJoined());
    membershipChanged();
  }
  // Reported only now, so removals and the databases opened before the failure still take effect.
  if (failure.has_value()) return *failure;
  return base::Ok();
}

void Pool::keepPoolInSync(std::stop_token stop) {
  util::async::RecoverPanic(
      [this](std::string_view value, std::string_view stack) {
        opts_.logger.Error().Msgf("panic in pool sync: {}\n{}", value, stack);
      },
      [&] {
        auto wait = opts_.first_sync;
        while (true) {
          if (!ctx_.SleepFor(wait) || stop.stop_requested()) return;
          opts_.logger.Debug().Msg(kMsgSyncing);
          if (auto st = PullSync(ctx_); !st.ok()) {
            // A pass that failed because the pool is being stopped is not logged as an error.
            if (ctx_.Done()) return;
            opts_.logger.Error().Err(st.error()).Msg(kMsgSyncFailed);
          }
          wait = opts_.sync_period +
                 std::chrono::milliseconds(RandomOffsetMs(opts_.sync_jitter.count()));
        }
      });
}

base::Result<std::map<std::string, proto::RedisConfig>> Pool::AddDatabase(std::string_view id,
                                                                          std::string_view url) {
  auto parsed = redis::ParseURL(url);
  if (!parsed.ok()) return parsed.error().Wrap("failed to create database");
  proto::RedisConfig rc;
  rc.set_id(std::string(id));
  // Composed without the password, so the record holds the address and any user name only.
  rc.set_url(ComposeURL(*parsed, ""));
  rc.set_state(proto::HEALTHY);
  if (!parsed->Password.empty()) {
    // Finds the credential's name by its value; if several names share the password, the first in
    // name order is stored.
    for (const auto& [name, password] : opts_.credentials) {
      if (password == parsed->Password) {
        rc.set_passwordref(name);
        break;
      }
    }
    if (rc.passwordref().empty()) {
      return base::Error(
          "failed to create database: its password is not one of the configured credentials");
    }
  }
  // Has to come before newDatabase, whose client would keep retrying an address that does not
  // answer.
  if (auto st = FirstPing(*parsed, opts_.first_ping_timeout); !st.ok()) {
    return st.error().Wrap("failed to create database");
  }
  auto built = newDatabase(rc);
  if (!built.ok()) return built.error().Wrap("failed to create database");
  Member m = std::move(*built);
  // The client is already open, so every failure from here on must go through this to close it.
  auto give_up = [&](base::Error e) -> base::Error {
    m.client->Close();
    return e;
  };

  // Held from the duplicate checks to the emplace, so two concurrent calls on this node cannot
  // both pass the checks with the same id or url.
  base::WriterLock l(mu_);
  if (auto it = dbs_.find(rc.id()); it != dbs_.end()) {
    return give_up(base::Error("another database exists with same id. Existing db url " +
                               RedactURL(it->second.config->url())));
  }
  for (const auto& [other_id, other] : dbs_) {
    if (other.config->url() == rc.url()) {
      return give_up(
          base::Error("another database exists with same url. Existing db id " + other_id));
    }
  }
  auto bytes = proto::Marshal(rc);
  if (!bytes.ok()) return give_up(bytes.error().Wrap("failed to marshal redis state"));
  redis::Cmd set = opts_.consensus->Do(util::context::Background(),
                                       {"HSET", std::string(ns::kPoolKey), rc.id(), *bytes});
  // The shared record is written before the map changes, so a failed write leaves no local member
  // that the hash lacks.
  if (set.Err().has_value()) return give_up(set.Err()->Wrap("failed to update pool state"));
  m.added = ++added_;
  dbs_.emplace(rc.id(), std::move(m));
  membershipChanged();
  std::map<std::string, proto::RedisConfig> out;
  for (const auto& [mid, member] : dbs_) out[mid] = *member.config;
  return out;
}

base::Result<std::shared_ptr<Database>> Pool::GetUserDatabase(const proto::User& user) const {
  return GetDatabase(user.databaseid());
}

base::Result<std::shared_ptr<Database>> Pool::GetDatabase(std::string_view id) const {
  {
    base::ReaderLock l(mu_);
    if (auto it = dbs_.find(std::string(id)); it != dbs_.end()) return it->second.db;
  }
  // The prefix only selects the error for a miss; a member whose id starts with it is found above.
  if (StartsWith(id, kDevDatabasePrefix)) return ErrDevDatabaseInProduction();
  return ErrDatabaseNotFound();
}

base::Result<std::shared_ptr<Database>> Pool::GetDatabaseWitLog(std::string_view id) const {
  auto db = GetDatabase(id);
  // A miss on a development id is returned without this log line.
  if (!db.ok() && db.error().Is(ErrDatabaseNotFound())) {
    std::string ids;
    {
      // GetDatabase has released its lock by now, so the list is read under a new one and may
      // already show a later membership.
      base::ReaderLock l(mu_);
      ids = idsJoined();
    }
    opts_.logger.Error().Err(db.error()).Msgf(kMsgNotFound, id, ids);
  }
  return db;
}

base::Result<std::shared_ptr<Database>> Pool::GetDatabaseWithHash(std::string_view key) const {
  base::ReaderLock l(mu_);
  if (dbs_sorted_.empty()) return ErrEmptyPool();
  // The empty check above also prevents a modulo by zero. With members "alpha" and "zeta" a hash
  // of 7 gives index 1, "zeta". Adding or removing a member can move keys to another database.
  uint64_t index = util::KeyHash(key) % static_cast<uint64_t>(dbs_sorted_.size());
  return dbs_sorted_[static_cast<size_t>(index)];
}

base::Result<std::shared_ptr<Database>> Pool::GetRandomDatabase() const {
  // One generator per thread: callers hold the lock only shared, so a common generator would be a
  // data race.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  base::ReaderLock l(mu_);
  if (dbs_sorted_.empty()) return ErrEmptyPool();
  std::uniform_int_distribution<size_t> pick(0, dbs_sorted_.size() - 1);
  return dbs_sorted_[pick(rng)];
}

std::map<std::string, std::shared_ptr<Database>> Pool::ListDatabases() const {
  base::ReaderLock l(mu_);
  std::map<std::string, std::shared_ptr<Database>> out;
  for (const auto& [id, m] : dbs_) out[id] = m.db;
  return out;
}

std::map<std::string, proto::RedisConfig> Pool::ListConfigs() const {
  base::ReaderLock l(mu_);
  std::map<std::string, proto::RedisConfig> out;
  for (const auto& [id, m] : dbs_) out[id] = *m.config;
  return out;
}

size_t Pool::Size() const {
  base::ReaderLock l(mu_);
  return dbs_.size();
}

base::Status Pool::Shutdown() {
  cancel_();
  sync_.request_stop();
  // A shared lock is enough because the map is not changed, and it still keeps a sync pass from
  // erasing members during the loop. Lookups continue to return these databases, now with closed
  // clients. The sync thread is joined by the destructor, not here.
  base::ReaderLock l(mu_);
  for (const auto& [id, m] : dbs_) {
    opts_.logger.Info().Msgf(kMsgShuttingDown, id);
    m.client->Close();
  }
  return base::Ok();
}

}  // namespace zolvex::pool
