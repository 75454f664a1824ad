#include "kv/shared/protocol/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/commands/table.h"

namespace kv::shared::protocol {
namespace {

using Args = std::vector<std::string>;
constexpr int64_t kBig = 512 * 1024 * 1024;

struct Parsed {
  base::Status status;
  Request req;
};

Parsed ReadOne(Reader& r, bool authenticated = true, int64_t max = kBig,
               InternFunc intern = nullptr) {
  Parsed p;
  p.status = ReadRequest(r, max, authenticated, intern, &p.req);
  return p;
}

Parsed ParseOne(const std::string& bytes, bool authenticated = true, int64_t max = kBig,
                InternFunc intern = nullptr, size_t chunk = 0) {
  MemorySource src(bytes, chunk);
  Reader r(&src, 1024);
  return ReadOne(r, authenticated, max, intern);
}

bool IsInvalid(const base::Status& s) { return !s && s.error().Is(ErrInvalidRequest()); }
bool IsTooLarge(const base::Status& s) { return !s && s.error().Is(ErrTooLargeRequest()); }

TEST(ReadRequestTest, InvalidRequests) {
  const std::vector<std::string> cases = {
      "*0\r\n",
      "*-1\r\n",
      "*2147483648\r\n",
      "*1\r\n$-1\r\n",
      "*1\r\n:5\r\n",
      "*1\r\n$3\r\nabcd\r\n",
      "*1\r\n$3x\r\nabc\r\n",
      "*1\n$3\r\nabc\r\n",
      "*\r\n",
      "*12345678901234567890\r\n",  // 20 digits
      "*9223372036854775808\r\n",   // above 2^63 - 1
      "*1\r\n$+3\r\nabc\r\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    Parsed p = ParseOne(c);
    EXPECT_TRUE(IsInvalid(p.status)) << (p.status ? "ok" : p.status.error().ToString());
    EXPECT_TRUE(p.req.args.empty());
    EXPECT_EQ(p.status.error().ToString(), "RESP protocol error: invalid request");
  }
}

TEST(ReadRequestTest, UnauthenticatedLimits) {
  std::string eleven = "*11\r\n";
  for (int i = 0; i < 11; ++i) eleven += "$1\r\na\r\n";
  EXPECT_TRUE(IsInvalid(ParseOne(eleven, false).status));
  EXPECT_TRUE(ParseOne(eleven, true).status.ok());

  auto bulk = [](size_t n) {
    return "*1\r\n$" + std::to_string(n) + "\r\n" + std::string(n, 'x') + "\r\n";
  };
  EXPECT_TRUE(IsInvalid(ParseOne(bulk(16385), false).status));
  Parsed ok = ParseOne(bulk(16384), false);
  ASSERT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.req.args[0].size(), 16384u);
  EXPECT_EQ(ok.req.size, 16384);
  EXPECT_TRUE(ParseOne(bulk(16385), true).status.ok());
}

TEST(ReadRequestTest, UnauthenticatedBudgetIsOneMiB) {
  // Ten bulks of 16 KiB fit; an inline line beyond 1 MiB does not, even with a 2 MiB limit.
  std::string line(1048577, 'a');
  line += "\n";
  EXPECT_TRUE(IsTooLarge(ParseOne(line, false, 2 * 1048576).status));
  EXPECT_TRUE(ParseOne(line, true, 2 * 1048576).status.ok());
}

TEST(ReadRequestTest, TooLargeAfterAuthentication) {
  Parsed p = ParseOne("*1\r\n$2000\r\n" + std::string(2000, 'x') + "\r\n", true, 1000);
  EXPECT_TRUE(IsTooLarge(p.status));
  EXPECT_GE(p.req.size, 2000);
  EXPECT_EQ(p.status.error().ToString(), "too large request");

  p = ParseOne("*1\r\n$9223372036854775807\r\n", true);
  EXPECT_TRUE(IsTooLarge(p.status));
  // Header lines never take more than 64 KiB of budget.
  p = ParseOne("*" + std::string(70000, '1') + "\r\n", true);
  EXPECT_TRUE(IsTooLarge(p.status));
  p = ParseOne("*1\r\n$" + std::string(70000, '1') + "\r\n", true);
  EXPECT_TRUE(IsTooLarge(p.status));
  // A header longer than the buffer but within budget is still refused.
  p = ParseOne("*" + std::string(2000, '1') + "\r\n", true);
  EXPECT_TRUE(IsInvalid(p.status));
}

TEST(ReadRequestTest, HugeDeclaredLengthsAreRefusedWithTheDeclaredSize) {
  // Lengths near 2^63 must neither wrap the bounds checks nor the reported size, whether the
  // frame is parsed from the buffer or read piecewise, with or without a budget.
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    std::string frame;
    int64_t declared;
  };
  const std::vector<Case> cases = {
      {"*2\r\n$3\r\nSET\r\n$9223372036854775807\r\n", kMax},  // 35 bytes
      {"*2\r\n$3\r\nSET\r\n$9223372036854775807\r\nabc\r\n", kMax},
      {"*1\r\n$9223372036854775806\r\n" + std::string(64, 'x'), kMax - 1},
      {"*1\r\n$9223372036854775805\r\nx\r\n", kMax - 2},
      {"*3\r\n$1\r\na\r\n$9223372036854775800\r\n$9223372036854775800\r\n", kMax - 6},
  };
  for (const auto& c : cases) {
    for (int64_t limit : {kBig, Reader::kNoLimit}) {
      for (size_t chunk : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(c.frame + " limit=" + std::to_string(limit) +
                     " chunk=" + std::to_string(chunk));
        Parsed p = ParseOne(c.frame, true, limit, nullptr, chunk);
        EXPECT_TRUE(IsTooLarge(p.status)) << (p.status ? "ok" : p.status.error().ToString());
        EXPECT_TRUE(p.req.args.empty());
        EXPECT_GE(p.req.size, c.declared);
        EXPECT_GT(p.req.size, 0);
      }
    }
    // Before authentication any bulk above 16 KiB is simply invalid.
    EXPECT_TRUE(IsInvalid(ParseOne(c.frame, false).status));
  }
}

