/*
 * Builds and turns over a user's current and next secrets in the record alone; storing the result
 * is left to the caller.
 */
#include "service/uid/signing_keys.h"

#include "service/proto/user.pb.h"
#include "service/uid/uid.h"

namespace zolvex::uid {

proto::SigningKeys NewSigningKeys(int64_t now_ms) {
  proto::SigningKeys k;
  k.set_created_at(now_ms);
  k.set_updated_at(now_ms);
  k.set_current(Secret());
  std::string next = Secret();
  while (next == k.current()) next = Secret();
  k.set_next(next);
  return k;
}

void RotateSigningKeys(proto::SigningKeys* keys, int64_t now_ms) {
  // Copied before set_current overwrites it, so the new next key can also be compared with the one
  // being retired.
  std::string old_current = keys->current();
  keys->set_current(keys->next());
  std::string next = Secret();
  while (next == keys->current() || next == old_current) next = Secret();
  keys->set_next(next);
  if (keys->created_at() == 0) keys->set_created_at(now_ms);
  keys->set_updated_at(now_ms);
}

}  // namespace zolvex::uid
