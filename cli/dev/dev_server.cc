#include "cli/dev/dev_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "logserver/eventserver/eventserver.h"
#include "service/api/public/auth.h"
#include "service/coordinator/upsert_user.h"
#include "service/pool/pool.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/startup/startup.h"
#include "service/uid/uid.h"

namespace zolvex::cli::dev {
bool StdoutIsColourTerminal() {
  static const bool on = [] {
    if (!::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string(term) != "dumb" && std::getenv("NO_COLOR") == nullptr;
  }();
  return on;
}

std::string Banner(const std::string& version, int64_t port, const std::string& token,
                   const FixedSigningKeys& keys, bool colors) {
  auto title = [&](const std::string& s) {
    return colors ? "\x1b[38;2;110;231;183m" + s + "\x1b[0m" : s;
  };
  auto heading = [&](const std::string& s) { return colors ? "\x1b[3;1m" + s + "\x1b[0m" : s; };
  std::string p = std::to_string(port);
  std::string out;
  out += title("Nelvora Zolvex");
  out += " (" + version + ") development server is running.\n\n";
  out += heading("Use the following credentials to connect to your local instance:");
  out += "\n";
  out += "ZOLVEX_URL=http://127.0.0.1:" + p + "\n";
  out += "ZOLVEX_TOKEN=" + token + "\n";
  out += "ZOLVEX_CURRENT_SIGNING_KEY=" + keys.current + "\n";
  out += "ZOLVEX_NEXT_SIGNING_KEY=" + keys.next + "\n\n";
  out += heading("Test the connection:");
  out += "\ncurl -X POST http://127.0.0.1:" + p +
         "/v2/publish/https://example.com -H \"Authorization: Bearer " + token + "\"\n\n";
  out += heading("Check out documentation for more details:");
  out += "\nhttps://nelvora.com/docs/zolvex/howto/local-development\n\n";
  out += heading("Console:");
  out += "\nhttps://console.nelvora.com/zolvex?mode=local&port=" + p + "\n";
  return out;
}

proto::Quota QuotaFor(const std::string& name) {
  proto::Quota q;
  const bool pro = name == "pro";
  q.set_maxtopics(pro ? 1000 : 100);
  q.set_maxendpointspertopic(pro ? 1000 : 100);
  q.set_maxmessagesize(pro ? 52428800 : 10485760);
  q.set_maxretries(pro ? 20 : 5);
  q.set_maxschedules(pro ? 10000 : 1000);
  q.set_maxmessagesperday(-1);
  q.set_maxdlqsize(9223372036854775807LL);
  q.set_maxdlqretentiontimemillis(pro ? 1209600000 : 259200000);
  q.set_httptimeout(pro ? 21600 : 3600);
  q.set_maxdelay(pro ? 2147483647 : 31557600);
  q.set_maxrequestspersecond(pro ? 500 : 100);
  q.set_maxeventssize(100000);
  q.set_maxqueues(pro ? 1000 : 100);
  q.set_maxparallelism(10);
  q.set_maxwaitlistsize(0);
  q.set_maxworkflowsteps(pro ? 1000 : 100);
  q.set_maxworkflowcontextsize(pro ? 104857600 : 10485760);
  q.set_maxglobalparallelism(pro ? 1000 : 100);
  q.set_maxbandwidthpersecond(0);
  return q;
}

namespace {

// The public API's loops: a quarter of the cores, at least two. A publish holds no loop while
// it is stored, and the answers of one key-value exchange are handed to their loops together,
// one wake-up per loop. With a loop per core (15 here) they spread over every loop and nearly
// each answer cost a loop's sleep and wake-up of its own: publishing over 64 connections took
// 176-188 us of CPU per publish with 15 loops and 132-144 us with 4.
int PublicLoops() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(2, (cores + 3) / 4);
}

// The reference name under which the pool records the embedded servers' password.
constexpr char kPoolCredential[] = "dev";
}  // namespace

base::Result<std::unique_ptr<DevelopmentServer>> DevelopmentServer::New(
    const DevelopmentServerOpts& opts, const logging::Logger& logger, DevSecrets secrets,
    std::FILE* banner_out) {
  redisserver::EmbeddedSettings es{secrets.EmbeddedServersPassword};
  std::unique_ptr<DevelopmentServer> d(new DevelopmentServer());
  d->secrets_ = secrets;
  d->logger_ = logger;
  ZV_ASSIGN_OR_RETURN(d->consensusDB_, redisserver::Redis::NewStandalone(es));
  ZV_ASSIGN_OR_RETURN(d->poolDB_, redisserver::Redis::NewStandalone(es));

  startup::Config cfg;
  cfg.Logger = logger;
  cfg.NodeId = uid::NewWithPrefix("nodeId");
  cfg.NodeRunId = uid::NewWithPrefix("run");
  cfg.AdminPassword = secrets.AdminPassword;
  cfg.DevMode = opts.DevMode;
  cfg.AdminAddr = "127.0.0.1:" + std::to_string(opts.AdminPort);
  // Loopback only: the built-in token is public, and local endpoints are allowed.
  cfg.PublicAddr = "127.0.0.1:" + std::to_string(opts.Port);
  cfg.PublicThreads = PublicLoops();
  cfg.ConsensusRedisUrl = d->consensusDB_->URL();
  cfg.UserStoreRedisUrl = d->consensusDB_->URL();
  cfg.EventsServerUrl = "http://localhost:" + std::to_string(opts.LogPort);
  cfg.PoolCredentials = {{kPoolCredential, secrets.EmbeddedServersPassword}};
  // The pool database is registered before the public API takes requests.
  cfg.DeferPublicApi = true;
  // One node, no hand-over: a new ordered queue starts delivering within about a second, and a
  // hibernated one notices a new entry within half a second instead of 10 to 20 s.
  cfg.ConsumerStartDelay = kDevConsumerStartDelay;
  cfg.QueueLagPollMin = kDevQueueLagPollMin;
  cfg.QueueLagPollSpread = kDevQueueLagPollSpread;
  ZV_ASSIGN_OR_RETURN(d->node_, startup::Run(cfg));

  proto::Quota quota = QuotaFor(opts.Quota);
  if (auto st = d->AddPoolDatabase(*d->poolDB_); !st.ok()) {
    return base::Error("failed to create database", st.error());
  }
  for (const char* id : {"testUser1", "testUser2", "testUser3"}) {
    auto r = d->UpsertUser(id, secrets.TestUsersPassword, quota);
    if (!r.ok()) return base::Error("failed to upsert user", r.error());
  }
  auto def = d->UpsertUser("defaultUser", secrets.DefaultUserPassword, quota);
  if (!def.ok()) return base::Error("failed to upsert user", def.error());

  logserver::eventserver::Config lc;
  lc.ConsensusRedisUrl = d->consensusDB_->URL();
  lc.UserStoreRedisUrl = d->consensusDB_->URL();
  lc.Addr = "127.0.0.1:" + std::to_string(opts.LogPort);
  lc.Username = "admin";
  lc.Password = secrets.AdminPassword;
  lc.Logger = logging::Logger();  // disabled
  lc.InMemoryStorageMode = true;
  lc.PoolCredentials = cfg.PoolCredentials;
  auto ls = logserver::eventserver::NewEventServer(std::move(lc));
  if (!ls.ok())
    return base::Error("failed to start log service", ls.error());
  d->log_server_ = std::move(*ls);

  ZV_RETURN_IF_ERROR(d->node_->StartPublicApi());
  FixedSigningKeys keys = def->second.value_or(FixedSigningKeys{});
  std::string banner = Banner(opts.Version, opts.Port, def->first, keys,
                              banner_out == nullptr && StdoutIsColourTerminal());
  std::FILE* out = banner_out != nullptr ? banner_out : stdout;
  std::fwrite(banner.data(), 1, banner.size(), out);
  std::fflush(out);
  return d;
}

const std::string& DevelopmentServer::PublicAddress() const { return node_->PublicAddress(); }
const std::string& DevelopmentServer::AdminAddress() const { return node_->AdminAddress(); }

base::Status DevelopmentServer::AddPoolDatabase(const redisserver::Redis& db) {
  std::string id = "dev_redis_" + uid::New();
  auto r = node_->Pool().AddDatabase(id, db.URL());
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Result<std::pair<std::string, std::optional<FixedSigningKeys>>> DevelopmentServer::UpsertUser(
    const std::string& user_id, const std::string& password, const proto::Quota& quota) {
  api::publicapi::UserToken t{user_id, password, "", 0};
  ZV_ASSIGN_OR_RETURN(std::string token, t.Encode());
  ZV_ASSIGN_OR_RETURN(std::string hash, api::publicapi::HashPassword(password));
  proto::User u;
  u.set_id(user_id);
  u.set_active(true);
  u.set_passwordhash(hash);
  *u.mutable_quota() = quota;
  std::optional<FixedSigningKeys> fixed;
  std::optional<proto::SigningKeys> keys;
  if (auto it = secrets_.SigningKeys.find(user_id); it != secrets_.SigningKeys.end()) {
    fixed = it->second;
    proto::SigningKeys k;
    k.set_current(it->second.current);
    k.set_next(it->second.next);
    keys = k;
  }
  auto stored = coordinator::UpsertUser(util::context::Background(), node_->UserStore(),
                                        node_->Pool(), u, keys, logger_);
  if (!stored.ok()) return stored.error();
  return std::make_pair(token, fixed);
}

DevelopmentServer::~DevelopmentServer() { Shutdown(); }

void DevelopmentServer::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (node_) {
    if (auto st = node_->Shutdown(); !st.ok()) {
      logger_.Error().Err(st.error()).Msg("Failed to shut down the server cleanly");
    }
  }
  // The log server goes before the key-value servers it reads, so every port is closed when
  // the command ends.
  log_server_.reset();
  if (consensusDB_) consensusDB_->Close();
  if (poolDB_) poolDB_->Close();
}

}  // namespace zolvex::cli::dev
