// The server commands: DBSIZE, FLUSHDB and FLUSHALL, TIME, INFO, CONFIG, COMMAND and CLUSTER.
// (ACL and MONITOR register with their own families.)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/glob.h"
#include "kv/util/notify/notify.h"
#include "kv/version/version.h"

namespace kv::engine {

namespace {

using namespace cmdframe;

constexpr Duration kWriteSyncLimit = std::chrono::seconds(1);
constexpr size_t kInfoMaxSections = 100;

constexpr std::string_view kClusterDisabled = "ERR This instance has cluster support disabled";
constexpr std::string_view kNotifyKeyspaceEvents = "notify-keyspace-events";

// The text is passed on unchanged, so callers put the ERR prefix in it themselves.
base::Error textError(std::string text) { return base::Error(std::move(text)); }

bool insideScriptOrTxn(const Context& ctx) { return ctx.Script.Nested || ctx.Txn.Started; }

// Holds the exclusive global lock for a step, unless a script or transaction holds its locks.
class ExclusiveGlobal {
 public:
  // Whether to lock is decided once, here, and remembered in lock_. The destructor goes by that
  // pointer and not by the context, so lock and unlock stay paired even if the context's flags
  // change in between.
  ExclusiveGlobal(RedisEngine& e, const Context& ctx) {
    if (insideScriptOrTxn(ctx)) return;
    lock_ = &e.Locker().Global();
    lock_->Lock();
  }
  ~ExclusiveGlobal() {
    if (lock_) lock_->Unlock();
  }
  // A copy would hold the same pointer and unlock the global lock a second time.
  ExclusiveGlobal(const ExclusiveGlobal&) = delete;
  ExclusiveGlobal& operator=(const ExclusiveGlobal&) = delete;

 private:
  shared::sync::locks::Locker* lock_ = nullptr;
};

// ---- DBSIZE ----

void cmdDBSize(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) return wrongArgs(client, name);
  e.ExecuteGeneric(
      client, name,
      [&e](Client& c, store::Keys& keys, Context& ctx) {
        // Comes before the count so that queued writes have a chance to reach the disk store and
        // be counted. The limit keeps a DBSIZE from waiting on them without end.
        e.Disk().SyncWrites(ctx, kWriteSyncLimit);
        base::Result<int> count = keys.Count();
        if (!count.ok()) return c.WriteError(count.error());
        c.WriteInt(*count);
      },
      true);
}

// ---- FLUSHDB, FLUSHALL ----

void flush(RedisEngine& e, Client& c, Context& ctx, bool async) {
  (void)async;  // the keyspace is emptied in memory at once either way
  // Held until the function returns, so that setting the libraries aside, emptying the stores and
  // putting the libraries back form one step for whoever takes the global lock.
  ExclusiveGlobal lock(e, ctx);
  store::RedisDB& db = e.Store();
  // The function libraries survive a flush: they are kept aside and stored again after it.
  // Their key may be on disk only (after a restart, or pushed out of memory): it is read back
  // first, or the flush would drop them from the disk store along with the rest.
  if (auto st = e.EnsureKeyIsLoaded(store::libraryKey(), true, nullptr); !st.ok()) {
    return c.WriteError(st.error());
  }
  // Null when there are no libraries, in which case nothing is put back below.
  store::EntryPtr libraries = db.GetEntry(store::libraryKey()).first;
  // Checked before anything is emptied, so a refused flush leaves the keys as they were.
  if (auto err = e.Exec().ErrorIfReadonly(ctx)) return c.WriteError(*err);
  // The stored keys go with the resident ones: a flush empties the disk store too.
  if (auto st = e.Disk().ResetLocked(e.Persistence().EnqueueSequence()); !st.ok()) {
    // The failure path puts the libraries back as well, so a failed reset does not cost the
    // keyspace its functions.
    if (libraries) db.setNewEntry(store::libraryKey(), libraries);
    return c.WriteError(st.error());
  }
  // The sequence is asked for again after the reset instead of reusing the one given to
  // ResetLocked, so the context carries a value taken once the reset was done.
  ctx.Exec.SetSequence(e.Persistence().EnqueueSequence());
  c.WriteOK();
  if (libraries) db.setNewEntry(store::libraryKey(), libraries);
}

// Takes at most one argument, SYNC or ASYNC in either case. The mode and the locking rules are
// settled before ExecuteGeneric, because flush itself takes no lock inside a script or transaction
// and relies on the one already held.
void cmdFlushDB(RedisEngine& e, Client& client, std::string_view name, Args args) {
  bool async = false;
  if (args.size() > 1) return refuse(client, errors::kSyntax);
  if (args.size() == 1) {
    std::string mode = absl::AsciiStrToUpper(args[0]);
    if (mode != "SYNC" && mode != "ASYNC") return refuse(client, errors::kSyntax);
    async = mode == "ASYNC";
  }
  Context& ctx = clients::GetContext(client);
  // A script that locks only its own keys does not cover the whole keyspace, and flush would add
  // no lock of its own, so the command is refused here.
  if (ctx.Script.Nested && !ctx.Script.GlobalLock) {
    return client.WriteError(errors::NotAllowedInKeyLockingScript(name));
  }
  // Marks the transaction as one that needs the global lock. A script running inside a transaction
  // is left out, since the check above has already settled its case.
  if (ctx.Txn.Started && !ctx.Script.Nested) ctx.Txn.GlobalLock = true;
  e.ExecuteGeneric(
      client, name, [&e, async](Client& c, store::Keys&, Context& cx) { flush(e, c, cx, async); },
      true);
}

// There is a single keyspace, so both commands do the same work; passing the name on lets errors
// and bookkeeping show FLUSHALL.
void cmdFlushAll(RedisEngine& e, Client& client, std::string_view name, Args args) {
  cmdFlushDB(e, client, name, args);
}

// ---- TIME, COMMAND, CLUSTER ----

void cmdTime(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) return wrongArgs(client, name);
  e.ExecuteGeneric(
      client, name,
      [](Client& c, store::Keys&, Context&) {
        // The clock is read once and then split, so both parts belong to the same instant.
        // 1700000000123456 microseconds become "1700000000" and "123456"; the second part is not
        // padded, so 5 microseconds give "5".
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        c.BeginArray(2);
        c.WriteBlob(std::to_string(us / 1000000));
        c.WriteBlob(std::to_string(us % 1000000));
      },
      true);
}