TEST(ReadRequestTest, NothingAfterARefusedRequestIsRead) {
  // The body of the refused bulk holds a valid command; it must never run.
  const std::string hidden = "*1\r\n$8\r\nFLUSHALL\r\n";
  const std::string bytes = "*1\r\n$2000\r\n" + hidden + std::string(2000 - hidden.size(), 'x') +
                            "\r\n*1\r\n$4\r\nPING\r\n";
  MemorySource src(bytes);
  Reader r(&src, 1024);
  EXPECT_TRUE(IsTooLarge(ReadOne(r, true, 1000).status));
  for (int i = 0; i < 3; ++i) {
    Parsed next = ReadOne(r, true, 1000);
    EXPECT_TRUE(IsTooLarge(next.status));
    EXPECT_TRUE(next.req.args.empty());
  }
  r.Reset(&src);  // a new binding starts afresh
  EXPECT_FALSE(IsTooLarge(ReadOne(r).status));
}

TEST(ReadRequestTest, Inline) {
  Parsed p = ParseOne("\r\n\r\nPING\r\n");
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args, Args{"PING"});
  EXPECT_EQ(p.req.size, 10);
  p = ParseOne("get  k\tv\n");
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args, (Args{"get", "k", "v"}));
  p = ParseOne(
      "set a\xC2\xA0"
      "b\v\f c\r\n");  // no-break space separates words too
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args, (Args{"set", "a", "b", "c"}));
  // Eleven inline words are fine before authentication.
  p = ParseOne("a b c d e f g h i j k\r\n", false);
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args.size(), 11u);
  // Empty lines end nothing: an array may follow them (redis-cli --pipe's closing ECHO).
  for (size_t chunk : {size_t{0}, size_t{1}}) {
    p = ParseOne("\r\n\n*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\n", true, kBig, nullptr, chunk);
    ASSERT_TRUE(p.status.ok()) << chunk;
    EXPECT_EQ(p.req.args, (Args{"ECHO", "hi"}));
  }
  p = ParseOne("PING");  // no line end: end of data
  EXPECT_FALSE(p.status.ok());
  EXPECT_TRUE(p.status.error().Is(ErrEOF()));
}

