// The ACL categories, derived once from the command table: each category's command set, the set
// of every command, the commands allowed before authentication, and the split of the category
// names into top and nested ones that the description of a command set uses. Built on first
// use (after the command table is complete) and immutable afterwards: read from any thread
// without locks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/acls/command_set.h"

namespace kv::acls {

inline constexpr std::array<std::string_view, 23> kCategoryNames = {
    "read",   "write", "keyspace", "dangerous",  "blocking",    "string",      "set",  "sortedset",
    "list",   "hash",  "bitmap",   "pubsub",     "hyperloglog", "geo",         "json", "stream",
    "search", "array", "vector",   "connection", "scripting",   "transaction", "admin"};

class Categories {
 public:
  static const Categories& Get();

  // The set of a category name ("all" included), or nullptr when there is none.
  const CommandSet* Find(std::string_view name) const;
  const CommandSet& All() const { return all_; }
  const CommandSet& NoAuth() const { return no_auth_; }
  const std::vector<std::string_view>& Top() const { return top_; }
  const std::vector<std::string_view>& Nested() const { return nested_; }
  // Every category name, "all" included.
  std::vector<std::string_view> Names() const;

 private:
  Categories();

  std::vector<std::pair<std::string_view, CommandSet>> sets_;  // kCategoryNames order, then "all"
  CommandSet all_;
  CommandSet no_auth_;
  std::vector<std::string_view> top_;
  std::vector<std::string_view> nested_;
};

// The names of a category's commands in ascending ID order, as the command table spells them,
// leaving out names that begin with "_"; nullopt for an unknown category.
std::optional<std::vector<std::string>> CategoryCommands(std::string_view name);

}  // namespace kv::acls
