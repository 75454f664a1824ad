// RESTORE against payloads whose checksum is valid but whose value no store may hold: each is
// refused with "ERR Bad data format" before the key it would replace is touched. Then random
// mutations of real DUMP payloads, resealed with a fresh checksum: whatever RESTORE accepts
// must behave as a value of its kind (counts agree with walks, removals empty the key).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/engine/command_test_fixture.h"
#include "kv/rdb/format.h"
#include "kv/rdb/stream.h"
#include "kv/rdb/writer.h"
#include "kv/store/hash_entry.h"
#include "kv/store/list_entry.h"
#include "kv/store/set_entry.h"
#include "kv/store/stream_entry.h"
#include "kv/store/string_entry.h"
#include "kv/store/zset_entry.h"

namespace kv::engine {
namespace {

using namespace testing;

// Payloads are assembled byte by byte or with the server's stream writer, sealed with a valid
// trailer and sent through RESTORE as a client would send them. The small builders nest: an
// element list becomes a listpack, ziplist or intset, plain wraps it as a string, a type byte goes
// in front, and sealed closes the whole. Replies are compared as raw protocol text, and Items and
// Number pull the counts out of it. Other commands then show what the keyspace holds after a
// refusal or a success.
const std::string kBad = Err(rdb::kErrBadDataFormat);

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A plain string: its length in one byte (shorter than 64) and the bytes.
std::string plain(std::string_view s) {
  return std::string(1, static_cast<char>(s.size())) + std::string(s);
}

// Builds the bytes by shifting, so the order is little-endian whatever the host's own order is.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}
// Copies the bit pattern unchanged, the form in which a type 5 score is stored. A score of 1 is
// 0x3FF0000000000000, so its last two bytes are F0 3F.
std::string dbl(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return le64(bits);
}

// A listpack of 6-bit string elements, its header filled in.
std::string listpack(const std::vector<std::string>& items) {
  std::string lp(6, '\0');
  for (const std::string& s : items) {
    // The low six bits hold the length, so an item must be shorter than 64 bytes. "m" becomes
    // 0x81, the letter and 0x02, the closing byte counting the length byte and the letter.
    lp.push_back(static_cast<char>(0x80 | s.size()));
    lp += s;
    lp.push_back(static_cast<char>(s.size() + 1));
  }
  lp.push_back(static_cast<char>(0xFF));
  // The total covers the header and the end byte, so it is taken after the 0xFF is appended: {"m",
  // "1"} gives 6 + 3 + 3 + 1 = 13.
  const uint32_t total = static_cast<uint32_t>(lp.size());
  for (int i = 0; i < 4; ++i) lp[i] = static_cast<char>(total >> (8 * i));
  lp[4] = static_cast<char>(items.size() & 0xFF);
  lp[5] = static_cast<char>(items.size() >> 8);
  return lp;
}

// Fills in the entry count only: the eight bytes before it and the previous-length byte of each
// entry stay zero. An entry's length must be below 64 to fit its single byte.
std::string ziplist(const std::vector<std::string>& entries) {
  std::string z(8, '\0');
  z.push_back(static_cast<char>(entries.size() & 0xFF));
  z.push_back(static_cast<char>(entries.size() >> 8));
  for (const std::string& e : entries) {
    z.push_back(0);
    z.push_back(static_cast<char>(e.size()));
    z += e;
  }
  z.push_back(static_cast<char>(0xFF));
  return z;
}

// Writes the member width and the count in four bytes each, then the low `width` bytes of each
// member in the order given, without sorting. Width 2 turns -1 into FF FF, so {7, -1} really is
// out of order in the payload.
std::string intset(int width, const std::vector<int64_t>& members) {
  std::string s =
      le64(static_cast<uint64_t>(width)).substr(0, 4) + le64(members.size()).substr(0, 4);
  for (int64_t m : members)
    s += le64(static_cast<uint64_t>(m)).substr(0, static_cast<size_t>(width));
  return s;
}

// Adds the version and a checksum that match the body, so a refusal comes from the value and not
// from a damaged trailer.
std::string sealed(std::string_view body) {
  rdb::Writer w(64, 1 << 20);
  EXPECT_TRUE(w.write(body).ok());
  EXPECT_TRUE(w.WriteChecksum(rdb::kVersion).ok());
  return std::string(w.GetBuffer());
}

// The body of a stream payload written by this server's own writer.
std::string streamBody(const rdb::Stream& s) {
  rdb::Writer w(64, 1 << 20);
  EXPECT_TRUE(rdb::WriteStreamValue(w, s).ok());
  return std::string(w.GetBuffer());
}

// The valid base that the stream cases each spoil in one way. Length and LastID are set by hand
// and must be kept in step with the entries when one is added here.
rdb::Stream twoEntries() {
  rdb::Stream s;
  s.Entries.push_back({{1, 0}, {"a", "1"}});
  s.Entries.push_back({{2, 0}, {"b", "2"}});
  s.Length = 2;
  s.LastID = {2, 0};
  return s;
}

// Each id becomes a pending entry delivered once. No check is made that the stream has such an
// entry or that another consumer does not claim it, which lets the tests build conflicting owners.
rdb::StreamConsumer consumer(std::string name, std::vector<rdb::StreamID> ids) {
  rdb::StreamConsumer c;
  c.Name = std::move(name);
  for (const rdb::StreamID& id : ids) {
    rdb::StreamPendingEntry p;
    p.Entry.ID = id;
    p.DeliveryCount = 1;
    c.PendingEntries.push_back(p);
  }
  return c;
}

rdb::Stream withGroups(std::vector<rdb::StreamConsumerGroup> groups) {
  rdb::Stream s = twoEntries();
  s.Groups = std::move(groups);
  return s;
}

class RestoreCommandTest : public testing::CommandTest {
 protected:
  RestoreCommandTest() : CommandTest("restore") {}
  // Runs once before the suite's first test, so that values of all six kinds can be stored and
  // dumped by the commands below.
  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    store::RegisterListEntryKind();
    store::RegisterSetEntryKind();
    store::RegisterSortedSetEntryKind();
    store::RegisterHashEntryKind();
    store::RegisterStreamEntryKind();
  }
  // The key must exist. The length in the bulk header decides where the payload ends, since its
  // binary bytes may themselves contain a line break.
  std::string Payload(const std::string& k) {
    std::string r = Do({"DUMP", k});
    size_t len = std::stoul(r.substr(1));
    return r.substr(r.find("\r\n") + 2, len);
  }
  // The number of items of an array reply ("*N\r\n..."), -1 for another reply.
  static int64_t Items(const std::string& reply) {
    if (reply.empty() || reply[0] != '*') return -1;
    return std::stoll(reply.substr(1));
  }
  // The -1 for any other reply keeps an error from passing as a count, because the counts it is
  // compared with are not negative.
  static int64_t Number(const std::string& reply) {
    if (reply.empty() || reply[0] != ':') return -1;
    return std::stoll(reply.substr(1));
  }
};

TEST_F(RestoreCommandTest, ValuesNoStoreMayHoldAreRefusedAndReplaceNothing) {
  struct Case {
    const char* what;
    std::string body;
  };
  const std::string nan_bits = le64(0x7ff8000000000000ULL);
  // Each body starts with its type byte. In the last type 1 case 0x80 announces a four-byte
  // big-endian count, here 0x10000000 or 268435456 elements, while only two bytes follow it.
  const std::vector<Case> cases = {
      {"type 5, a NaN score", bytes({5, 2}) + plain("a") + dbl(1) + plain("b") + nan_bits},
      {"type 5, a negative NaN", bytes({5, 1}) + plain("a") + le64(0xfff8000000000001ULL)},
      {"type 5, a signalling NaN", bytes({5, 1}) + plain("a") + le64(0x7ff0000000000001ULL)},
      {"type 3, score byte 253", bytes({3, 1}) + plain("m0005") + bytes({253})},
      {"type 3, score text nan", bytes({3, 1}) + plain("m") + plain("nan")},
      {"type 17, score nan", bytes({17}) + plain(listpack({"m", "nan"}))},
      {"type 12, score -nan", bytes({12}) + plain(ziplist({"m", "-nan"}))},
      {"type 5, a member twice", bytes({5, 2}) + plain("a") + dbl(1) + plain("a") + dbl(2)},
      {"type 17, a member twice", bytes({17}) + plain(listpack({"m", "1", "m", "2"}))},
      {"type 2, a member twice", bytes({2, 2}) + plain("x") + plain("x")},
      {"type 20, a member twice", bytes({20}) + plain(listpack({"x", "x"}))},
      {"type 11, intset out of order", bytes({11}) + plain(intset(2, {7, -1}))},
      {"type 11, intset member twice", bytes({11}) + plain(intset(4, {3, 3}))},
      {"type 4, a field twice", bytes({4, 2}) + plain("f") + plain("1") + plain("f") + plain("2")},
      {"type 13, a field twice", bytes({13}) + plain(ziplist({"f", "1", "f", "2"}))},
      {"type 24, a field twice", bytes({24}) + le64(0) + bytes({2, 0}) + plain("f") + plain("1") +
                                     bytes({0}) + plain("f") + plain("2")},
      {"type 1, no element", bytes({1, 0})},
      {"type 10, no element", bytes({10}) + plain(ziplist({}))},
      {"type 2, no element", bytes({2, 0})},
      {"type 5, no element", bytes({5, 0})},
      {"type 4, no element", bytes({4, 0})},
      {"type 1, a count the bytes cannot hold", bytes({1, 0x80, 0x10, 0, 0, 0}) + plain("a")},
      {"type 5, a count the bytes cannot hold", bytes({5, 3}) + plain("a") + dbl(1)},
  };
  ASSERT_EQ(Do({"SET", "k", "keep"}), kOK);
  // Each body is tried over an existing key and on a free one, as the two could fail differently:
  // by losing the old value or by leaving a partial new one.
  for (const Case& c : cases) {
    EXPECT_EQ(Do({"RESTORE", "k", "0", sealed(c.body), "REPLACE"}), kBad) << c.what;
    EXPECT_EQ(Do({"RESTORE", "fresh", "0", sealed(c.body)}), kBad) << c.what;
  }
  EXPECT_EQ(Do({"GET", "k"}), Bulk("keep"));
  EXPECT_EQ(Do({"EXISTS", "fresh"}), Int(0));
}

TEST_F(RestoreCommandTest, StreamsOutOfOrderOrWithDuplicatesAreRefused) {
  rdb::Stream descending = twoEntries();
  // Swaps whole entries, so the ids run 2-0, 1-0 while Length and LastID still fit.
  std::swap(descending.Entries[0], descending.Entries[1]);
  rdb::Stream zero = twoEntries();
  zero.Entries[0].ID = {0, 0};
  rdb::Stream same = twoEntries();
  same.Entries[1].ID = {1, 0};
  rdb::Stream no_field = twoEntries();
  no_field.Entries[1].Value.clear();
  // Valid on its own, as its restore at the end of the test shows, so the case with this group
  // listed twice can fail only for the repeated name.
  rdb::StreamConsumerGroup g{"g", {2, 0}, 0, {consumer("c", {{1, 0}})}};
  // The second consumer has nothing pending, so the name is the only thing that occurs twice.
  rdb::StreamConsumerGroup twice{"g", {2, 0}, 0, {consumer("c", {{1, 0}}), consumer("c", {})}};
  // The writer lists an id two consumers claim under both: one PEL record, two owners.
  rdb::StreamConsumerGroup shared{
      "g", {2, 0}, 0, {consumer("c", {{1, 0}}), consumer("d", {{1, 0}})}};
  // The last case relies on the body ending in the one-byte group count, zero for twoEntries. It
  // is replaced by a four-byte count of 0x7F000000 with no group behind it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ids descending", streamBody(descending)},
      {"an entry 0-0", streamBody(zero)},
      {"an id twice", streamBody(same)},
      {"an entry without fields", streamBody(no_field)},
      {"a group named twice", streamBody(withGroups({g, g}))},
      {"a consumer named twice", streamBody(withGroups({twice}))},
      {"a pending id owned twice", streamBody(withGroups({shared}))},
      {"a group count the bytes cannot hold",
       streamBody(twoEntries()).substr(0, streamBody(twoEntries()).size() - 1) +
           bytes({0x80, 0x7F, 0, 0, 0})},
  };
  ASSERT_EQ(Do({"XADD", "k", "5-0", "f", "v"}), Bulk("5-0"));
  for (const auto& [what, body] : cases) {
    EXPECT_EQ(Do({"RESTORE", "k", "0", sealed(body), "REPLACE"}), kBad) << what;
  }
  // The refused payloads are built from two entries, so a length of 1 shows that the original
  // stream is still there.
  EXPECT_EQ(Do({"XLEN", "k"}), Int(1));
  // The well-formed one restores, its group and pending entry intact.
  EXPECT_EQ(Do({"RESTORE", "ok", "0", sealed(streamBody(withGroups({g})))}), kOK);
  EXPECT_EQ(Do({"XLEN", "ok"}), Int(2));
  EXPECT_EQ(Items(Do({"XPENDING", "ok", "g", "-", "+", "10"})), 1);
}

