#include "service/util/keyhash/key_hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "service/proto/cluster.pb.h"

namespace zolvex::util {
namespace {

TEST(KeyHashTest, FnvVectors) {
  EXPECT_EQ(KeyHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(KeyHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(KeyHash("foobar"), 0x85944171f73967e8ULL);
  // Multi-byte characters hash byte by byte: "é" is C3 A9.
  EXPECT_EQ(KeyHash("\xc3\xa9"), KeyHash(std::string("\xc3") + "\xa9"));
  EXPECT_NE(KeyHash("\xc3\xa9"), KeyHash("e"));
  static_assert(KeyHash("") == kFnvOffsetBasis);
}

TEST(KeyHashTest, ReductionIsUnsigned) {
  // The hash of "a" has its top bit set; a signed remainder would be negative.
  uint64_t h = KeyHash("a");
  ASSERT_GE(h, 1ULL << 63);
  EXPECT_EQ(h % 7, 0xaf63dc4c8601ec8cULL % 7);
  EXPECT_LT(h % 7, 7u);
}

TEST(KeyHashTest, AssignedNodeId) {
  std::vector<proto::Node> nodes(3);
  nodes[0].set_id("n0");
  nodes[1].set_id("n1");
  nodes[2].set_id("n2");
  uint64_t index = KeyHash("user:queue") % 3;
  EXPECT_EQ(AssignedNodeId("user", "queue", nodes), nodes[index].id());
  google::protobuf::RepeatedPtrField<proto::Node> repeated(nodes.begin(), nodes.end());
  EXPECT_EQ(AssignedNodeId("user", "queue", repeated), nodes[index].id());
  EXPECT_EQ(AssignedNodeId("user", "queue", std::vector<proto::Node>()), "");
}

}  // namespace
}  // namespace zolvex::util
