#include "service/uid/uid.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/uid/base58.h"

namespace zolvex::uid {

namespace {

// Random bytes drawn from the generator a block at a time, per thread: a draw costs several
// identifiers' worth whatever its size (the generator's fixed part per call, more on a busy
// server), so a block serves a thousand of them. It is made on a thread's first identifier: the
// many threads that make none hold none. A forked child starts with an empty block, so that it
// never hands out the parent's bytes.
struct RandomBlock {
  unsigned char bytes[16384];
  size_t used = sizeof bytes;
};

RandomBlock& ThreadBlock() {
  thread_local std::unique_ptr<RandomBlock> block = std::make_unique<RandomBlock>();
  return *block;
}

void Take(unsigned char* out, size_t n) {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] {
    pthread_atfork(nullptr, nullptr, [] { ThreadBlock().used = sizeof ThreadBlock().bytes; });
  });
  RandomBlock& b = ThreadBlock();
  if (sizeof b.bytes - b.used < n) {
    if (RAND_bytes(b.bytes, sizeof b.bytes) != 1) {
      std::fprintf(stderr, "uid: the random source failed\n");
      std::abort();
    }
    b.used = 0;
  }
  std::memcpy(out, b.bytes + b.used, n);
  // Bytes handed out are not kept.
  OPENSSL_cleanse(b.bytes + b.used, n);
  b.used += n;
}

}  // namespace

namespace {

void FreshUuid(unsigned char (&b)[16]) {
  Take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
}

// The longest base58-check of a UUID: 21 bytes take at most 29 digits.
constexpr size_t kMaxIdText = 29;

// Appends New() to `out`: the UUID, its check form and its digits stay on the stack, so an
// identifier costs the one allocation of the text it ends in.
void AppendNew(std::string& out) {
  unsigned char b[16];
  FreshUuid(b);
  Base58CheckAppendTo(out, std::string_view(reinterpret_cast<const char*>(b), sizeof b), 1);
}

}  // namespace

std::string NewUuidBytes() {
  unsigned char b[16];
  FreshUuid(b);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string New() {
  std::string out;
  out.reserve(kMaxIdText);
  AppendNew(out);
  return out;
}

std::string NewWithPrefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1 + kMaxIdText);
  out.append(prefix);
  out.push_back('_');
  AppendNew(out);
  return out;
}

std::string Secret() { return NewWithPrefix("sig"); }

std::string WorkflowRun() { return "wfr_" + Base58CheckEncode(NewUuidBytes().substr(0, 11), 1); }

namespace {

// The encoded CompoundMessageId{database_id, nonce}; empty when the record's encoder must
// write it.
std::string MessageIdBytes(std::string_view database_id, std::string_view nonce) {
  // The record's wire form, written directly where it has one-byte lengths and ASCII text
  // (what a database name and a nonce are): field 1 (omitted when empty), then field 2.
  bool direct = database_id.size() < 128 && nonce.size() < 128;
  for (char c : database_id) direct = direct && static_cast<unsigned char>(c) < 0x80;
  if (direct) {
    std::string out;
    out.reserve(4 + database_id.size() + nonce.size());
    if (!database_id.empty()) {
      out.push_back('\x0a');
      out.push_back(static_cast<char>(database_id.size()));
      out.append(database_id);
    }
    if (!nonce.empty()) {
      out.push_back('\x12');
      out.push_back(static_cast<char>(nonce.size()));
      out.append(nonce);
    }
    return out;
  }
  return {};
}

}  // namespace

base::Result<std::string> NewMessageId(std::string_view database_id) {
  std::string nonce = New();
  std::string bytes = MessageIdBytes(database_id, nonce);
  if (bytes.empty()) {
    proto::CompoundMessageId id;
    id.set_database_id(std::string(database_id));
    id.set_nonce(std::move(nonce));
    auto marshalled = proto::Marshal(id);
    if (!marshalled.ok()) return marshalled.error().Wrap("failed to marshal message id");
    bytes = std::move(*marshalled);
  }
  std::string out;
  out.reserve(4 + bytes.size() * 138 / 100 + 1);
  out.append("msg_");
  Base58AppendTo(out, bytes);
  return out;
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
