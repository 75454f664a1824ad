// Pool is the set of message databases a service node works with. Membership is recorded in the
// consensus database's hash "redis:pool" (field: database id, value: a RedisConfig record), so
// that every node and the log server see the same set; each node keeps one Database per member,
// re-reads the hash every 4.5 to 5.5 s, opens the databases that appeared, closes those that
// disappeared, and sends one value on its pool-events channel per membership change.
//
// Credentials: the shared record never holds a password. Its url is the address alone
// ("redis://host:port[/db]") and its passwordRef names one of the credentials of the node's own
// configuration (Credentials); each reader of "redis:pool" resolves the reference with its own
// configuration. A record written by an older version with the password inside its url still
// opens as it is.
//
// Lookups (by id, by key hash, at random) take a shared lock and are single map or list
// accesses; a sync pass and AddDatabase take it exclusively, but connect to a new database
// before taking it, so an unreachable server never stalls the lookups. The membership event is
// sent while the exclusive lock is held: with 100 undelivered events the send, and the lookups
// with it, wait for the coordinator to take one.
//
// Safe for concurrent use by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/database/database.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/redisclient/client.h"
#include "service/util/async/channel.h"
#include "service/util/context/context.h"

namespace zolvex::pool {

using database::Database;
using util::context::Context;

// One membership change of the pool.
struct PoolEvent {};
using PoolEvents = util::async::Channel<PoolEvent>;

// Passwords of pool databases by the reference name that pool records carry. From the node's
// configuration; never written to a shared record, never logged.
using Credentials = std::map<std::string, std::string>;

inline constexpr char kDevDatabasePrefix[] = "dev_redis";
inline constexpr int kDatabaseConnections = 50000;

// "database not found"
const base::Error& ErrDatabaseNotFound();
// "development server database accessed in production"
const base::Error& ErrDevDatabaseInProduction();
// "the pool has no database": a lookup by hash or at random in an empty pool.
const base::Error& ErrEmptyPool();

// The url with its password part removed ("redis://:secret@h:1" -> "redis://h:1").
std::string RedactURL(std::string_view url);

// The URL to connect to a pool record's database with: the record's address with the password
// that its passwordRef names in `credentials` (a record without a reference is used as it is).
// Every reader of "redis:pool" opens the databases through it: this pool's sync, and the log
// server at its start, each with the credentials of its own configuration.
base::Result<std::string> ConnectURL(const proto::RedisConfig& config,
                                     const Credentials& credentials);

class Pool {
 public:
  struct Options {
    std::shared_ptr<redis::Client> consensus;  // owned by the caller, never closed here
    std::shared_ptr<PoolEvents> events;        // may be null: nothing is announced
    int64_t partitions_per_db = 1;
    std::shared_ptr<redis::Hook> client_hook;  // may be null
    logging::Logger logger;
    Credentials credentials;
    int connections_per_db = kDatabaseConnections;
    // The sync loop: first pass after `first_sync`, then every `sync_period` plus a random
    // offset in [-sync_jitter, sync_jitter).
    std::chrono::milliseconds first_sync{5000};
    std::chrono::milliseconds sync_period{5000};
    std::chrono::milliseconds sync_jitter{500};
    // AddDatabase's longest wait for the new database's first answer.
    std::chrono::milliseconds first_ping_timeout{5000};
  };

  // Runs one sync (its error is returned and no pool is made), then starts the sync loop.
  static base::Result<std::unique_ptr<Pool>> New(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Adds a database under `id`. A password in `url` must be one of the configured credentials;
  // the record stores the address and the credential's name. Returns every member's record.
  // A database that does not answer a PING within first_ping_timeout is a failure (nothing is
  // added).
  base::Result<std::map<std::string, proto::RedisConfig>> AddDatabase(std::string_view id,
                                                                      std::string_view url);

  base::Result<std::shared_ptr<Database>> GetDatabase(std::string_view id) const;
  base::Result<std::shared_ptr<Database>> GetUserDatabase(const proto::User& user) const;
  // As GetDatabase; a missing database is also logged with the ids of all members.
  base::Result<std::shared_ptr<Database>> GetDatabaseWitLog(std::string_view id) const;
  // The member at KeyHash(key) modulo the number of members, in id order: the same member on
  // every node that holds the same ids. ErrEmptyPool() when there is none.
  base::Result<std::shared_ptr<Database>> GetDatabaseWithHash(std::string_view key) const;
  base::Result<std::shared_ptr<Database>> GetRandomDatabase() const;
  // A copy: later changes of the pool do not show in it.
  std::map<std::string, std::shared_ptr<Database>> ListDatabases() const;
  // The records of the members, as stored (without passwords).
  std::map<std::string, proto::RedisConfig> ListConfigs() const;
  size_t Size() const;

  // Ends the sync loop and closes every member's client; the members stay in the map. Once.
  base::Status Shutdown();

  // One sync pass (the loop runs these; exposed for tests).
  base::Status PullSync(const Context& ctx);

 private:
  struct Member {
    std::shared_ptr<const proto::RedisConfig> config;
    std::shared_ptr<redis::Client> client;
    std::shared_ptr<Database> db;
    // The value of added_ when AddDatabase put this member in (0 for one a sync pass opened).
    uint64_t added = 0;
  };

  explicit Pool(Options options);
  base::Result<Member> newDatabase(const proto::RedisConfig& config) const;
  void membershipChanged() ZV_REQUIRES(mu_);
  std::string idsJoined() const ZV_REQUIRES_SHARED(mu_);
  void keepPoolInSync(std::stop_token stop);

  Options opts_;
  mutable base::SharedMutex mu_;
  std::map<std::string, Member> dbs_ ZV_GUARDED_BY(mu_);
  // Counts AddDatabase calls: a sync pass removes only members added before its reading of
  // the stored records, which may predate a database added while it read.
  uint64_t added_ ZV_GUARDED_BY(mu_) = 0;
  // The values of dbs_ in id order.
  std::vector<std::shared_ptr<Database>> dbs_sorted_ ZV_GUARDED_BY(mu_);
  Context ctx_;
  util::context::CancelFunc cancel_;
  std::jthread sync_;
};

}  // namespace zolvex::pool
