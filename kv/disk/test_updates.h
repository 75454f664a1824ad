// Updates with their sequence set, as the disk stores' tests write them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kv/disk/database.h"

namespace kv::disk::testing_updates {

inline Field Main(uint64_t seq, std::string k, std::string v) {
  Field f = Field::MainValue(std::move(k), std::move(v));
  f.seq = seq;
  return f;
}
inline Field FieldSet(uint64_t seq, std::string k, std::string f, std::string v) {
  Field u = Field::FieldSet(std::move(k), std::move(f), std::move(v));
  u.seq = seq;
  return u;
}
inline Field Del(uint64_t seq, std::string k) {
  Field u = Field::KeyDelete(std::move(k));
  u.seq = seq;
  return u;
}

}  // namespace kv::disk::testing_updates
