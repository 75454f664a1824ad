// Read-only modes: independent reasons to refuse writes, one bit each.
#include <spdlog/spdlog.h>

#include "absl/strings/str_join.h"
#include "kv/engine/readonly_modes.h"

namespace kv::engine {

using shared::sync::locks::Locker;

std::string ToString(ReadonlyMode m) {
  switch (m) {
    case ReadonlyMode::Configuration:
      return "Configuration";
    case ReadonlyMode::BackupReplica:
      return "BackupReplica";
    case ReadonlyMode::Migration:
      return "Migration";
    case ReadonlyMode::Shutdown:
      return "Shutdown";
  }
  return "<mode:" + std::to_string(static_cast<int>(m)) + ">";
}

bool ReadonlyModes::For(ReadonlyMode mode) const {
  int bit = static_cast<int>(mode);
  if (bit < 0 || bit >= 64) return false;
  return (bits_.load() >> bit) & 1;
}

std::vector<std::string> ReadonlyModes::Names() const {
  std::vector<std::string> out;
  int64_t w = bits_.load();
  for (int b = 0; b < 64; ++b) {
    if ((w >> b) & 1) out.push_back(ToString(static_cast<ReadonlyMode>(b)));
  }
  return out;
}

bool ReadonlyModes::change(ReadonlyMode mode, bool enable, bool locked) {
  int bit = static_cast<int>(mode);
  if (bit < 0 || bit >= 64) return false;
  auto needed = [&] {
    bool set = (bits_.load() >> bit) & 1;
    return enable ? !set : set;
  };
  if (!needed()) return false;
  shared::sync::locks::Locker& g = locks_.Global();
  if (!locked) g.Lock();
  bool changed = needed();
  if (changed) {
    int64_t w = bits_.load();
    bits_.store(enable ? (w | (int64_t{1} << bit)) : (w & ~(int64_t{1} << bit)));
  }
  if (!locked) g.Unlock();
  return changed;
}

void ReadonlyModes::disable(ReadonlyMode mode, std::string_view reason, bool locked) {
  if (!change(mode, true, locked)) return;
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("Enabled \"{}\" readonly mode. Reason: '{}'. Current modes: [{}].",
                  ToString(mode), reason, absl::StrJoin(Names(), " "));
  } else if (mode != ReadonlyMode::Shutdown) {
    spdlog::info("Enabled \"{}\" readonly mode. Reason: '{}'", ToString(mode), reason);
  }
  shared::sync::locks::Locker& g = locks_.Global();
  if (!locked) g.Lock();
  on_disable_();
  if (!locked) g.Unlock();
}

void ReadonlyModes::Disable(ReadonlyMode mode, std::string_view reason) {
  disable(mode, reason, false);
}

void ReadonlyModes::DisableLocked(ReadonlyMode mode, std::string_view reason) {
  disable(mode, reason, true);
}

void ReadonlyModes::Allow(ReadonlyMode mode, std::string_view reason) {
  if (!change(mode, false, false)) return;
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("Disabled \"{}\" readonly mode. Reason: '{}'. Current modes: [{}].",
                  ToString(mode), reason, absl::StrJoin(Names(), " "));
  } else {
    spdlog::info("Disabled \"{}\" readonly mode. Reason: '{}'", ToString(mode), reason);
  }
}

}  // namespace kv::engine
