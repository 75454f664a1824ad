#include "service/uid/uid.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/uid/base58.h"

namespace zolvex::uid {
namespace {

TEST(UidTest, RandomIdentifierForm) {
  const RE2 pattern("^[1-9A-HJ-NP-Za-km-z]{28}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = New();
    ASSERT_TRUE(RE2::FullMatch(id, pattern)) << id;
    ASSERT_NE(id[0], '1');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_TRUE(RE2::FullMatch(NewWithPrefix("scd"), "^scd_[1-9A-HJ-NP-Za-km-z]{28}$"));
  EXPECT_TRUE(RE2::FullMatch(Secret(), "^sig_[1-9A-HJ-NP-Za-km-z]{28}$"));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(RE2::FullMatch(WorkflowRun(), "^wfr_[1-9A-HJ-NP-Za-km-z]{21}$"));
  }
}

// Identifiers are drawn from a block of random bytes kept per thread: a forked child must not
// hand out the identifiers its parent hands out next, and threads never share bytes.
TEST(UidTest, ForkedChildAndOtherThreadsDrawTheirOwnBytes) {
  (void)NewUuidBytes();  // the block is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string b = NewUuidBytes();
    ssize_t n = write(fds[1], b.data(), b.size());
    _exit(n == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string child(16, '\0');
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 16);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(child, NewUuidBytes());

  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string b = NewUuidBytes();
        std::lock_guard lock(mu);
        seen.insert(b);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.size(), 4000u);
}

TEST(UidTest, UuidBitsAndCheckEncoding) {
  std::string b = NewUuidBytes();
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(b[6]) >> 4, 4);
  EXPECT_EQ(static_cast<unsigned char>(b[8]) >> 6, 2);
  // The identifier decodes to version 1, the UUID and the double-SHA-256 checksum.
  std::string id = Base58CheckEncode(b, 1);
  std::string raw = Base58Decode(id);
  ASSERT_EQ(raw.size(), 21u);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw.substr(1, 16), b);
  EXPECT_EQ(Base58CheckEncode(b, 1).substr(0), id);
  // The checksum: the first four bytes of SHA-256 of SHA-256 of version and payload, on this
  // thread and on a fresh one.
  auto check = [](const std::string& head) {
    unsigned char h1[SHA256_DIGEST_LENGTH], h2[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(head.data()), head.size(), h1);
    SHA256(h1, sizeof h1, h2);
    return std::string(reinterpret_cast<const char*>(h2), 4);
  };
  EXPECT_EQ(raw.substr(17), check(raw.substr(0, 17)));
  std::string other;
  std::thread([&] { other = Base58Decode(Base58CheckEncode("payload", 7)); }).join();
  EXPECT_EQ(other.substr(8), check(other.substr(0, 8)));
  // Payloads filling zero, one and two digest blocks, and the lengths at their edges.
  std::mt19937 rng(3);
  for (size_t n = 0; n <= 200; ++n) {
    std::string payload;
    while (payload.size() < n) payload.push_back(static_cast<char>(rng()));
    std::string decoded = Base58Decode(Base58CheckEncode(payload, 5));
    ASSERT_EQ(decoded.size(), n + 5);
    ASSERT_EQ(decoded.substr(n + 1), check(decoded.substr(0, n + 1))) << n;
  }
}

