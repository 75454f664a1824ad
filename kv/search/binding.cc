#include "kv/search/binding.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "kv/search/context.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/schema.h"

namespace kv::search {
namespace {

constexpr std::array<std::string_view, kLanguageCount> kLanguageNames = {
    "english",  "arabic",  "danish",    "dutch",   "finnish",   "french",
    "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish"};

struct Registry {
  std::mutex mu;
  uint64_t next = 0;
  std::unordered_map<uint64_t, std::shared_ptr<shared::directory::Directory>> dirs;
};

Registry& TheRegistry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

const int64_t kContextMemSize = sizeof(Context);
const int64_t kSchemaMemSize = sizeof(Schema);

std::string_view LanguageName(Language code) {
  return code < kLanguageCount ? kLanguageNames[code] : std::string_view();
}

std::optional<Language> LanguageByName(std::string_view name) {
  static const auto* by_name = [] {
    auto* m = new std::unordered_map<std::string_view, Language>();
    for (Language i = 0; i < kLanguageCount; ++i) (*m)[kLanguageNames[i]] = i;
    return m;
  }();
  auto it = by_name->find(name);
  if (it == by_name->end()) return std::nullopt;
  return it->second;
}

uint64_t RegisterDirectory(std::shared_ptr<shared::directory::Directory> dir) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  uint64_t h = ++r.next;
  r.dirs.emplace(h, std::move(dir));
  return h;
}

void UnregisterDirectory(uint64_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.dirs.erase(handle);
}

std::shared_ptr<shared::directory::Directory> LookupDirectory(uint64_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.dirs.find(handle);
  return it == r.dirs.end() ? nullptr : it->second;
}

size_t RegisteredDirectoryCount() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.dirs.size();
}

NativeError::~NativeError() { err_buffer_free(msg_); }

base::Status NativeError::Take() {
  if (!msg_) return base::Ok();
  base::Error e{std::string(msg_)};
  err_buffer_free(msg_);
  msg_ = nullptr;
  return e;
}

}  // namespace kv::search
