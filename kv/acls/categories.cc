/*
 * Turns the type and flags of the commands in the command table into one bit set per category,
 * indexed by command ID. The constructor does all the work in a fixed order: fill the sets, split
 * the names into top and nested by comparing the finished sets, then append "all". Find, Names and
 * CategoryCommands only read the result, so pointers from Find stay valid for the life of the
 * process.
 */
#include "kv/acls/categories.h"

#include "kv/commands/table.h"

namespace kv::acls {

namespace {

using commands::CommandType;

// Category of a command's type, or nullptr.
std::string_view categoryOfType(CommandType t) {
  switch (t) {
    case CommandType::kWrite:
      return "write";
    case CommandType::kRead:
      return "read";
    case CommandType::kPubSub:
      return "pubsub";
    case CommandType::kScripting:
      return "scripting";
    case CommandType::kTransaction:
      return "transaction";
    default:
      // An empty view means no category; the constructor's add skips it.
      return {};
  }
}

// Category of a flag number, empty for flags that name none.
std::string_view categoryOfFlag(commands::Flag f) {
  switch (f) {
    case commands::FlagWrite:
      return "write";
    case commands::FlagRead:
      return "read";
    case commands::FlagBlocking:
      return "blocking";
    case commands::FlagKeyspace:
      return "keyspace";
    case commands::FlagStringFamily:
      return "string";
    case commands::FlagSetFamily:
      return "set";
    case commands::FlagSortedSetFamily:
      return "sortedset";
    case commands::FlagListFamily:
      return "list";
    case commands::FlagHashFamily:
      return "hash";
    case commands::FlagDangerous:
      return "dangerous";
    case commands::FlagConnection:
      return "connection";
    case commands::FlagBitmapFamily:
      return "bitmap";
    case commands::FlagAdmin:
      return "admin";
    case commands::FlagHyperLogLogFamily:
      return "hyperloglog";
    case commands::FlagGeoFamily:
      return "geo";
    case commands::FlagJSONFamily:
      return "json";
    case commands::FlagStreamFamily:
      return "stream";
    case commands::FlagSearchFamily:
      return "search";
    case commands::FlagArrayFamily:
      return "array";
    case commands::FlagVectorFamily:
      return "vector";
    default:
      return {};
  }
}

}  // namespace

const Categories& Categories::Get() {
  // The language runs this initialization once even when several threads arrive together; the
  // later ones wait for it.
  static const Categories c;
  return c;
}

Categories::Categories() {
  const size_t n = commands::NumCommands();
  for (std::string_view name : kCategoryNames) sets_.emplace_back(name, CommandSet(n));
  all_ = CommandSet(n);
  no_auth_ = CommandSet(n);
  // Names are matched against kCategoryNames, so a name returned by the two functions above but
  // absent from that list would set nothing, without an error.
  auto add = [&](std::string_view cat, size_t id) {
    if (cat.empty()) return;
    for (auto& [name, set] : sets_) {
      if (name == cat) set.Set(id);
    }
  };
  for (size_t id = 0; id < n; ++id) {
    commands::Command word = commands::Lookup(commands::Name(static_cast<uint16_t>(id)));
    all_.Set(id);
    // Type and flags both contribute, and a command can land in several sets. "pubsub",
    // "scripting" and "transaction" come from the type alone, while a write command may get
    // "write" from both, which sets the same bit twice.
    add(categoryOfType(word.Type()), id);
    for (commands::Flag f = 1; f < 32; ++f) {
      if (word.FlagSet(f)) add(categoryOfFlag(f), id);
    }
    if (word.FlagSet(commands::FlagNoAuth)) no_auth_.Set(id);
  }
  // A category is nested when another one holds all its commands and more: with {1,2,3} and {1,2}
  // the second is nested. Two equal sets do not nest each other, because the superset must be
  // strict.
  for (const auto& [name, set] : sets_) {
    bool nested = false;
    for (const auto& [other, other_set] : sets_) {
      if (other != name && other_set.IsStrictSuperSet(set)) nested = true;
    }
    (nested ? nested_ : top_).push_back(name);
  }
  // Appended after the split; earlier, "all" would be a strict superset of the smaller categories
  // and turn them into nested ones.
  sets_.emplace_back("all", all_);
}

// The comparison is exact, so callers lower-case what the user typed.
const CommandSet* Categories::Find(std::string_view name) const {
  for (const auto& [n, set] : sets_) {
    if (n == name) return &set;
  }
  return nullptr;
}

std::vector<std::string_view> Categories::Names() const {
  std::vector<std::string_view> out;
  for (const auto& [n, set] : sets_) out.push_back(n);
  return out;
}

std::optional<std::vector<std::string>> CategoryCommands(std::string_view name) {
  const CommandSet* set = Categories::Get().Find(name);
  if (set == nullptr) return std::nullopt;
  std::vector<std::string> out;
  ForEachBit(*set, [&](size_t id) {
    std::string_view cmd = commands::Name(static_cast<uint16_t>(id));
    if (!cmd.empty() && cmd[0] != '_') out.emplace_back(cmd);
  });
  return out;
}

}  // namespace kv::acls
