/*
 * Runs three sweeps over the flow-control records kept in Redis and logs what they turn up. The
 * assertion check drains one set. The pending-entry check gets old entries from a Lua script and
 * adds the wait list length for delivery tasks. The waker check walks the wait lists page by page,
 * has a partition repair each one, and then repairs the global room of the users it met. That
 * order matters, because the scans collect the very users that the room repair goes through.
 */
#include "service/flowcontrol/monitors.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "service/database/flow_control.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/lua/flow_scripts.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::flowcontrol {

namespace {

using redis::Reply;

// Pads to at least four digits, so 7 becomes "0007"; a number above 9999 keeps all its digits. The
// wait list scan builds its key prefix with this, so the width has to match the one in the stored
// keys.
std::string FourDigits(int64_t n) { return fmt::format("{:04d}", n); }

// Go-style type names, used only in the error texts of findOldPelEntries. Status and string
// replies share one name because both carry their text in the same field.
std::string TypeName(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kNil:
      return "<nil>";
    case Reply::Type::kStatus:
    case Reply::Type::kString:
      return "string";
    case Reply::Type::kError:
      return "error";
    case Reply::Type::kInteger:
      return "int64";
    case Reply::Type::kArray:
      return "[]interface {}";
  }
  return "unknown";
}

// Lets the caller parse a number from a script the same way whether it came back as an integer or
// as a string.
std::string ReplyText(const Reply& r) {
  return r.type == Reply::Type::kInteger ? std::to_string(r.integer) : r.str;
}

// Accepts a decimal number only if it fills the whole string: "12" gives 12, while "12a", " 12",
// "+12" and an empty string are errors, as is a value beyond 64 bits.
base::Result<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return base::Error("strconv.ParseInt: parsing " + std::string("\"") + s + "\": invalid syntax");
  }
  return v;
}

bool IsNil(const base::Error& e) { return e.Is(redis::Nil()); }

// The wait list of a delivery task's flow control and the partition that polls it. The list
// without a key lives at its own fixed number whatever the partition count, so it is measured
// there and not at the partition its hash would give.
base::Result<int64_t> WaitListSizeOf(const Context& ctx, const MonitoredDatabase& db,
                                     const proto::Task& task) {
  std::string key = task.flowcontrolkey().empty() ? std::string(ns::kUnboundFlowControlKey)
                                                  : task.flowcontrolkey();
  if (key == ns::kUnboundFlowControlKey) {
    auto n = db.client->Do(ctx, {"LLEN", ns::UnboundWaitList(task.userid())}).Int();
    if (!n.ok()) return n.error().Wrap("failed to get wait list size");
    return n;
  }
  // The modulo needs at least one partition; MonitorOldPelEntries skips databases that have none
  // before it gets here. With 4 partitions, a hash of 10 picks partition 2.
  auto& p = db.partitions[util::KeyHash(key) % db.partitions.size()];
  return p->WaitListSize(ctx, task.userid(), key);
}

}  // namespace

// Null pool entries are left out, so the monitors can use each database without a check. The
// result shares ownership of the clients and partitions, which therefore stay alive for as long as
// the map does.
Databases FromPool(const std::map<std::string, std::shared_ptr<database::Database>>& pool) {
  Databases out;
  for (const auto& [id, db] : pool) {
    if (db) out.emplace(id, MonitoredDatabase::Of(*db));
  }
  return out;
}

// SPOP removes the texts as it returns them, so each is logged by one call only and the log line
// is its last trace. The count returned is the number taken, also when the later SCARD fails.
int64_t CheckAssertions(const Context& ctx, const MonitoredDatabase& db,
                        const logging::Logger& log_in) {
  logging::Logger log = log_in.With({logging::Str("db", db.id)});
  auto texts =
      db.client->Do(ctx, {"SPOP", std::string(ns::kAssertKey), std::to_string(kAssertionBatch)})
          .Texts();
  if (!texts.ok()) {
    // A nil reply means there was nothing to take and is no reason for a warning.
    if (!IsNil(texts.error())) {
      log.Warn().Msgf("failed to fetch assertions: {}", texts.error().ToString());
    }
    return 0;
  }
  for (const auto& t : *texts) log.Error().Msgf("Lua assertion message {}", t);
  int64_t taken = static_cast<int64_t>(texts->size());
  // A batch that is not full has emptied the set, so the second query is spared. Only a full batch
  // of 101 leads to SCARD: of 150 texts, 101 are taken and 49 are reported as left.
  if (taken <= kAssertionBatch - 1) return taken;
  auto left = db.client->Do(ctx, {"SCARD", std::string(ns::kAssertKey)}).Int();
  if (!left.ok()) {
    if (!IsNil(left.error())) {
      log.Warn().Msgf("failed to fetch assertions count: {} ", left.error().ToString());
    }
    return taken;
  }
  log.Error().Msgf("There are {} more assertions found, exiting", *left);
  return taken;
}