// Blank lines left in the buffer after a request are not a request's bytes: a connection answers
// what it served once the buffer holds no more, and a blank line there, whose read waits for
// more input, held the replies back.
TEST(ReadRequestTest, BlankLinesAloneAreNoRequestsBytes) {
  for (const std::string first : {"PING\r\n", "*1\r\n$4\r\nPING\r\n"}) {
    SCOPED_TRACE(first);
    MemorySource src(first + "\r\n  \t\r\n\n" + "ECHO x\r\n\r\n", 0);
    Reader r(&src, 1024);
    Parsed p = ReadOne(r);
    ASSERT_TRUE(p.status.ok());
    EXPECT_EQ(p.req.args, Args{"PING"});
    EXPECT_TRUE(r.HoldsRequestBytes());
    p = ReadOne(r);
    ASSERT_TRUE(p.status.ok());
    EXPECT_EQ(p.req.args, (Args{"ECHO", "x"}));
    EXPECT_NE(r.Buffered(), 0u);
    EXPECT_FALSE(r.HoldsRequestBytes());
  }
  // A line that is not blank is a request's.
  MemorySource src("PING\r\n  x\r\n", 0);
  Reader r(&src, 1024);
  ASSERT_TRUE(ReadOne(r).status.ok());
  EXPECT_TRUE(r.HoldsRequestBytes());
  Parsed p = ReadOne(r);
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args, Args{"x"});
}

TEST(ReadRequestTest, PipelinedMixAcrossSmallReads) {
  const std::string bytes =
      "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$5\r\nhello\r\n"
      "PING\r\n"
      "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"
      "*1\r\n$3\r\nfoo\r\n"
      "*2\r\n$4\r\nECHO\r\n$0\r\n\r\n";
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(chunk);
    MemorySource src(bytes, chunk);
    Reader r(&src, 1024);
    std::vector<Args> got;
    while (true) {
      Parsed p = ReadOne(r, true, kBig, &commands::Canonical);
      if (!p.status) {
        EXPECT_TRUE(p.status.error().Is(ErrEOF()));
        break;
      }
      got.push_back(p.req.args);
    }
    // Names come normalised, an unknown one upper-cased too.
    EXPECT_EQ(got, (std::vector<Args>{
                       {"SET", "k", "hello"}, {"PING"}, {"GET", "k"}, {"FOO"}, {"ECHO", ""}}));
  }
}

TEST(ReadRequestTest, BulkLargerThanTheBuffer) {
  const std::string big(5000, 'z');
  Parsed p = ParseOne("*2\r\n$3\r\nSET\r\n$5000\r\n" + big + "\r\n", true, kBig, nullptr, 700);
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args[1], big);
  EXPECT_EQ(p.req.size, 5003);
}

// One request object read again and again, as a connection does: every request's arguments are
// its own whatever the one before held, and an argument dropped by a shorter request lends its
// storage to the next longer one.
TEST(ReadRequestTest, ReusedRequestAcrossArgumentCounts) {
  const std::string v1(40, 'a'), v2(30, 'b'), v3(50, 'c');
  const std::string stream = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$40\r\n" + v1 +
                             "\r\n*1\r\n$4\r\nPING\r\n"
                             "*3\r\n$3\r\nSET\r\n$2\r\nk2\r\n$30\r\n" +
                             v2 +
                             "\r\nGET k\r\n"
                             "*4\r\n$4\r\nMSET\r\n$1\r\nx\r\n$50\r\n" +
                             v3 + "\r\n$0\r\n\r\n*2\r\n$3\r\nGET\r\n$1\r\nx\r\n";
  const std::vector<Args> want = {{"SET", "k", v1},      {"PING"},
                                  {"SET", "k2", v2},     {"GET", "k"},
                                  {"MSET", "x", v3, ""}, {"GET", "x"}};
  // Whole in the buffer, and arriving a few bytes at a time (the general path).
  for (size_t chunk : {size_t{0}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    MemorySource src(stream, chunk);
    Reader r(&src, 1024);
    Request req;
    const char* first_value = nullptr;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(ReadRequest(r, kBig, true, &commands::Canonical, &req).ok()) << i;
      EXPECT_EQ(req.args, want[i]) << i;
      if (i == 0) first_value = req.args[2].data();
      if (i == 2) {
        EXPECT_EQ(req.args[2].data(), first_value);
      }
    }
    EXPECT_TRUE(ReadRequest(r, kBig, true, nullptr, &req).error().Is(ErrEOF()));
    EXPECT_TRUE(req.args.empty());
  }
  // What is kept stays small: a few strings, none large.
  std::string many = "*40\r\n";
  for (int i = 0; i < 39; ++i) many += "$20\r\n" + std::string(20, 'm') + "\r\n";
  many += "$2000\r\n" + std::string(2000, 'L') + "\r\n*1\r\n$4\r\nPING\r\n";
  MemorySource src(many);
  Reader r(&src, 4096);
  Request req;
  ASSERT_TRUE(ReadRequest(r, kBig, true, nullptr, &req).ok());
  ASSERT_TRUE(ReadRequest(r, kBig, true, nullptr, &req).ok());
  EXPECT_EQ(req.args, Args{"PING"});
  EXPECT_LE(req.spare.size(), kMaxSpareArgs);
  for (const auto& kept : req.spare) EXPECT_LE(kept.capacity(), kMaxSpareArgBytes);
}