// Answers with an empty array; a subcommand such as COMMAND COUNT is turned away as a wrong
// argument count.
void cmdCommand(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) return wrongArgs(client, name);
  e.ExecuteGeneric(
      client, name, [](Client& c, store::Keys&, Context&) { c.BeginArray(0); }, true);
}

// The arguments are ignored, so every subcommand gets the same error, written from within
// ExecuteGeneric like an ordinary reply.
void cmdCluster(RedisEngine& e, Client& client, std::string_view name, Args) {
  e.ExecuteGeneric(
      client, name,
      [](Client& c, store::Keys&, Context&) {
        c.WriteError(textError(std::string(kClusterDisabled)));
      },
      true);
}

// ---- INFO ----

// A byte count with three decimals and its unit: B up to 1024, then KB, MB and GB.
std::string sizeText(int64_t n) {
  char buf[64];
  double v = static_cast<double>(n);
  const char* unit = "B";
  // The comparisons are strict, so a value exactly on a boundary keeps the smaller unit: 1024
  // gives "1024.000B", 1536 gives "1.500KB" and 1048576 gives "1024.000KB". GB is the largest
  // unit, so two terabytes read "2048.000GB".
  if (n > 1073741824LL) {
    v /= 1073741824.0;
    unit = "GB";
  } else if (n > 1048576LL) {
    v /= 1048576.0;
    unit = "MB";
  } else if (n > 1024) {
    v /= 1024.0;
    unit = "KB";
  }
  std::snprintf(buf, sizeof buf, "%.3f%s", v, unit);
  return buf;
}

