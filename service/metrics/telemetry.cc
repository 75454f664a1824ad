#include "service/metrics/telemetry.h"

#include <re2/re2.h>

#include <cctype>

#include "base/ascii.h"

namespace zolvex::metrics {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  static const std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The items of `s` between commas, each trimmed of white space.
std::vector<std::string_view> Items(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = s.find(',');
    out.push_back(TrimSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

const RE2& KeyPattern() {
  static const RE2* const re = new RE2("(.*)-(Framework|Agent|Runtime|Platform)-(.*)");
  return *re;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Telemetry::TrackList(std::string_view user_id, const HeaderList& headers) {
  std::string_view sdk;
  for (const auto& [name, values] : headers) {
    if (base::EqualsIgnoreCase(name, kTelemetrySdkHeader)) {
      if (!values.empty()) sdk = values.front();
      break;
    }
  }
  if (sdk.empty()) return;
  std::string user(user_id);
  std::shared_ptr<UserCounts> counts = users_.Get(user).first;
  if (counts == nullptr) counts = users_.GetOrPut(user, std::make_shared<UserCounts>()).first;
  const std::string_view prefix = kTelemetryPrefix;
  for (const auto& [name, values] : headers) {
    std::string canonical = CanonicalHeaderKey(name);
    if (canonical.size() <= prefix.size() || canonical.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string_view dimension = std::string_view(canonical).substr(prefix.size());
    if (dimension.size() >= 3 && dimension.substr(dimension.size() - 3) == "Sdk") continue;
    for (std::string_view value : values) {
      for (std::string_view item : Items(value)) {
        std::string key = std::string(sdk) + "-" + std::string(dimension) + "-" + std::string(item);
        counts->Compute(key, [](std::optional<uint64_t>& n) { n = n.value_or(0) + 1; });
      }
    }
  }
}

absl::flat_hash_map<std::string, Counts> Telemetry::ToMap() const {
  absl::flat_hash_map<std::string, Counts> out;
  users_.ForEach([&](const std::string& user, const std::shared_ptr<UserCounts>& counts) {
    out.emplace(user, counts->ToMap());
    return true;
  });
  return out;
}

void Telemetry::Subtract(const absl::flat_hash_map<std::string, Counts>& stored) {
  for (const auto& [user, counts] : stored) {
    std::shared_ptr<UserCounts> mine = users_.Get(user).first;
    if (mine == nullptr) continue;
    for (const auto& [key, n] : counts) {
      mine->Compute(key, [n = n](std::optional<uint64_t>& have) {
        if (!have.has_value()) return;
        if (*have <= n) {
          have.reset();
        } else {
          *have -= n;
        }
      });
    }
  }
}

TelemetryReport SummarizeTelemetry(const Counts& counts, const logging::Logger& log) {
  TelemetryReport report;
  for (const char* group : {"Runtime", "SDK", "Platform", "Framework", "Agent"}) report[group];
  for (const auto& [key, count] : counts) {
    // Every match of the pattern in the key; only a key with exactly one is understood.
    re2::StringPiece rest(key);
    std::string first, group, third;
    int matches = 0;
    std::string a, b, c;
    while (!rest.empty() && RE2::FindAndConsume(&rest, KeyPattern(), &a, &b, &c)) {
      if (++matches == 1) {
        first = a;
        group = b;
        third = c;
      }
    }
    if (matches != 1) {
      log.Error().Msg(std::string(kUnknownTelemetryFormat) + key);
      continue;
    }
    for (std::string_view item : Items(first)) report["SDK"][std::string(item)] += count;
    std::string_view g = group;
    while (!g.empty() && g.front() == '-') g.remove_prefix(1);
    while (!g.empty() && g.back() == '-') g.remove_suffix(1);
    auto& dim = report[std::string(g)];
    for (std::string_view item : Items(third)) dim[std::string(item)] += count;
  }
  return report;
}

}  // namespace zolvex::metrics
