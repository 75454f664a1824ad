/*
 * Collects the distinct hash tags of a script's keys, first in a vector and, past kLinear, in a
 * hash index too; AddKeys reserves room and then adds each key's tag, and Reset empties both for
 * the next run.
 */
#include "kv/clients/script_context.h"

#include "kv/shared/strutil/hash_tag.h"

namespace kv::clients {

void HashTagSet::Add(std::string_view tag) {
  if (Contains(tag)) return;
  tags_.push_back(tag);
  if (tags_.size() > kLinear) {
    // The ninth tag builds the index from the first eight, and the next line adds the ninth; from
    // then on Contains asks the index alone.
    if (index_.empty()) index_.insert(tags_.begin(), tags_.end() - 1);
    index_.insert(tag);
  }
}

void HashTagSet::Reserve(size_t n) {
  tags_.reserve(tags_.size() + n);
  if (tags_.size() + n > kLinear) index_.reserve(tags_.size() + n);
}

bool HashTagSet::Contains(std::string_view tag) const {
  if (tags_.size() > kLinear) return index_.contains(tag);
  for (std::string_view t : tags_) {
    if (t == tag) return true;
  }
  return false;
}

void HashTagSet::Clear() {
  tags_.clear();
  index_.clear();
}

void ScriptContext::AddKeys(std::span<const std::string> keys) {
  HashTags.Reserve(keys.size());
  for (const auto& k : keys) HashTags.Add(shared::strutil::ExtractHashTag(k));
}

void ScriptContext::AddKeys(std::span<const std::string_view> keys) {
  HashTags.Reserve(keys.size());
  for (auto k : keys) HashTags.Add(shared::strutil::ExtractHashTag(k));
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
