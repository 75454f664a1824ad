/*
 * Checks the URL rules with their exact messages, the two per-thread records, and the resource
 * name rule. Most URL tests use a resolver of their own, a fixed table or one whose answers change
 * and whose lookups are counted, so they need no network. The records belong to the thread and
 * outlive a single call, so the order of the calls within a test is part of what it checks.
 */
#include "service/validation/url_validator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

namespace zolvex::validation {
namespace {

// Resolves names from a fixed table; literals resolve to themselves.
base::Result<std::vector<IpAddress>> FakeResolve(const std::string& host) {
  // The lookup compares exact text, case included. A host without addresses is a successful answer
  // with an empty list, unlike a host missing from the table, which is an error.
  static const std::map<std::string, std::vector<std::string>> kTable = {
      {"public.example", {"93.184.216.34"}},
      {"mixed.example", {"93.184.216.34", "127.0.0.1"}},
      {"EXAMPLE.com", {"93.184.216.34"}},
      {"empty.example", {}},
  };
  // Validate parses literals itself only with the system resolver, so here they arrive as hosts
  // and must be answered.
  if (auto ip = IpAddress::Parse(host)) return std::vector<IpAddress>{*ip};
  auto it = kTable.find(host);
  if (it == kTable.end()) return base::Error("lookup " + host + ": no such host");
  std::vector<IpAddress> out;
  for (const auto& s : it->second) out.push_back(*IpAddress::Parse(s));
  return out;
}

// Turns a result into text to compare: empty for an accepted URL, else the full message.
std::string Check(const URLValidator& v, const std::string& url) {
  auto st = v.Validate(url);
  return st.ok() ? "" : st.error().ToString();
}

TEST(URLValidatorTest, RulesAndMessages) {
  auto v = URLValidator::New(false, {"Example.COM.", "blocked.example"},
                             {"93.184.216.0/24", "2001:db8::/32"}, FakeResolve);
  ASSERT_TRUE(v.ok());
  struct Case {
    std::string url;
    // Empty when the URL must be accepted.
    std::string want;
  } cases[] = {
      {"HTTP://public.example", kErrInvalidScheme},
      {"ftp://public.example", kErrInvalidScheme},
      {"public.example/x", kErrInvalidScheme},
      // A URL is stored as text: a byte that is not UTF-8 is refused, encoded it is fine.
      {"http://100.64.0.1/a\xff", kErrUrlNotUtf8},
      {"http://100.64.0.1/\xc3", kErrUrlNotUtf8},
      {"http://100.64.0.1/a%ff\xc3\xa9", ""},
      {"http://a b/",
       "unable to parse url: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[::1", "unable to parse url: parse \"http://[::1\": missing ']' in host"},
      {"http://host:8x/",
       "unable to parse url: parse \"http://host:8x/\": invalid port \":8x\" after host"},
      {"https://blocked.example/path", kErrHostBlacklisted},
      // Blacklisted names are compared without case and trailing dot.
      {"https://EXAMPLE.com/", kErrHostBlacklisted},
      {"https://example.com./", kErrHostBlacklisted},
      {"http://nowhere.example", "unable to resolve host: lookup nowhere.example: no such host"},
      {"http://empty.example", "unable to resolve host to ip: empty.example"},
      {"http://10.1.2.3/", "endpoint resolves to a private address: 10.1.2.3"},
      {"http://172.31.0.1/", "endpoint resolves to a private address: 172.31.0.1"},
      {"http://192.168.1.1/", "endpoint resolves to a private address: 192.168.1.1"},
      {"http://[fd00::1]/", "endpoint resolves to a private address: fd00::1"},
      {"http://169.254.169.254/",
       "endpoint resolves to a link-local unicast address: 169.254.169.254"},
      {"http://[fe80::1]/", "endpoint resolves to a link-local unicast address: fe80::1"},
      {"http://224.0.0.5/", "endpoint resolves to a link-local multicast address: 224.0.0.5"},
      {"http://[ff02::1]/", "endpoint resolves to a link-local multicast address: ff02::1"},
      {"http://[ff01::1]/", "endpoint resolves to a link-local multicast address: ff01::1"},
      {"http://127.0.0.1:8080/", "endpoint resolves to a loopback address: 127.0.0.1"},
      {"http://[::1]:80/", "endpoint resolves to a loopback address: ::1"},
      {"http://[::ffff:127.0.0.1]/", "endpoint resolves to a loopback address: 127.0.0.1"},
      {"http://0.0.0.0/", "endpoint resolves to unspecified address: 0.0.0.0"},
      {"http://[::]/", "endpoint resolves to unspecified address: ::"},
      {"http://public.example/", "endpoint resolves to a blocked cidr address: 93.184.216.34"},
      {"http://[2001:db8::5]/", "endpoint resolves to a blocked cidr address: 2001:db8::5"},
      {"http://mixed.example/", "endpoint resolves to a blocked cidr address: 93.184.216.34"},
      {"http://100.64.0.1/", ""},
      {"http://172.32.0.1/", ""},
      {"https://8.8.8.8:443/a?b=c#d", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(*v, c.url), c.want) << c.url;
}

// Without a CIDR list the first address of mixed.example passes, so the refusal can only come from
// the second, 127.0.0.1. A check that stopped at the first address would accept the host.
TEST(URLValidatorTest, EveryAddressMustPass) {
  auto v = URLValidator::New(false, {}, {}, FakeResolve);
  EXPECT_EQ(Check(*v, "http://mixed.example/"),
            "endpoint resolves to a loopback address: 127.0.0.1");
  EXPECT_EQ(Check(*v, "http://public.example/"), "");
}

TEST(URLValidatorTest, LocalEndpointsAllowed) {
  // Allowing local endpoints also turns off the CIDR list, so public.example passes although its
  // address lies in the /24. The host blacklist and the scheme rule stay in force.
  auto v = URLValidator::New(true, {"blocked.example"}, {"93.184.216.0/24"}, FakeResolve);
  EXPECT_EQ(Check(*v, "http://127.0.0.1:3000/hook"), "");
  EXPECT_EQ(Check(*v, "http://public.example/"), "");
  EXPECT_EQ(Check(*v, "http://blocked.example/"), kErrHostBlacklisted);
  EXPECT_EQ(Check(*v, "ftp://127.0.0.1"), kErrInvalidScheme);
}

TEST(URLValidatorTest, BadCidrStopsConstruction) {
  // The first text is valid and the second has a prefix longer than 32 bits; the error names the
  // second, as "junk" is not reached.
  auto v = URLValidator::New(false, {}, {"10.0.0.0/8", "10.0.0.0/33", "junk"});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().ToString(), "invalid CIDR address: 10.0.0.0/33");
}

// Uses the real resolver, so "localhost" must resolve on the machine that runs the test.
TEST(URLValidatorTest, SystemResolverLiterals) {
  auto ips = SystemResolve("127.0.0.1");
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ((*ips)[0].ToString(), "127.0.0.1");
  auto v = URLValidator::New(false, {}, {});
  EXPECT_EQ(Check(*v, "http://localhost:1/").rfind("endpoint resolves to a loopback address: ", 0),
            0u);
}

// All validators here use the default resolver, because only then is a URL with a literal address
// kept without a deadline.
TEST(URLValidatorTest, AnAcceptedAddressUrlHoldsOnlyForItsOwnValidatorsRules) {
  auto local = URLValidator::New(true, {}, {});
  auto strict = URLValidator::New(false, {}, {});
  auto blocking = URLValidator::New(false, {}, {"93.184.216.0/24"});
  ASSERT_TRUE(local.ok() && strict.ok() && blocking.ok());
  // A copy has the same id as its source, so it may use what the source left in the record.
  const URLValidator copy = *strict;
  // The second round starts with the records of the first, so a stale one would show.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each is asked right after another validator accepted the same text on this thread.
    EXPECT_EQ(Check(*local, "http://127.0.0.1:3000/hook"), "");
    // Asked again with nothing in between, so this one is answered from the record.
    EXPECT_EQ(Check(*local, "http://127.0.0.1:3000/hook"), "");
    EXPECT_EQ(Check(*strict, "http://127.0.0.1:3000/hook"),
              "endpoint resolves to a loopback address: 127.0.0.1");
    EXPECT_EQ(Check(*strict, "http://93.184.216.34/"), "");
    EXPECT_EQ(Check(copy, "http://93.184.216.34/"), "");
    EXPECT_EQ(Check(*blocking, "http://93.184.216.34/"),
              "endpoint resolves to a blocked cidr address: 93.184.216.34");
    // Without the slash the text differs from the kept one and goes through the checks again.
    EXPECT_EQ(Check(*strict, "http://93.184.216.34"), "");
    EXPECT_EQ(Check(*strict, "http://[::1]:8080/"), "endpoint resolves to a loopback address: ::1");
  }
}

// A resolver whose answers the test changes, counting its lookups.
struct ChangingDns {
  std::map<std::string, std::string> table;
  int lookups = 0;
  // The function holds a pointer to this object, which must stay in place and outlive the
  // validators built with it.
  Resolver Resolve() {
    return [this](const std::string& host) -> base::Result<std::vector<IpAddress>> {
      // Counted before the search, so failed lookups count too.
      ++lookups;
      auto it = table.find(host);
      if (it == table.end()) return base::Error("lookup " + host + ": no such host");
      return std::vector<IpAddress>{*IpAddress::Parse(it->second)};
    };
  }
};

TEST(URLValidatorTest, AnAcceptedNameHoldsForItsBoundThenIsResolvedAgain) {
  ChangingDns dns;
  dns.table["svc.example"] = "93.184.216.34";
  // Long enough for the calls before the sleep, short enough to wait for.
  constexpr auto kHolds = std::chrono::milliseconds(300);
  auto v = URLValidator::New(false, {}, {}, dns.Resolve(), kHolds);
  auto other = URLValidator::New(false, {}, {}, dns.Resolve(), kHolds);
  ASSERT_TRUE(v.ok() && other.ok());
  // Taken before the first lookup, while the bound counts from its answer; the extra 50 ms below
  // covers that gap.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Check(*v, "http://svc.example/a"), "");
  EXPECT_EQ(Check(*v, "http://svc.example/a"), "");
  EXPECT_EQ(Check(*v, "http://svc.example:8080/b?c=d"), "");
  // One lookup for three calls: the first resolves, the second repeats its text, the third has
  // another port and path but the same host.
  EXPECT_EQ(dns.lookups, 1);
  // Another validator's rules are its own: it resolves for itself.
  EXPECT_EQ(Check(*other, "http://svc.example/a"), "");
  EXPECT_EQ(dns.lookups, 2);
  // The name moves to a private address: seen once the bound has passed, and not before.
  dns.table["svc.example"] = "10.1.2.3";
  std::this_thread::sleep_until(start + kHolds + std::chrono::milliseconds(50));
  EXPECT_EQ(Check(*v, "http://svc.example/a"), "endpoint resolves to a private address: 10.1.2.3");
  EXPECT_EQ(Check(*v, "http://svc.example/b"), "endpoint resolves to a private address: 10.1.2.3");
  // Two more than before: a refused name leaves no record, so both calls resolve.
  EXPECT_EQ(dns.lookups, 4);
  // A lookup that fails is not kept either.
  EXPECT_NE(Check(*v, "http://gone.example/"), "");
  EXPECT_NE(Check(*v, "http://gone.example/"), "");
  // Again two more, one for each failed lookup.
  EXPECT_EQ(dns.lookups, 6);
}

TEST(URLValidatorTest, AnotherResolverIsAskedEveryTimeUnlessABoundIsGiven) {
  ChangingDns dns;
  dns.table["svc.example"] = "93.184.216.34";
  // No bound is given and the resolver is not the system one, so the bound is zero and Validate
  // writes neither record.
  auto v = URLValidator::New(false, {}, {}, dns.Resolve());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Check(*v, "http://svc.example/a"), "");
  dns.table["svc.example"] = "127.0.0.1";
  EXPECT_EQ(Check(*v, "http://svc.example/a"),
            "endpoint resolves to a loopback address: 127.0.0.1");
  // The same text was asked twice and looked up twice, so the change showed at once.
  EXPECT_EQ(dns.lookups, 2);
}

TEST(ResourceNameTest, Pattern) {
  EXPECT_TRUE(ValidateResourceName("queueName", "Abc-09_x.y").ok());
  EXPECT_TRUE(IsResourceName("Abc-09_x.y"));
  // The NUL case gives its length, or the view would end at "a" and pass. The newline case makes
  // sure that the whole name is tested up to its last character.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a b"), std::string_view("a/b"),
        std::string_view("é"), std::string_view("a\n"), std::string_view("a\0b", 3),
        std::string_view("a:b"), std::string_view("a~")}) {
    auto st = ValidateResourceName("queueName", bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_FALSE(IsResourceName(bad)) << bad;
    EXPECT_EQ(st.error().ToString(),
              "queueName must be alphanumeric, hyphen, underscore, or period");
  }
  auto e = CheckResourceName("label", "x y");
  ASSERT_TRUE(e.has_value());
  // The field is kept apart from the reason, for callers that need it alone.
  EXPECT_EQ(e->Field, "label");
}

}  // namespace
}  // namespace zolvex::validation
