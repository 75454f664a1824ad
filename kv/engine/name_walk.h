// One page of a connection's walk of a hash's fields or a set's members (HSCAN, SSCAN): from
// the snapshot the walk took of a large collection, else from the names copied for this page.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kv/clients/client.h"
#include "kv/clients/context.h"
#include "kv/clients/scan_snapshot.h"
#include "kv/engine/command_env.h"
#include "kv/engine/scan_page.h"
#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"

namespace kv::engine {

// Answers the page of `key`'s walk asked with `cursor`. `load()` gives the collection's names
// as the store does (its error is the reply; `missed(events)` hears what the read did to the
// key); `present(run, &found)` tells which names of a run are in the collection now;
// `write(next, page)` answers the page under the cursor `next`.
// A walk of a large collection pages, from its second page on, from the snapshot of its names
// while the key holds that collection; its cursor is the position there.
template <typename Load, typename Missed, typename Present, typename Write>
void WalkNamePage(CommandEnv& e, clients::Client& c, store::RedisDB& db, clients::Context& ctx,
                  const std::string& key, int64_t cursor, int64_t count, Load&& load,
                  Missed&& missed, Present&& present, Write&& write) {
  const clients::ScanResumes::Walk* walk = ctx.Scans.Find(&db, key, cursor);
  std::shared_ptr<const clients::NameSnapshot> snap;
  size_t at = 0;
  if (walk && walk->snapshot && walk->snapshot->Of(store::LiveEntry(db, key, false))) {
    snap = walk->snapshot;
    at = std::min(static_cast<size_t>(cursor), snap->Names().size());
  } else {
    store::StoreResult<std::vector<std::string>> loaded = load();
    if (!loaded.ok()) return c.WriteError(loaded.status.error());
    missed(loaded.events);
    std::vector<std::string>& names = loaded.value;
    if (names.size() > clients::kScanSnapshotMinNames) e.ScanSnapshots()->CountCopied(names.size());
    if (walk && names.size() > clients::kScanSnapshotMinNames) {
      snap =
          clients::NameSnapshot::Take(e.ScanSnapshots(), names, store::LiveEntry(db, key, false));
    }
    if (!snap) {
      const NamePage p = PageOfNames(names, cursor, count, walk ? &walk->last : nullptr);
      ctx.Scans.Step(&db, key, cursor, p.next, p.empty() ? std::string() : names[p.end - 1]);
      return write(p.next,
                   std::vector<std::string>(std::make_move_iterator(names.begin() + p.begin),
                                            std::make_move_iterator(names.begin() + p.end)));
    }
    at = NamesAfter(snap->Names(), walk->last);
  }
  std::vector<std::string> page;
  store::OpStatus failed;
  const std::optional<size_t> end = PageOfSnapshot(
      snap->Names(), at, count,
      [&](std::span<const std::string> run, std::vector<bool>* found) {
        failed = present(run, found);
        return failed.ok();
      },
      &page);
  if (!end) return c.WriteError(failed.error());
  const int64_t next = *end < snap->Names().size() ? static_cast<int64_t>(*end) : 0;
  ctx.Scans.Step(&db, key, cursor, next, page.empty() ? std::string() : page.back(), 0,
                 std::move(snap));
  write(next, std::move(page));
}

}  // namespace kv::engine