TEST_F(RestoreCommandTest, AnEmptiedStreamRestoresAsAnEmptyStream) {
  ASSERT_EQ(Do({"XADD", "s", "3-1", "a", "1"}), Bulk("3-1"));
  // Removing the last entry empties the stream but keeps its key, unlike the other kinds, whose
  // payloads without elements are refused above.
  ASSERT_EQ(Do({"XDEL", "s", "3-1"}), Int(1));
  const std::string p = Payload("s");
  EXPECT_EQ(Do({"RESTORE", "t", "0", p}), kOK);
  EXPECT_EQ(Do({"EXISTS", "t"}), Int(1));
  EXPECT_EQ(Do({"TYPE", "t"}), "+stream\r\n");
  EXPECT_EQ(Do({"XLEN", "t"}), Int(0));
  // REPLACE over another kind, and a time to live, work as for any value.
  ASSERT_EQ(Do({"SET", "u", "x"}), kOK);
  EXPECT_EQ(Do({"RESTORE", "u", "60000", p, "REPLACE"}), kOK);
  EXPECT_EQ(Do({"TYPE", "u"}), "+stream\r\n");
  // A key without an expiry would answer -1 and a missing key -2, so a positive value proves both
  // that the key exists and that the 60000 ms were applied.
  EXPECT_GT(Number(Do({"PTTL", "u"})), 0);
  // A negative time to live is already over: the command succeeds and no key remains.
  EXPECT_EQ(Do({"RESTORE", "v", "-1", p}), kOK);
  EXPECT_EQ(Do({"EXISTS", "v"}), Int(0));
}

