#include "kv/clients/script_context.h"

#include "kv/shared/strutil/hash_tag.h"

namespace kv::clients {

using shared::collections::Set;

void ScriptContext::AddKeys(std::span<const std::string> keys) {
  if (keys.empty()) return;
  if (!HashTags.Created()) HashTags = Set<std::string>::New();
  for (const auto& k : keys) HashTags.Add(std::string(shared::strutil::ExtractHashTag(k)));
}

void ScriptContext::AddKeys(std::span<const std::string_view> keys) {
  if (keys.empty()) return;
  if (!HashTags.Created()) HashTags = Set<std::string>::New();
  for (auto k : keys) HashTags.Add(std::string(shared::strutil::ExtractHashTag(k)));
}

void ScriptContext::Reset() {
  Readonly = false;
  GlobalLock = false;
  ValidateKeys = false;
  Nested = false;
  RespVersion = 2;
  HashTags.Clear();
}

}  // namespace kv::clients
