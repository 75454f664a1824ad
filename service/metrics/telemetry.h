// Telemetry counts, per user, the client libraries, runtimes, platforms, frameworks and agents
// that callers announce in request headers: "Nelvora-Telemetry-Sdk" names the SDK, and every
// other "Nelvora-Telemetry-<Dimension>" header lists items (comma-separated), each counted under
// "<sdk>-<Dimension>-<item>". The coordinator stores the counts (ToMap) and builds per-user
// reports (SummarizeTelemetry).
//
// Track runs on many request threads at once; every addition is atomic per counter. ToMap is a
// walk, not a snapshot: counts added meanwhile may or may not be in it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/logging/logger.h"
#include "service/util/collections/sync_map.h"

namespace zolvex::metrics {

inline constexpr char kTelemetrySdkHeader[] = "Nelvora-Telemetry-Sdk";
inline constexpr char kTelemetryPrefix[] = "Nelvora-Telemetry-";
inline constexpr char kUnknownTelemetryFormat[] = "unknown format for telemetry -> ";

// HTTP's canonical header name: "nelvora-telemetry-runtime" -> "Nelvora-Telemetry-Runtime".
// Names with characters outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// One user's counts: counter key -> count.
using Counts = absl::flat_hash_map<std::string, uint64_t>;
// The report: group ("Runtime", "SDK", "Platform", "Framework", "Agent") -> value -> count.
using TelemetryReport = std::map<std::string, std::map<std::string, uint64_t>>;

class Telemetry {
 public:
  using HeaderList = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

  // `headers` is any map from header names to a value or a list of values.
  template <typename Headers>
  void Track(std::string_view user_id, const Headers& headers) {
    HeaderList list;
    for (const auto& [name, values] : headers) {
      std::vector<std::string_view> vs;
      if constexpr (std::is_convertible_v<decltype(values), std::string_view>) {
        vs.emplace_back(values);
      } else {
        for (const auto& v : values) vs.emplace_back(v);
      }
      list.emplace_back(std::string_view(name), std::move(vs));
    }
    TrackList(user_id, list);
  }
  void TrackList(std::string_view user_id, const HeaderList& headers);

  absl::flat_hash_map<std::string, Counts> ToMap() const;
  // Takes away counts that were stored elsewhere (a ToMap taken earlier): counts added since
  // stay. A user's (possibly empty) entry stays, so that no concurrent Track loses a count.
  void Subtract(const absl::flat_hash_map<std::string, Counts>& stored);

 private:
  using UserCounts = util::collections::SyncMap<std::string, uint64_t>;
  util::collections::SyncMap<std::string, std::shared_ptr<UserCounts>> users_;
};

TelemetryReport SummarizeTelemetry(const Counts& counts, const logging::Logger& log);

}  // namespace zolvex::metrics
