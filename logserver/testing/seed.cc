/*
 * Writes the Redis records that tests need and builds an event server configuration to go with
 * them. Both seed functions marshal a protobuf record and send it through Run, which waits for the
 * command and reduces its outcome to a status.
 */
#include "logserver/testing/seed.h"

#include <vector>

#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/util/context/context.h"

namespace zolvex::logserver::testing {

namespace {

// Drops the reply's value: an HSET or SADD that changed an existing entry and added none still
// counts as success.
base::Status Run(redis::Client& c, std::vector<std::string> args) {
  auto cmd = c.Do(util::context::Background(), std::move(args));
  if (cmd.Err().has_value()) return *cmd.Err();
  return base::Ok();
}

}  // namespace

base::Status SeedDatabase(redis::Client& c, const std::string& db, const std::string& url) {
  proto::RedisConfig rc;
  rc.set_id(db);
  rc.set_url(url);
  return Run(c, {"HSET", "redis:pool", db, *proto::Marshal(rc)});
}

base::Status SeedUser(redis::Client& c, const std::string& id, const std::string& db) {
  proto::User u;
  u.set_id(id);
  u.set_databaseid(db);
  // The record goes first, so a failed SET leaves no new member in "zolvex:users" without its
  // record.
  if (auto st = Run(c, {"SET", "zolvex:users:" + id, *proto::Marshal(u)}); !st.ok()) return st;
  return Run(c, {"SADD", "zolvex:users", id});
}

eventserver::Config QuickConfig(const std::string& url, const std::string& user,
                                const std::string& password) {
  eventserver::Config cfg;
  // Consensus and user store share one server, so records seeded through a client of `url` are the
  // ones the event server finds.
  cfg.ConsensusRedisUrl = url;
  cfg.UserStoreRedisUrl = url;
  cfg.Username = user;
  cfg.Password = password;
  cfg.Logger = logging::Logger::Make(nullptr, logging::Level::kDisabled);
  cfg.IdleSleepMs = 200;
  cfg.MaxSmallerBatchSleepMs = 100;
  return cfg;
}

}  // namespace zolvex::logserver::testing
