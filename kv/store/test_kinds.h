// Minimal value kinds for the keyspace's own tests: a string with a byte payload and a
// collection whose fields are stored one per element. Lists are the real ListEntry, whose
// records (one per item, named by its 8-byte score) need no stand-in. Not thread-safe beyond what
// the keyspace guarantees (changes under the key's write lock).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv/store/entry.h"
#include "kv/store/list_entry.h"

namespace kv::store::testing {

class TestString final : public Entry {
 public:
  TestString() = default;
  explicit TestString(std::string v) : value(std::move(v)) {}
  EntryKind Kind() const override { return EntryKind::kString; }
  std::string_view Type() const override { return "string"; }
  std::shared_ptr<Entry> Duplicate() const override {
    auto d = std::make_shared<TestString>(value);
    d->attributes() = attributes();
    return d;
  }
  int64_t MemoryCost() const override { return 32 + static_cast<int64_t>(value.size()); }
  std::string value;

 protected:
  size_t payloadLen() const override { return value.size(); }
  void writePayload(char* out) const override { value.copy(out, value.size()); }
  base::Status readPayload(std::string_view p) override {
    value = std::string(p);
    return base::Ok();
  }
};

// A collection kind: `kind` chooses the type byte it reports (set, sorted set, hash or JSON).
class TestCollection final : public Entry {
 public:
  explicit TestCollection(EntryKind kind) : kind_(kind) {}
  EntryKind Kind() const override { return kind_; }
  std::string_view Type() const override {
    switch (kind_) {
      case EntryKind::kSet:
        return "set";
      case EntryKind::kSortedSet:
        return "zset";
      case EntryKind::kJson:
        return "json";
      default:
        return "hash";
    }
  }
  std::shared_ptr<Entry> Duplicate() const override {
    auto d = std::make_shared<TestCollection>(kind_);
    d->fields = fields;
    d->attributes() = attributes();
    return d;
  }
  int64_t MemoryCost() const override {
    int64_t c = 40;
    for (auto& [k, v] : fields) c += 16 + static_cast<int64_t>(k.size() + v.size());
    return c;
  }
  void forEachFieldValue(
      const std::function<void(std::string_view, std::string_view)>& fn) const override {
    for (auto& [k, v] : fields) fn(k, v);
  }
  base::Status setFieldValues(std::vector<record::RecordField>& fs) override {
    order.clear();
    for (auto& f : fs) {
      order.push_back(f.k);
      fields[f.k] = f.v;
    }
    return base::Ok();
  }
  base::Status applyFieldUpdate(const shared::record::Field& u, const Config&) override {
    if (u.value) {
      fields[*u.field] = *u.value;
    } else {
      fields.erase(*u.field);
    }
    return base::Ok();
  }
  std::map<std::string, std::string> fields;
  std::vector<std::string> order;  // order setFieldValues received

 private:
  EntryKind kind_;
};

// Installs the test kinds' factories for its lifetime and puts the real ones back after.
class ScopedTestKinds {
 public:
  ScopedTestKinds() {
    saved_.emplace_back(EntryKind::kString, ReplaceEntryFactory(EntryKind::kString, [] {
                          return std::make_shared<TestString>();
                        }));
    for (EntryKind k :
         {EntryKind::kSet, EntryKind::kSortedSet, EntryKind::kHash, EntryKind::kJson}) {
      saved_.emplace_back(
          k, ReplaceEntryFactory(k, [k] { return std::make_shared<TestCollection>(k); }));
    }
    saved_.emplace_back(EntryKind::kList, ReplaceEntryFactory(EntryKind::kList, [] {
                          return std::make_shared<ListEntry>();
                        }));
  }
  ~ScopedTestKinds() {
    for (auto& [k, f] : saved_) ReplaceEntryFactory(k, std::move(f));
  }
  ScopedTestKinds(const ScopedTestKinds&) = delete;
  ScopedTestKinds& operator=(const ScopedTestKinds&) = delete;

 private:
  std::vector<std::pair<EntryKind, EntryFactory>> saved_;
};

}  // namespace kv::store::testing