// Turns the script's reply, a total followed by a flat array of partition id, entry time and
// encoded task, into typed entries. The shape is checked at each level before it is read. One bad
// item fails the whole call, so the caller gets either a full result or an error, not a partial
// list.
base::Result<OldPelEntries> findOldPelEntries(const Context& ctx, const MonitoredDatabase& db) {
  int64_t count = static_cast<int64_t>(db.partitions.size());
  // The script receives no keys, only the partition count as its argument.
  redis::Cmd cmd = lua::OldPendingEntriesScript().Run(ctx, *db.client, {}, {std::to_string(count)});
  if (cmd.Err()) return *cmd.Err();
  const Reply& r = cmd.Value();
  if (r.type != Reply::Type::kArray || r.elements.size() != 2) {
    return base::Error(fmt::format("unexpected result size {}",
                                   r.type == Reply::Type::kArray ? r.elements.size() : 0));
  }
  if (r.elements[0].type != Reply::Type::kInteger) {
    return base::Error("unexpected total type " + TypeName(r.elements[0]));
  }
  if (r.elements[1].type != Reply::Type::kArray) {
    return base::Error("unexpected entries type " + TypeName(r.elements[1]));
  }
  OldPelEntries out;
  out.total = r.elements[0].integer;
  const auto& items = r.elements[1].elements;
  // Steps through the triples; six items give two entries, and the bound keeps items[i + 2] inside
  // the array if the length is no multiple of three.
  for (size_t i = 0; i + 3 <= items.size(); i += 3) {
    oldPelEntry e;
    std::string pid = ReplyText(items[i]);
    auto p = ParseInt(pid);
    if (!p.ok()) return base::Error("invalid partition id " + pid, p.error());
    std::string at = ReplyText(items[i + 1]);
    auto t = ParseInt(at);
    if (!t.ok()) return base::Error("invalid pel entry time " + at, t.error());
    if (items[i + 2].type != Reply::Type::kString) {
      return base::Error("unexpected task type " + TypeName(items[i + 2]));
    }
    // Valid ids run from 0 to count - 1, so with 4 partitions an id of 4 is refused.
    if (*p < 0 || *p >= count) {
      return base::Error(fmt::format("partition id {} is out of range", *p));
    }
    e.partitionId = *p;
    e.enteredAt = *t;
    if (auto st = proto::Unmarshal(items[i + 2].str, &e.task); !st.ok()) {
      return st.error().Wrap("failed to unmarshal task");
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

void MonitorOldPelEntries(const Context& ctx, const Databases& dbs, const logging::Logger& log) {
  for (const auto& [id, db] : dbs) {
    if (db.partitions.empty()) continue;
    auto found = findOldPelEntries(ctx, db);
    if (!found.ok()) {
      log.Error().Msgf("MonitorOldPelEntries: failed to scan pending entry lists of {}: {}", id,
                       found.error().ToString());
      continue;
    }
    if (found->total == 0) continue;
    for (const auto& e : found->entries) {
      // -1 stands for "not measured", which keeps it apart from 0, a list that is really empty. It
      // stays for schedule and waiter entries, and for a list whose length could not be read.
      int64_t size = -1;
      if (e.task.scheduleid().empty() && e.task.waiterid().empty()) {
        auto n = WaitListSizeOf(ctx, db, e.task);
        if (n.ok()) {
          size = *n;
        } else {
          std::string key = e.task.flowcontrolkey().empty()
                                ? std::string(ns::kUnboundFlowControlKey)
                                : e.task.flowcontrolkey();
          log.Warn().Msgf("MonitorOldPelEntries: failed to get the wait list size of {}: {}", key,
                          n.error().ToString());
        }
      }
      log.Error()
          .Str("db", id)
          .Int("partitionId", e.partitionId)
          .Int("enteredPelAt", e.enteredAt)
          .Int("waitListSize", size)
          .Msgf(
              "MonitorOldPelEntries: pel entry {{{}}} older than 1 day on database {}, "
              "scheduleId={}, waiterId={}, flowControlKey={}",
              e.task.ShortDebugString(), id, e.task.scheduleid(), e.task.waiterid(),
              e.task.flowcontrolkey());
    }
    // The total counts all old entries while the array is capped, so 150 found with 100 returned
    // leaves 50 to mention.
    int64_t rest = found->total - static_cast<int64_t>(found->entries.size());
    if (rest > 0) {
      log.Error().Msgf(
          "MonitorOldPelEntries: {} more pel entries older than 1 day on database {} are not "
          "logged",
          rest, id);
    }
  }
}

namespace {

// Re-arms the wait lists of one page of keys found in the number `scanned`; `via` runs the
// repair script (any partition for the list without a key, whose waker set is the global one).
void RepairPage(const Context& ctx, partition::Partition& via, int64_t scanned,
                const std::vector<std::string>& keys, std::set<std::string>& users,
                const logging::Logger& log) {
  for (const auto& key : keys) {
    // The user and the flow control key are recovered from the key's text alone; the repair needs
    // both.
    auto parts = ns::SplitWaitListKeyParts(key);
    if (!parts.ok()) {
      log.Error().Msgf("MonitorWakerTasks: failed to repair waker for {}: {}", key,
                       parts.error().ToString());
      continue;
    }
    if (parts->OlderGlobalForm) {
      log.Error().Msgf("MonitorWakerTasks: found a global wait list key: {}", key);
      continue;
    }
    // A keyed list outside the partitions' own numbers is polled by nobody; the repair
    // script could not reach it either.
    if (scanned != via.Sequence() && parts->FlowControlKey != ns::kUnboundFlowControlKey) {
      log.Error().Msgf("MonitorWakerTasks: failed to repair waker for {}: {}", key,
                       "wait list is outside the partitions of the database");
      continue;
    }
    // The user is noted before the repair is tried, so the global room is still looked at when
    // this list's own repair fails.
    users.insert(parts->UserId);
    auto report = via.RepairFlowControlWaker(ctx, parts->UserId, parts->FlowControlKey);
    if (!report.ok()) {
      if (!IsNil(report.error())) {
        log.Error().Msgf("MonitorWakerTasks: failed to repair waker for {}: {}", key,
                         report.error().ToString());
      }
      continue;
    }
    // An empty report means the list needed no repair, which keeps a healthy sweep silent.
    // Otherwise the report says what was done.
    if (!report->empty()) {
      log.Error().Msgf(
          "MonitorWakerTasks: {} (user:{} flowControlKey:{} partition:{} waitlistKey:{})", *report,
          parts->UserId, parts->FlowControlKey, via.Id(), key);
    }
  }
}

}  // namespace

void MonitorWakerTasks(const Context& ctx, const Databases& dbs, const logging::Logger& log) {
  for (const auto& [id, db_v] : dbs) {
    const auto& db = db_v;  // a plain name: the lambdas below capture it
    if (db.partitions.empty()) continue;
    // A set, because one user may own many lists across pages and partitions, while the global
    // room needs one repair per database.
    std::set<std::string> users;
    int64_t count = static_cast<int64_t>(db.partitions.size());
    // The number scanned and the partition that runs the repair are separate arguments, since they
    // differ for the fixed number of the lists without a key.
    auto scan = [&](int64_t number, partition::Partition& via) {
      std::string prefix = std::string(ns::kWaitListPrefix) + FourDigits(number);
      auto st = redisutil::ScanBatch(
          ctx, *db.client, prefix, "list", kWaitListScanCount,
          [&](const std::vector<std::string>& keys) -> base::Status {
            RepairPage(ctx, via, number, keys, users, log);
            // Pauses after each page, and below after each user repaired, to spread the load that
            // a long sweep puts on the database.
            ctx.SleepFor(kSweepPause);
            return base::Ok();
          },
          log);
      if (!st.ok()) {
        log.Error().Msgf("MonitorWakerTasks: failed to scan wait lists: {}", st.error().ToString());
      }
    };
    for (const auto& p : db.partitions) scan(p->Sequence(), *p);
    // The wait lists without a key keep their fixed number whatever the partition count; with
    // fewer partitions than that number, no partition's own scan reaches them.
    if (ns::kUnboundWaitListPartition >= count) {
      scan(ns::kUnboundWaitListPartition, *db.partitions.front());
    }

    database::FlowControlDatabase fdb{*db.client, count};
    for (const auto& user : users) {
      auto r = database::RepairGlobalRoom(ctx, fdb, user);
      if (!r.ok()) {
        if (!IsNil(r.error())) {
          log.Error().Msgf("MonitorWakerTasks: failed to repair global room for user:{}: {}", user,
                           r.error().ToString());
        }
        continue;
      }
      // Both -1 and 1 mean the room was handed over; 1 is logged as an error because the waiters
      // were certainly blocked, -1 as a warning because that could not be told. Other results are
      // not logged.
      if (*r == -1) {
        log.Warn().Msgf(
            "MonitorWakerTasks: too many global waiters to tell whether the room was handed "
            "over, handed it over for user:{} on db {}",
            user, id);
      } else if (*r == 1) {
        log.Error().Msgf(
            "MonitorWakerTasks: global room was empty without wakers, the waiters were blocked "
            "for user:{} on db {}",
            user, id);
      }
      ctx.SleepFor(kSweepPause);
    }
  }
}

}  // namespace zolvex::flowcontrol
