/*
 * Checks the finished table against expected rows and against words written out in full. The table
 * is the process-wide one, built by whichever call comes first; the tests share it but only read
 * it, so they can run in any order. The numbers 293 and 294 are tied to the registered set: adding
 * or removing a command shifts them.
 */
#include "kv/commands/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/commands/table_testdata.h"

namespace kv::commands {
namespace {

TEST(CommandTableTest, EveryCommandMatchesTheTable) {
  // Asserts rather than expects, since with a wrong count the IDs below could index past Names().
  ASSERT_EQ(NumCommands(), std::size(testdata::kRows));
  for (const auto& row : testdata::kRows) {
    SCOPED_TRACE(row.name);
    const Command c = Lookup(row.name);
    EXPECT_EQ(c.ID(), row.id);
    EXPECT_EQ(static_cast<int>(c.Type()), row.type);
    EXPECT_EQ(c.Weight(), row.weight);
    uint32_t flags = 0;
    for (int f : row.flags) flags |= 1u << f;
    // The cast keeps the low 32 bits, where the flags are.
    EXPECT_EQ(static_cast<uint32_t>(c.Word()), flags);
    EXPECT_EQ(Name(static_cast<uint16_t>(row.id)), row.name);
    auto canonical = Canonical(row.name);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(*canonical, row.name);
    // The table's own string, not a copy.
    EXPECT_EQ(canonical->data(), Names()[row.id].data());
    std::string lower = row.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Canonical(lower).value_or(""), row.name);
  }
}

TEST(CommandTableTest, WholeWords) {
  // 0x0103 is ID 259, followed by type 2, weight 1 and the single flag bit 5.
  EXPECT_EQ(Lookup("GET").Word(), 0x0103020100000020ULL);
  EXPECT_EQ(Lookup("AUTH").Word(), 0x00120301A0100801ULL);
  // 0x0126 is 294, the command count; 0x80000004 is flag bits 31 and 2.
  EXPECT_EQ(Invalid().Word(), 0x0126000180000004ULL);
  EXPECT_EQ(Invalid().ID(), 294);
  EXPECT_EQ(Invalid().Weight(), 1);
  EXPECT_TRUE(Invalid().FlagSet(FlagRead));
  EXPECT_TRUE(Invalid().FlagSet(FlagNoRest));
  const Command zero;
  // The zero word shares its ID with Invalid() but has weight 0, so the two remain distinct words.
  EXPECT_EQ(zero.ID(), 294);
  EXPECT_EQ(zero.Weight(), 0);
  EXPECT_EQ(zero.Type(), CommandType::kNone);
  EXPECT_EQ(Lookup("NOSUCH"), zero);
  // The lookup is exact: other letter cases, prefixes, extensions and the empty name miss.
  for (const char* miss : {"get", "Get", "GE", "GETX", "", "PSUBSCRIBE2", "psubscribe"}) {
    EXPECT_EQ(Lookup(miss), zero) << miss;
  }
  EXPECT_EQ(Name(0), "ARCOUNT");
  EXPECT_EQ(Name(293), "VECTOR.DROP");
  EXPECT_EQ(Name(294), "");
}

// Every byte of a name counts, whatever its length: a name with any one byte changed is not
// that command (it may be another one, or none).
TEST(CommandTableTest, EveryByteOfANameCounts) {
  for (const std::string& name : Names()) {
    for (size_t i = 0; i < name.size(); ++i) {
      // A '\0' in the last place gives a short name the same padded key as the name cut by one
      // byte, so the stored width has to separate them.
      for (char other : {'#', '\0'}) {
        std::string changed = name;
        changed[i] = other;
        EXPECT_NE(Lookup(changed).ID(), Lookup(name).ID()) << name << " at " << i;
        EXPECT_NE(Canonical(changed).value_or(""), name) << name << " at " << i;
      }
    }
  }
}

TEST(CommandTableTest, Canonical) {
  for (const char* name : {"get", "GeT", "GET"}) EXPECT_EQ(Canonical(name).value_or(""), "GET");
  EXPECT_EQ(Canonical("georadiusbymember_ro").value_or(""), "GEORADIUSBYMEMBER_RO");
  EXPECT_EQ(Canonical("json.mset").value_or(""), "JSON.MSET");
  EXPECT_EQ(Canonical("__pragma__").value_or(""), "__PRAGMA__");
  EXPECT_FALSE(Canonical(""));
  // One byte over the limit of 32.
  EXPECT_FALSE(Canonical(std::string(33, 'a')));
  EXPECT_FALSE(Canonical("GETX"));
  EXPECT_FALSE(Canonical("GE"));
  // The same key as "GET", but width 4 against 3.
  EXPECT_FALSE(Canonical(std::string("GET\0", 4)));
  // 0xC5 is 'E' (0x45) with the top bit set; 0xCF below is 'O' likewise.
  EXPECT_FALSE(Canonical("G\xC5T"));                   // high bytes never match
  EXPECT_FALSE(Canonical("georadiusbymember_r\xCF"));  // long names too
  // Only ASCII letters fold: "[" is not "{" and "@" is not "`".
  EXPECT_FALSE(Canonical("g`t"));
}

TEST(CommandTableTest, Weights) {
  // The cases reach each tier of getWeight(): 1, 3, 5, 7 and 10.
  const std::vector<std::pair<const char*, int>> cases = {
      {"GET", 1},   {"MGET", 3},   {"HGET", 5},          {"JSON.MSET", 5},
      {"EVAL", 7},  {"HSCAN", 10}, {"SEARCH.QUERY", 10}, {"VECTOR.ADD", 10},
      {"ARGET", 5}, {"KEYS", 10},  {"FCALL", 7},         {"DEL", 3}};
  for (auto [name, w] : cases) EXPECT_EQ(Lookup(name).Weight(), w) << name;
}

TEST(CommandTableTest, ReadonlySimpleAndFlags) {
  EXPECT_TRUE(Lookup("GET").Readonly());
  EXPECT_TRUE(Lookup("SCAN").Readonly());
  EXPECT_TRUE(Lookup("PING").Readonly());
  EXPECT_FALSE(Lookup("SET").Readonly());
  EXPECT_FALSE(Lookup("CONFIG").Readonly());
  EXPECT_TRUE(Lookup("GET").IsSimple());
  EXPECT_TRUE(Lookup("SET").IsSimple());
  EXPECT_FALSE(Lookup("MGET").IsSimple());
  EXPECT_FALSE(Lookup("PING").IsSimple());
  // Bit 40 of a word lies in the type byte and is set for type 3, as in AUTH; FlagSet() must not
  // report it as a flag.
  for (const auto& name : Names()) EXPECT_FALSE(Lookup(name).FlagSet(40));
  EXPECT_EQ(Lookup("GET").withWeight(9).Weight(), 9);
  EXPECT_EQ(Lookup("GET").withWeight(9).ID(), Lookup("GET").ID());
}

TEST(CommandTableTest, IsBlocking) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(IsBlocking(Lookup("BLPOP"), V{"q", "0"}));
  EXPECT_FALSE(IsBlocking(Lookup("XREAD"), V{"COUNT", "1", "STREAMS", "s", "0"}));
  EXPECT_TRUE(IsBlocking(Lookup("XREAD"), V{"COUNT", "1", "block", "0", "STREAMS", "s", "0"}));
  // BLOCK stands at index 7, just past the seven arguments examined.
  EXPECT_FALSE(IsBlocking(Lookup("XREADGROUP"),
                          V{"GROUP", "g", "c", "COUNT", "1", "NOACK", "X", "BLOCK", "0"}));
  EXPECT_TRUE(IsBlocking(Lookup("XREADGROUP"), V{"GROUP", "g", "c", "BLOCK", "0"}));
  EXPECT_FALSE(IsBlocking(Lookup("GET"), V{"BLOCK"}));
  EXPECT_FALSE(IsBlocking(Lookup("XREAD"), V{"BLOCKS"}));
}

}  // namespace
}  // namespace kv::commands
