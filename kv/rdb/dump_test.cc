/*
 * Dumps string and list entries, reads them back through a collecting handler, and checks the
 * exact string layout and the size limit.
 */
#include "kv/rdb/dump.h"

#include <gtest/gtest.h>

#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"
#include "kv/store/list_entry.h"
#include "kv/store/string_entry.h"

namespace kv::rdb {
namespace {

class Collect final : public ValueHandler {
 public:
  std::vector<std::string> got;
  base::Status HandleString(std::string_view, std::string_view v) override {
    // Copied, because the view may not outlive the callback.
    got.emplace_back(v);
    return base::Ok();
  }
  ElementFn ListEntryHandler(std::string_view) override {
    return [this](std::string_view v) {
      got.emplace_back(v);
      return base::Ok();
    };
  }
};

TEST(DumpEntry, StringBytesAndRoundTrip) {
  store::StringEntry s;
  s.SetValue("hello");
  auto p = DumpEntry(s);
  ASSERT_TRUE(p.ok());
  // Type 0, length 5, the text, then version 14 as two little-endian bytes. The explicit 9 keeps
  // the zero bytes, at which a plain literal would be cut off. The 8 added below is the CRC.
  std::string want("\x00\x05hello\x0E\x00", 9);
  ASSERT_EQ(p->size(), want.size() + 8);
  EXPECT_EQ(p->substr(0, want.size()), want);
  EXPECT_TRUE(VerifyValueChecksum(*p).ok());
  Collect c;
  // ReadValue gets only the type and body, so the version and checksum are cut off first.
  ASSERT_TRUE(ReadValue("k", std::string_view(*p).substr(0, p->size() - kTrailerLen), c, 0).ok());
  EXPECT_EQ(c.got, std::vector<std::string>{"hello"});
}

TEST(DumpEntry, ListRoundTripAndLimit) {
  store::ListEntry l;
  std::vector<store::ListItem> items;
  for (int i = 0; i < 100; ++i) items.push_back({"item" + std::to_string(i), i});
  l.setItems(items);
  auto p = DumpEntry(l);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0], 1);
  Collect c;
  ASSERT_TRUE(ReadValue("k", std::string_view(*p).substr(0, p->size() - kTrailerLen), c, 0).ok());
  ASSERT_EQ(c.got.size(), 100u);
  EXPECT_EQ(c.got[99], "item99");

  store::StringEntry big;
  // The text alone is 1048576 bytes; with type and length added, the payload must be refused.
  big.SetValue(std::string(1048576, 'x'));
  EXPECT_EQ(DumpEntry(big).error().ToString(), "exceeded write buffer limit");
}

}  // namespace
}  // namespace kv::rdb