// Collects the INFO text in the layout clients parse: a "# Title" line, "name:value" lines, then a
// blank line, each ended by CRLF. A section is built by calling section, then field or line, then
// end.
class InfoWriter {
 public:
  void section(std::string_view title) {
    out_ += "# ";
    out_ += title;
    out_ += "\r\n";
  }
  template <typename T>
  void field(std::string_view name, const T& value) {
    out_ += name;
    out_ += ':';
    // Decided at compile time, because std::to_string takes only numbers and appending a number to
    // a string directly would add it as a single character.
    if constexpr (std::is_arithmetic_v<T>) {
      out_ += std::to_string(value);
    } else {
      out_ += value;
    }
    out_ += "\r\n";
  }
  void line(std::string_view text) {
    out_ += text;
    out_ += "\r\n";
  }
  void end() { out_ += "\r\n"; }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// Shortens the commit to its first seven characters; a shorter one is returned whole, since substr
// stops at the end of the string.
std::string gitSha() {
  const std::string& c = version::Commit();
  if (c.empty() || c == "unknown") return "unknown";
  return c.substr(0, 7);
}

// Turns the configured name into the one INFO shows: an empty setting reads "noeviction",
// optimisticVolatile gets its hyphenated form, and other names pass through unchanged.
std::string evictionPolicy(const std::string& p) {
  if (p.empty()) return "noeviction";
  if (p == "optimisticVolatile") return "optimistic-volatile";
  return p;
}

// The order is the order in which a full INFO prints. kAll must stay last, as it is also the end
// of the loop in writeSection; a new section goes before it and needs a case there and a name in
// sectionOf.
enum Section { kServer, kClients, kMemory, kPersistence, kStats, kCluster, kKeyspace, kAll };

// The key count INFO shows: while the disk store refuses every write (full), what it holds now,
// without the writes still queued for it; a report is better late than missing.
int64_t keyCountForInfo(RedisEngine& e, store::Keys& keys) {
  base::Result<int> n = keys.Count();
  if (n.ok()) return *n;
  return static_cast<int64_t>(e.Persistence().View()->Size());
}

// Appends one section and its closing blank line, or for kAll calls itself once for each real
// section.
void writeSection(RedisEngine& e, store::Keys& keys, InfoWriter& w, Section s) {
  ServerRuntimeInfo& rt = e.RuntimeInfo();
  switch (s) {
    case kServer:
      w.section("Server");
      w.field("nelvora_version", version::Version());
      w.field("redis_version", std::string("8.4.0"));
      w.field("redis_git_sha1", gitSha());
      w.field("redis_build_id", version::BuildDate());
      w.field("redis_mode", std::string("standalone"));
      break;
    case kClients:
      w.section("Clients");
      w.field("connected_clients", rt.CurrentClients());
      w.field("maxclients", rt.MaxClients());
      break;
    case kMemory: {
      w.section("Memory");
      int64_t used = static_cast<int64_t>(e.Store().MemoryUsage());
      w.field("used_memory", used);
      w.field("used_memory_human", sizeText(used));
      w.field("maxmemory", rt.MemoryThreshold());
      w.field("maxmemory_human", sizeText(rt.MemoryThreshold()));
      // The policy is read from the configuration on each call, so INFO shows the setting in force
      // at that moment.
      w.field("maxmemory_policy", evictionPolicy(e.ConfigRef()->PersistenceCfg.EvictionPolicy));
      break;
    }
    case kPersistence: {
      w.section("Persistence");
      // The disk store holds every key (memory caches a part of them): its key count, and its
      // data size as the persistence layer last measured it.
      e.Persistence().UpdateDataStatsNow(false);
      // Read after the update above, so the figure includes whatever that call refreshed. Relaxed
      // order is enough, as the number is only reported and guards no other data.
      int64_t data =
          static_cast<int64_t>(e.Persistence().Metrics().dataSize.load(std::memory_order_relaxed));
      w.field("total_keys", keyCountForInfo(e, keys));
      w.field("total_data_size", data);
      w.field("total_data_size_human", sizeText(data));
      w.field("max_data_size", rt.MaxDataSize());
      w.field("max_data_size_human", sizeText(rt.MaxDataSize()));
      break;
    }
    case kStats: {
      w.section("Stats");
      // The counters are taken as one reading and reused for the lines below, so the hits, misses,
      // reads and writes shown come from the same call.
      CommandMetrics cm = e.CommandMetricsReading();
      store::StoreMetrics sm = e.Store().Metrics();
      w.field("total_connections_received", rt.TotalClients());
      w.field("total_commands_processed", cm.TotalProcessedCommands);
      w.field("instantaneous_ops_per_sec", rt.CommandsPerSec());
      w.field("max_ops_per_sec", rt.MaxCommandsPerSec());
      w.field("evicted_clients", rt.EvictedClients());
      PersistenceMetrics& pm = e.Persistence().Metrics();
      // Memory and the persistence layer keep separate counters for expired and evicted keys; INFO
      // shows their sums.
      w.field("expired_keys", sm.ExpiredEntryCount + pm.expiredEntryCount.load());
      w.field("evicted_keys", sm.EvictedEntryCount + pm.evictedEntryCount.load());
      w.field("keyspace_hits", cm.TotalHits);
      w.field("keyspace_misses", cm.TotalMisses);
      w.field("total_reads_processed", cm.ReadCommands);
      w.field("total_writes_processed", cm.WriteCommands);
      break;
    }
    case kCluster:
      w.section("Cluster");
      w.field("cluster_enabled", 0);
      // These lines arrive already in "name:value" form and are written as they are.
      for (const std::string& l : rt.Cluster().ClusterInfo()) w.line(l);
      break;
    case kKeyspace:
      w.section("Keyspace");
      // Written even when the keyspace is empty, as "keys=0". The count comes from the same helper
      // as total_keys, so it has the same fallback when the disk store is full.
      w.field("db0",
              "keys=" + std::to_string(keyCountForInfo(e, keys)) + ",expires=0,avg_ttl=0");
      break;
    case kAll:
      // Returns instead of breaking out of the switch, because each inner call has already written
      // its blank line and another one would follow the last section.
      for (int i = kServer; i < kAll; ++i) writeSection(e, keys, w, static_cast<Section>(i));
      return;
  }
  w.end();
}

// Expects a lower-case name, as the comparison is exact. "all", "default" and "everything" all
// give kAll. For an unknown name it returns false and leaves *out unset.
bool sectionOf(std::string_view name, Section* out) {
  static const std::pair<std::string_view, Section> kNames[] = {
      {"all", kAll},
      {"default", kAll},
      {"everything", kAll},
      {"server", kServer},
      {"clients", kClients},
      {"memory", kMemory},
      {"persistence", kPersistence},
      {"stats", kStats},
      {"cluster", kCluster},
      {"keyspace", kKeyspace},
  };
  for (const auto& [n, s] : kNames) {
    if (n == name) {
      *out = s;
      return true;
    }
  }
  return false;
}

void cmdInfo(RedisEngine& e, Client& client, std::string_view name, Args args) {
  // The limit applies to the arguments as sent, before repeats are dropped, so 101 copies of
  // "server" are refused.
  if (args.size() > kInfoMaxSections) return wrongArgs(client, name);
  std::vector<std::string> names;
  for (const std::string& a : args) {
    std::string n = absl::AsciiStrToLower(a);
    // Names are compared in lower case and keep the order of their first use: INFO server SERVER
    // memory prints Server once, then Memory.
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  e.ExecuteGeneric(
      client, name,
      [&e, names](Client& c, store::Keys& keys, Context&) {
        InfoWriter w;
        if (names.empty()) writeSection(e, keys, w, kAll);
        for (const std::string& n : names) {
          Section s;
          // Unknown names are passed over without an error, so INFO with nothing but an unknown
          // name replies with an empty text. s is read only when sectionOf has set it.
          if (sectionOf(n, &s)) writeSection(e, keys, w, s);
        }
        c.WriteVerbatimString("txt", w.text());
      },
      true);
}

// ---- CONFIG ----

// The settings CONFIG GET reports. Only notify-keyspace-events can be changed; "save" and
// "appendonly" describe the persistence (write-behind to the server's own store, no snapshot
// or append-only files) for clients that read them, such as redis-benchmark.
struct Setting {
  std::string_view name;
  // A plain function pointer, which the table's lambdas convert to because they capture nothing.
  // It is called for each request, so the value reported is the current one.
  std::string (*value)(RedisEngine&);
};

const Setting kSettings[] = {
    {kNotifyKeyspaceEvents,
     [](RedisEngine& e) { return util::notify::FlagsToOptions(e.NotifyFlags()); }},
    {"save", [](RedisEngine&) { return std::string(); }},
    {"appendonly", [](RedisEngine&) { return std::string("no"); }},
};

// Gathers the matches first and writes afterwards: the map header needs the final count, and a
// pattern that fails to compile can still be answered with an error as the whole reply.
void configGet(RedisEngine& e, Client& c, const std::vector<std::string>& patterns) {
  std::vector<std::pair<std::string_view, std::string>> out;
  for (const std::string& p : patterns) {
    auto pred = store::CompileGlob(p);
    if (!pred.ok()) return c.WriteError(pred.error());
    for (const Setting& s : kSettings) {
      bool have = false;
      // Keeps a setting that several patterns match from appearing twice: CONFIG GET save s* lists
      // "save" once. Settings come out by pattern first, then in table order.
      for (const auto& [n, v] : out) have = have || n == s.name;
      if (!have && (*pred)(s.name)) out.emplace_back(s.name, s.value(e));
    }
  }
  c.BeginMap(static_cast<int64_t>(out.size()));
  for (const auto& [n, v] : out) {
    c.WriteBlob(n);
    c.WriteBlob(v);
  }
}

// Expects option and value in turn; cmdConfig has already made sure that the count is even and at
// least two. The pairs are handled from left to right.
void configSet(RedisEngine& e, Client& c, Context& ctx, const std::vector<std::string>& pairs) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& option = pairs[i];
    if (absl::AsciiStrToLower(option) != kNotifyKeyspaceEvents) {
      return c.WriteError(errors::UnknownConfigSetOption(option));
    }
    // Parsed before the lock is taken, so a malformed flag string neither reaches the notifier nor
    // holds up other commands.
    auto flags = util::notify::OptionsToFlags(pairs[i + 1]);
    if (!flags.ok()) return c.WriteError(errors::ConfigSetFailed(option, flags.error()));
    std::optional<base::Error> failed;
    {
      // The inner block releases the lock before any reply is written, which is why failed is
      // declared outside it. Inside a script or transaction no lock is taken here.
      ExclusiveGlobal lock(e, ctx);
      failed = e.Notifier().Update(*flags).second;
    }
    if (failed) return c.WriteError(errors::ConfigSetFailed(option, *failed));
  }
  c.WriteOK();
}

