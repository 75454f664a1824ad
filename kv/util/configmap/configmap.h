// Map: the configuration map, a tree of text keys whose leaves are plain values (null, bool,
// text, integers, floats, byte sizes, numbers held as decimal text, lists) and whose inner nodes
// are nested maps. A running server is changed by a partial update given as a Map: Update applies
// it to the map form of the current configuration.
//
// Map and Value are plain values: a copy is a deep copy. Not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"

namespace kv::util::configmap {

class Map;

class Value {
 public:
  enum class Kind {
    kNull,
    kBool,
    kString,
    kInt,
    kUint64,
    kFloat,
    kSize,
    kNumber,
    kStrings,
    kList,
    kMap
  };

  Value() = default;
  Value(bool b) : kind_(Kind::kBool), b_(b) {}                                          // NOLINT
  Value(const char* s) : kind_(Kind::kString), s_(s) {}                                 // NOLINT
  Value(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}                      // NOLINT
  Value(int v) : kind_(Kind::kInt), i_(v) {}                                            // NOLINT
  Value(int64_t v) : kind_(Kind::kInt), i_(v) {}                                        // NOLINT
  Value(uint64_t v) : kind_(Kind::kUint64), u_(v) {}                                    // NOLINT
  Value(double v) : kind_(Kind::kFloat), f_(v) {}                                       // NOLINT
  Value(std::vector<std::string> v) : kind_(Kind::kStrings), strings_(std::move(v)) {}  // NOLINT
  Value(std::vector<Value> v) : kind_(Kind::kList), list_(std::move(v)) {}              // NOLINT
  Value(Map m);                                                                         // NOLINT
  static Value Size(uint64_t bytes);
  static Value Number(std::string decimal);

  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsMap() const { return kind_ == Kind::kMap; }
  bool AsBool() const { return b_; }
  const std::string& AsString() const { return s_; }  // text and decimal-text numbers
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }  // uint64 and byte sizes
  double AsFloat() const { return f_; }
  const std::vector<std::string>& AsStrings() const { return strings_; }
  const std::vector<Value>& AsList() const { return list_; }
  const Map& AsMap() const { return *m_; }
  Map& AsMap() { return *m_; }
  // The name of the value's kind, as messages print it.
  std::string_view KindName() const;
  // A readable text of the value (for messages and logs).
  std::string String() const;

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::vector<std::string> strings_;
  std::vector<Value> list_;
  std::unique_ptr<Map> m_;
};

class Map {
 public:
  Map() = default;

  const Value* Get(std::string_view key) const;
  Value* Mutable(std::string_view key);
  void Set(std::string key, Value v) { entries_[std::move(key)] = std::move(v); }
  bool Contains(std::string_view key) const { return Get(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::map<std::string, Value, std::less<>>& entries() const { return entries_; }

  // Absent: a new empty map; a nested map: a copy of it; else "%q is not a map type: %T".
  base::Result<Map> GetMap(std::string_view key) const;
  // (value, present); errors name the key in quotes and the kind.
  base::Result<std::pair<std::string, bool>> GetString(std::string_view key) const;
  base::Result<std::pair<bool, bool>> GetBool(std::string_view key) const;
  base::Result<std::pair<int64_t, bool>> GetInt64(std::string_view key) const;
  base::Result<std::pair<uint64_t, bool>> GetUint64(std::string_view key) const;
  base::Result<std::pair<double, bool>> GetFloat64(std::string_view key) const;

  Map Clone() const { return *this; }
  // A copy in which every key whose name contains "password", "hash", "secret" or "token", in
  // any letter case and at any depth, holds "*****".
  Map MaskPassword() const;
  // Applies `updates`; a key absent from this map is refused ("unknown field: %q") unless
  // new keys are allowed (always below "Metadata" and "Flags"). Entries applied before a
  // failure stay applied.
  base::Status Update(const Map& updates, bool allow_new_keys);

  std::string String() const;

 private:
  std::map<std::string, Value, std::less<>> entries_;
};

// True for a key naming a secret (see MaskPassword).
bool IsSecretKey(std::string_view key);
inline constexpr std::string_view kMask = "*****";

// The key in double quotes with backslash escapes.
std::string QuoteKey(std::string_view key);

}  // namespace kv::util::configmap
