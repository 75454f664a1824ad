#include "service/uid/uid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/uid/base58.h"

namespace zolvex::uid {

std::string NewUuidBytes() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "uid: the random source failed\n");
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string New() { return Base58CheckEncode(NewUuidBytes(), 1); }

std::string NewWithPrefix(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('_');
  out += New();
  return out;
}

std::string Secret() { return NewWithPrefix("sig"); }

std::string WorkflowRun() { return "wfr_" + Base58CheckEncode(NewUuidBytes().substr(0, 11), 1); }

base::Result<std::string> NewMessageId(std::string_view database_id) {
  proto::CompoundMessageId id;
  id.set_database_id(std::string(database_id));
  id.set_nonce(New());
  auto bytes = proto::Marshal(id);
  if (!bytes.ok()) return bytes.error().Wrap("failed to marshal message id");
  return "msg_" + Base58Encode(*bytes);
}

base::Result<proto::CompoundMessageId> ParseMessageId(std::string_view id) {
  if (id.size() <= 3 || id.substr(0, 3) != "msg") return base::Error(kInvalidMessageId);
  std::string bytes = Base58Decode(id.substr(4));
  proto::CompoundMessageId out;
  auto st = proto::Unmarshal(bytes, &out);
  if (!st.ok()) return st.error().Wrap("failed to unmarshal message id");
  return out;
}

}  // namespace zolvex::uid