void cmdConfig(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return refuse(client, errors::kSyntax);
  std::string sub = absl::AsciiStrToUpper(args[0]);
  // Only the upper-cased subcommand goes into the audit entry, not the options or their values. It
  // is added before the subcommand is checked, so refused and unknown subcommands are recorded
  // too.
  e.AddAuditLog(client, name, std::span<const std::string>(&sub, 1));
  // An owned copy of the remaining arguments, which the lambdas below capture by value, so they do
  // not depend on the caller's argument storage.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "GET") {
    if (rest.empty()) return wrongArgs(client, std::string(name) + "|get");
    e.ExecuteGeneric(
        client, name, [&e, rest](Client& c, store::Keys&, Context&) { configGet(e, c, rest); },
        false);
    return;
  }
  if (sub == "SET") {
    // The two checks give different errors: CONFIG SET with a lone option has too few arguments,
    // while an option, a value and a further option are a syntax error.
    if (rest.size() < 2) return wrongArgs(client, std::string(name) + "|set");
    if (rest.size() % 2 != 0) return refuse(client, errors::kSyntax);
    e.ExecuteGeneric(
        client, name,
        [&e, rest](Client& c, store::Keys&, Context& ctx) { configSet(e, c, ctx, rest); }, false);
    return;
  }
  // Known subcommands that this server does not offer get an error naming them, apart from the
  // plain syntax error for unknown ones below.
  if (sub == "RESETSTAT" || sub == "REWRITE") {
    return refuse(client, textError("ERR Command is not available: " +
                                    errors::Quote(std::string(name) + " " + sub)));
  }
  refuse(client, errors::kSyntax);
}

// A handler in this file can be reached only through its entry here; a new command needs a line in
// this table.
constexpr NamedHandler kServerCommands[] = {
    {"DBSIZE", cmdDBSize},   {"FLUSHALL", cmdFlushAll}, {"FLUSHDB", cmdFlushDB},
    {"TIME", cmdTime},       {"INFO", cmdInfo},         {"CONFIG", cmdConfig},
    {"COMMAND", cmdCommand}, {"CLUSTER", cmdCluster},
};

}  // namespace

// Stands outside the unnamed namespace so that other code can call it. The commands are unknown to
// the engine until it has run.
void RegisterServerCommands() {
  for (const NamedHandler& h : kServerCommands) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine
