/*
 * Pins HashValue to fixed digests, then builds the expected bodies and headers with HashValue
 * itself, so only the first test ties the marker to a particular hash.
 */
#include "service/redact/redact.h"

#include <gtest/gtest.h>

#include "service/proto/message.pb.h"

namespace zolvex::redact {
namespace {

const char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(RedactTest, HashValue) {
  EXPECT_EQ(HashValue(""), std::string("REDACTED:") + kEmptySha);
  EXPECT_EQ(HashValue("abc"), std::string("REDACTED:") + kAbcSha);
}

TEST(RedactTest, Body) {
  std::string empty;
  RedactBody(&empty, {"body"});
  EXPECT_EQ(empty, "");
  std::string body = "abc";
  RedactBody(&body, {"header"});
  EXPECT_EQ(body, "abc");
  // "body" counts at any position in the list.
  RedactBody(&body, {"header", "body"});
  EXPECT_EQ(body, HashValue("abc"));
  RedactBody(nullptr, {"body"});
  // A lone 0xff is not valid UTF-8; the body is hashed as raw bytes.
  std::string bytes = "\xff";
  RedactResponseBody(&bytes, {"body"});
  EXPECT_EQ(bytes, HashValue("\xff"));
}

TEST(RedactTest, Headers) {
  using util::httpconv::Header;
  // X-A holds two values to show that each gets its own hash.
  const Header base{{"Authorization", {"Bearer x"}}, {"X-A", {"1", "2"}}, {"X-B", {"b"}}};
  // Field order matters: "header" first ends the walk, so "1" is hashed once, while "header[X-A]"
  // first leaves "1" hashed twice. In the last case the empty name matches no header and
  // "header[X-B" lacks its bracket, so nothing changes.
  struct Case {
    Fields fields;
    Header want;
  } cases[] = {
      {{"header[authorization]"},
       {{"Authorization", {HashValue("Bearer x")}}, {"X-A", {"1", "2"}}, {"X-B", {"b"}}}},
      {{"header", "header[X-A]"},
       {{"Authorization", {HashValue("Bearer x")}},
        {"X-A", {HashValue("1"), HashValue("2")}},
        {"X-B", {HashValue("b")}}}},
      {{"header[X-A]", "header"},
       {{"Authorization", {HashValue("Bearer x")}},
        {"X-A", {HashValue(HashValue("1")), HashValue(HashValue("2"))}},
        {"X-B", {HashValue("b")}}}},
      {{"body", "header[]", "other", "header[X-B"}, base},
  };
  for (const auto& c : cases) {
    // Redaction works in place, so each case starts from a fresh copy.
    Header h = base;
    RedactHeaders(&h, c.fields);
    EXPECT_EQ(h, c.want);
  }
  // The cast picks an overload; a bare nullptr would fit both pointer types.
  RedactHeaders(static_cast<Header*>(nullptr), {"header"});

  google::protobuf::Map<std::string, proto::HeaderValues> stored;
  stored["Authorization"].add_values("Bearer x");
  stored["X-A"].add_values("1");
  RedactHeaders(&stored, {"header[AUTHORIZATION]"});
  EXPECT_EQ(stored["Authorization"].values(0), HashValue("Bearer x"));
  EXPECT_EQ(stored["X-A"].values(0), "1");
}

}  // namespace
}  // namespace zolvex::redact