TEST(ReaderTest, BudgetedOperations) {
  MemorySource src("abcdef\nxyz");
  Reader r(&src, 16);
  EXPECT_EQ(r.Remaining(), Reader::kDefaultLimit);
  r.ResetLimit(3);
  std::string out;
  EXPECT_TRUE(IsTooLarge(r.ReadBytes('\n', &out)));
  EXPECT_EQ(r.Remaining(), 3 - 7);
  r.ResetLimit(Reader::kNoLimit);
  EXPECT_EQ(r.Remaining(), Reader::kNoLimit);
  auto b = r.ReadByte();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 'x');
  EXPECT_TRUE(r.UnreadByte().ok());
  EXPECT_FALSE(r.UnreadByte().ok());
  r.ResetLimit(2);
  auto drained = r.Drain();
  EXPECT_FALSE(drained.ok());
  EXPECT_EQ(drained.error().ToString(),
            "failed to drain all data in buffer, expected: 3, drained: 2, remaining: 1");
  EXPECT_EQ(r.Remaining(), 0);
  auto rb = r.ReadByte();
  ASSERT_FALSE(rb.ok());
  EXPECT_TRUE(rb.error().Is(ErrTooLargeRequest()));
}

TEST(ReaderTest, InternedNameIsTheTablesString) {
  Parsed p = ParseOne("*1\r\n$4\r\nping\r\n", true, kBig, &commands::Canonical);
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args, Args{"PING"});
  // An unknown name is upper-cased, so that nothing after the reader normalises it again.
  p = ParseOne("*1\r\n$3\r\nfoo\r\n", true, kBig, &commands::Canonical);
  ASSERT_TRUE(p.status.ok());
  EXPECT_EQ(p.req.args, Args{"FOO"});
  // Only the first element is the name: in the buffer, read piecewise, or inline.
  for (size_t chunk : {size_t{0}, size_t{1}}) {
    p = ParseOne("*2\r\n$4\r\necho\r\n$3\r\nget\r\n", true, kBig, &commands::Canonical, chunk);
    EXPECT_EQ(p.req.args, (Args{"ECHO", "get"}));
  }
  p = ParseOne("eCho get\r\n", true, kBig, &commands::Canonical);
  EXPECT_EQ(p.req.args, (Args{"ECHO", "get"}));
  p = ParseOne("*1\r\n$2000\r\n" + std::string(2000, 'x') + "\r\n", true, kBig,
               &commands::Canonical);
  EXPECT_EQ(p.req.args, Args{std::string(2000, 'X')});
}

TEST(ParseVersionTest, Versions) {
  EXPECT_EQ(ParseVersion(" 3 ").value(), 3);
  EXPECT_EQ(ParseVersion("2").value(), 2);
  EXPECT_EQ(ParseVersion("+3").value(), 3);
  EXPECT_EQ(ParseVersion("4").error().ToString(), "NOPROTO unsupported protocol version");
  EXPECT_EQ(ParseVersion("-2").error().ToString(), "NOPROTO unsupported protocol version");
  for (const char* bad : {"x", "", "3.0", "99999999999999999999"}) {
    EXPECT_EQ(ParseVersion(bad).error().ToString(), "ERR value is not an integer or out of range")
        << bad;
  }
}

}  // namespace
}  // namespace kv::shared::protocol