TEST(UidTest, Base58Vectors) {
  EXPECT_EQ(Base58Encode(""), "");
  EXPECT_EQ(Base58Encode("hello world"), "StV1DL6CwTryKyV");
  EXPECT_EQ(Base58Encode(std::string("\x00\x00\x01", 3)), "112");
  EXPECT_EQ(Base58Decode("112"), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(Base58Decode("StV1DL6CwTryKyV"), "hello world");
  EXPECT_EQ(Base58Decode("0OIl"), "");
  EXPECT_EQ(Base58Encode(std::string(1, '\xff')), "5Q");
  EXPECT_EQ(Base58Encode(std::string(4, '\xff')), "7YXq9G");
  EXPECT_EQ(Base58Encode(std::string("\x00\x00\x00\x01\x00", 5)), "1115R");
  // Long texts, past what an id's encoding keeps on the stack, decode back too.
  for (size_t n : {280, 284, 1000}) {
    std::string longer(n, '\x5a');
    longer[0] = '\0';
    longer[n - 1] = '\xff';
    EXPECT_EQ(Base58Decode(Base58Encode(longer)), longer) << n;
  }
  // Every length from 0 to 80 with leading zero bytes or none decodes back (a stray leading
  // "1" would decode as one more zero byte).
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 80; ++n) {
    for (size_t zeros : {size_t{0}, size_t{1}, size_t{3}}) {
      std::string b(std::min(zeros, n), '\0');
      while (b.size() < n) b.push_back(static_cast<char>(rng()));
      std::string text = Base58Encode(b);
      ASSERT_EQ(Base58Decode(text), b) << n << " " << zeros << " " << text;
    }
  }
  // The appending forms keep what the text held and add the same digits.
  std::string appended = "msg_";
  Base58AppendTo(appended, "hello world");
  EXPECT_EQ(appended, "msg_StV1DL6CwTryKyV");
  for (size_t n : {0, 16, 64, 65, 200}) {
    std::string payload(n, '\x7f');
    std::string with = "jwt_";
    Base58CheckAppendTo(with, payload, 1);
    EXPECT_EQ(with, "jwt_" + Base58CheckEncode(payload, 1)) << n;
  }
  // A fixed check vector: version 1 and sixteen zero bytes.
  std::string zeros(16, '\0');
  std::string v = Base58CheckEncode(zeros, 1);
  EXPECT_EQ(v.size(), 28u);
  EXPECT_EQ(Base58Decode(v).substr(0, 17), std::string("\x01") + zeros);
}

TEST(UidTest, MessageIdRoundTrip) {
  auto id = NewMessageId("dev_redis_abc");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->substr(0, 4), "msg_");
  EXPECT_NE((*id)[4], '1');
  auto parsed = ParseMessageId(*id);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->database_id(), "dev_redis_abc");
  EXPECT_EQ(parsed->nonce().size(), 28u);

  auto empty = NewMessageId("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ParseMessageId(*empty)->database_id(), "");

  // The fourth character is not examined.
  std::string other = *id;
  other[3] = 'X';
  EXPECT_EQ(ParseMessageId(other)->database_id(), "dev_redis_abc");

  // The id's bytes are the record's own encoding, whatever the database's name.
  for (std::string db : {std::string("dev_redis_abc"), std::string(""), std::string("d\xc3\xa9"),
                         std::string(127, 'x'), std::string(128, 'y'), std::string(300, 'z')}) {
    auto made = NewMessageId(db);
    ASSERT_TRUE(made.ok()) << db;
    auto record = ParseMessageId(*made);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->database_id(), db);
    EXPECT_EQ(Base58Decode(made->substr(4)), *proto::Marshal(*record)) << db;
  }

  EXPECT_FALSE(NewMessageId("bad\xff").ok());
  EXPECT_EQ(NewMessageId("bad\xff").error().ToString(),
            "failed to marshal message id: proto: string field contains invalid UTF-8");
}

TEST(UidTest, ParseMessageIdErrors) {
  EXPECT_EQ(ParseMessageId("msg").error().ToString(), kInvalidMessageId);
  EXPECT_EQ(ParseMessageId("ms").error().ToString(), kInvalidMessageId);
  EXPECT_EQ(ParseMessageId("abc_xyz").error().ToString(), kInvalidMessageId);
  for (const char* body : {"msg_0abc", "msg_Oabc", "msg_Iabc", "msg_labc"}) {
    auto r = ParseMessageId(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(r->database_id(), "");
    EXPECT_EQ(r->nonce(), "");
  }
  // Valid base58 whose bytes are not a record.
  auto bad = ParseMessageId("msg_" + Base58Encode("\x0a\x05x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString().rfind("failed to unmarshal message id: ", 0), 0u);
}

}  // namespace
}  // namespace zolvex::uid

#include "service/uid/signing_keys.h"

namespace zolvex::uid {
namespace {

TEST(SigningKeysTest, NewAndRotate) {
  auto keys = NewSigningKeys(100);
  EXPECT_TRUE(RE2::FullMatch(keys.current(), "^sig_[1-9A-HJ-NP-Za-km-z]{28}$"));
  EXPECT_NE(keys.current(), keys.next());
  std::string current = keys.current();
  std::string next = keys.next();
  RotateSigningKeys(&keys, 200);
  EXPECT_EQ(keys.current(), next);
  EXPECT_NE(keys.next(), next);
  EXPECT_NE(keys.next(), current);
  EXPECT_EQ(keys.created_at(), 100);
  EXPECT_EQ(keys.updated_at(), 200);
}

}  // namespace
}  // namespace zolvex::uid
