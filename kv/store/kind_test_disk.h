// Test support for the collection stores: a persistence sink that keeps every update record
// and, beside them, what storage would hold after applying them in order, so a test can read
// the records a change wrote and rebuild a key exactly as the loader would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kv/store/encoding.h"
#include "kv/store/persistence.h"

namespace kv::store::testing {

class RecordingDisk : public PersistentStorage {
 public:
  using Field = shared::record::Field;

  uint64_t EnqueueSequence() override { return seq_; }
  uint64_t WriteSequence() override { return seq_; }
  uint64_t Write(Field u) override {
    std::lock_guard<std::mutex> l(mu_);
    if (u.IsKeyDelete()) {
      main_.erase(u.key);
      fields_.erase(u.key);
    } else if (u.IsMainValue()) {
      main_[u.key] = *u.value;
    } else if (u.IsFieldSet()) {
      fields_[u.key][*u.field] = *u.value;
    } else {
      fields_[u.key].erase(*u.field);
    }
    updates.push_back(std::move(u));
    return ++seq_;
  }

  // The updates since the last call, one word each: "del" (key delete), "main", "set F=V" and
  // "rm F", with `name` rendering a stored field name.
  template <typename NameFn>
  std::vector<std::string> Took(NameFn name) {
    std::vector<std::string> out;
    for (const Field& u : updates) {
      if (u.IsKeyDelete()) {
        out.push_back("del");
      } else if (u.IsMainValue()) {
        out.push_back("main");
      } else if (u.IsFieldSet()) {
        out.push_back("set " + name(*u.field) + "=" + *u.value);
      } else {
        out.push_back("rm " + name(*u.field));
      }
    }
    updates.clear();
    return out;
  }
  std::vector<std::string> Took() {
    return Took([](const std::string& s) { return s; });
  }

  // What storage holds for a key: its main value and its fields by stored name.
  const std::map<std::string, std::string>& FieldsOf(const std::string& key) {
    return fields_[key];
  }
  bool HasKey(const std::string& key) const { return main_.count(key) != 0; }
  const std::string& MainOf(const std::string& key) { return main_[key]; }

  // The key rebuilt from what storage holds (fields in byte order of their names), or none.
  EntryPtr Load(const std::string& key) {
    auto m = main_.find(key);
    if (m == main_.end()) return nullptr;
    record::Record r{0, key, m->second, {}};
    for (const auto& [k, v] : fields_[key]) r.fields.push_back({k, v});
    auto e = CreateEntry(&r);
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? *e : nullptr;
  }

  std::vector<Field> updates;

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::string> main_;
  std::map<std::string, std::map<std::string, std::string>> fields_;
};

}  // namespace kv::store::testing