// A hash whose last field expired is gone for every reader at once, before any purge; a
// RESTORE whose every field carries an expiry already past leaves no key either.
TEST_F(RestoreCommandTest, AHashWhoseFieldsAllExpiredIsGone) {
  ASSERT_EQ(Do({"HSET", "h", "f", "v", "g", "w"}), Int(2));
  ASSERT_EQ(Do({"HPEXPIRE", "h", "20", "FIELDS", "2", "f", "g"}), Arr({Int(1), Int(1)}));
  // Waits 60 ms against an expiry of 20 ms, so both fields are past their time when the reads
  // start.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(Do({"EXISTS", "h"}), Int(0));
  EXPECT_EQ(Do({"TYPE", "h"}), "+none\r\n");
  EXPECT_EQ(Do({"DUMP", "h"}), kNull);
  EXPECT_EQ(Do({"DEL", "h"}), Int(0));
  // The new hash must hold only its own field: f and g may not come back with it.
  EXPECT_EQ(Do({"HSET", "h", "n", "1"}), Int(1));
  EXPECT_EQ(Do({"HGETALL", "h"}), Bulks({"n", "1"}));

  // A field-by-field hash (type 24) whose only field expired at Unix 1000 ms.
  const std::string past = bytes({24}) + le64(0) + bytes({1, 0x43, 0xE9}) + plain("f") + plain("v");
  // The bytes 0x43 0xE9 are a 14-bit length of 1001. A stored 0 means no expiry, so real times are
  // shifted by one from the base, here 0: 0 + 1001 - 1 = 1000.
  EXPECT_EQ(Do({"RESTORE", "r", "0", sealed(past)}), kOK);
  EXPECT_EQ(Do({"EXISTS", "r"}), Int(0));
}

// A field's absolute expiry survives DUMP and RESTORE round trips to the millisecond, however
// many times the value goes round.
TEST_F(RestoreCommandTest, HashFieldExpiriesKeepTheirTimeAcrossRoundTrips) {
  const std::string at = "4102444800000";  // 2100-01-01 00:00:00.000 UTC
  ASSERT_EQ(Do({"HSET", "h", "f", "v", "g", "w"}), Int(2));
  ASSERT_EQ(Do({"HPEXPIREAT", "h", at, "FIELDS", "1", "f"}), Arr({Int(1)}));
  // The first ten digits are the same moment in seconds, so both fields must report the same
  // milliseconds although they were set in different units.
  ASSERT_EQ(Do({"HEXPIREAT", "h", at.substr(0, 10), "FIELDS", "1", "g"}), Arr({Int(1)}));
  // Round 0 reads the hash as it was set, rounds 1 and 2 read it after one and two restores, so a
  // drift that adds up would show.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Do({"HPEXPIRETIME", "h", "FIELDS", "2", "f", "g"}),
              Arr({":" + at + "\r\n", ":" + at + "\r\n"}))
        << round;
    ASSERT_EQ(Do({"RESTORE", "h", "0", Payload("h"), "REPLACE"}), kOK);
  }
}

// Random mutations of valid payloads, resealed: a refusal is fine, and whatever is accepted
// must hold together. The NaN score is among the seeds' mutations (the score bytes are there).
TEST_F(RestoreCommandTest, MutatedPayloadsWithValidChecksumsNeverBreakAValue) {
  std::vector<std::string> seeds;
  {
    std::vector<std::string> z{"ZADD", "z"};
    for (int i = 0; i < 12; ++i) {
      // The half keeps these scores from being integers, so the seed carries fractional scores.
      z.push_back(std::to_string(i) + ".5");
      z.push_back("m" + std::to_string(i));
    }
    ASSERT_EQ(Do(z), Int(12));
    seeds.push_back(Payload("z"));
    ASSERT_EQ(Do({"SADD", "s", "a", "b", "c", "dd"}), Int(4));
    seeds.push_back(Payload("s"));
    ASSERT_EQ(Do({"HSET", "h", "f", "v", "g", "w", "h", "x"}), Int(3));
    seeds.push_back(Payload("h"));
    ASSERT_EQ(Do({"RPUSH", "l", "a", "b", "c"}), Int(3));
    seeds.push_back(Payload("l"));
    // The two consumers own different pending ids, which makes this a valid seed; mutations may
    // then turn it into a conflicting one.
    seeds.push_back(sealed(streamBody(
        withGroups({{"g", {2, 0}, 0, {consumer("c", {{1, 0}}), consumer("d", {{2, 0}})}}}))));
    seeds.push_back(
        sealed(bytes({3, 2}) + plain("m0005") + bytes({254}) + plain("n") + plain("1.5")));
    seeds.push_back(sealed(bytes({11}) + plain(intset(2, {-1, 7, 9}))));
    seeds.push_back(sealed(bytes({17}) + plain(listpack({"m", "3", "n", "-1"}))));
  }
  const std::string special =
      bytes({0x00, 0x01, 0x02, 0x3F, 0x40, 0x7F, 0x80, 0x81, 0xC0, 0xF0, 0xF8, 0xFD, 0xFE, 0xFF});
  // The fixed seed gives the same sequence of draws on each run.
  std::mt19937_64 rng(20261217);
  int accepted = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string p = seeds[rng() % seeds.size()];
    // Cuts off the old trailer, since the edited body is sealed again with its own.
    std::string body = p.substr(0, p.size() - rdb::kTrailerLen);
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can shrink the body to its type byte alone. The size test then stops the edits, as
    // the modulo below would divide by zero.
    for (int e = 0; e < edits && body.size() > 1; ++e) {
      // Starts at 1, so the type byte is never edited and each mutant is still read as its seed's
      // type.
      const size_t at = 1 + rng() % (body.size() - 1);
      switch (rng() % 5) {
        case 0:
          body[at] = static_cast<char>(rng());
          break;
        case 1:
          body[at] = special[rng() % special.size()];
          break;
        case 2: {
          // A NaN or an infinity over any eight bytes (a score of type 5).
          static const uint64_t kFloats[] = {0x7ff8000000000000ULL, 0xfff8000000000000ULL,
                                             0x7ff0000000000000ULL, 0x7ff0000000000001ULL};
          const std::string f = le64(kFloats[rng() % 4]);
          // All eight bytes go in even near the end: with three bytes left, three are replaced by
          // eight and the body grows by five.
          body.replace(at, std::min<size_t>(8, body.size() - at), f);
          break;
        }
        case 3:
          body.insert(at, 1, special[rng() % special.size()]);
          break;
        default:
          // Removes one to three bytes, or fewer where the body ends first.
          body.erase(at, 1 + rng() % 3);
          break;
      }
    }
    const std::string reply = Do({"RESTORE", "k", "0", sealed(body), "REPLACE"});
    if (reply != kOK) {
      // Any error reply will do here, unlike the fixed cases above, because a random edit can
      // break the payload in many ways.
      ASSERT_EQ(reply[0], '-') << reply;
      continue;
    }
    ++accepted;
    const std::string type = Do({"TYPE", "k"});
    SCOPED_TRACE(type);
    if (type == "+zset\r\n") {
      const int64_t n = Number(Do({"ZCARD", "k"}));
      EXPECT_EQ(Items(Do({"ZRANGE", "k", "0", "-1"})), n);
      // A NaN score lies in no range, so a member that had one would be in ZCARD but not in this
      // count, nor removed by the range below.
      EXPECT_EQ(Number(Do({"ZCOUNT", "k", "-inf", "+inf"})), n);
      EXPECT_EQ(Number(Do({"ZREMRANGEBYSCORE", "k", "-inf", "+inf"})), n);
    } else if (type == "+set\r\n") {
      const int64_t n = Number(Do({"SCARD", "k"}));
      EXPECT_EQ(Items(Do({"SMEMBERS", "k"})), n);
      // Asks for five more than the set holds. Getting exactly n back shows that the walk and the
      // removals agree with the stored count.
      EXPECT_EQ(Items(Do({"SPOP", "k", std::to_string(n + 5)})), n);
    } else if (type == "+hash\r\n") {
      const int64_t n = Number(Do({"HLEN", "k"}));
      // The reply lists fields and values in turn, so three fields make six items.
      EXPECT_EQ(Items(Do({"HGETALL", "k"})), 2 * n);
    } else if (type == "+list\r\n") {
      const int64_t n = Number(Do({"LLEN", "k"}));
      EXPECT_EQ(Items(Do({"LRANGE", "k", "0", "-1"})), n);
    } else if (type == "+stream\r\n") {
      const int64_t n = Number(Do({"XLEN", "k"}));
      EXPECT_EQ(Items(Do({"XRANGE", "k", "-", "+"})), n);
      EXPECT_GE(Items(Do({"XINFO", "GROUPS", "k"})), 0);
    }
    // The result is ignored, because the sorted set and set branches have emptied the key already.
    // What counts is that no key is left afterwards.
    Do({"DEL", "k"});
    EXPECT_EQ(Do({"EXISTS", "k"}), Int(0));
  }
  // Without one accepted mutant the checks in the loop would never have run, and the test would
  // pass without testing them.
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(Do({"PING"}), "+PONG\r\n");
}

}  // namespace
}  // namespace kv::engine
