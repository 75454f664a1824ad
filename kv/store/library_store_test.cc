// The function-library value: uniqueness of function names, records, memory and the
// serialised form.
#include "kv/store/library_store.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "kv/store/encoding.h"

namespace kv::store {
namespace {

using shared::record::Field;

// Runs the library store against a database whose sink logs each update as a short word and keeps
// the latest bytes of each field. The fixture joins sink, database and store, so a test can change
// libraries and then check the records written, the memory charged and the bytes stored. The last
// tests need no database: they check the serialised form and the name rule directly.
class Records : public PersistentStorage {
 public:
  uint64_t EnqueueSequence() override { return seq_; }
  uint64_t WriteSequence() override { return seq_; }
  uint64_t Write(Field u) override {
    std::lock_guard<std::mutex> l(mu_);
    if (u.IsKeyDelete()) {
      out.push_back("del");
    } else if (u.IsMainValue()) {
      out.push_back("main");
    } else if (u.IsFieldSet()) {
      out.push_back("set " + *u.field);
      fields[*u.field] = *u.value;
    } else {
      out.push_back("rm " + *u.field);
      fields.erase(*u.field);
    }
    return ++seq_;
  }
  // The swap empties the log, so each call returns just the records written since the one before.
  std::vector<std::string> Took() {
    std::vector<std::string> r;
    r.swap(out);
    return r;
  }
  std::vector<std::string> out;
  std::map<std::string, std::string> fields;

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
};

Config Cfg() {
  Config c;
  c.SetDefaults();
  return c;
}

class LibraryStoreTest : public ::testing::Test {
 protected:
  LibraryStoreTest() : db(&disk, nullptr, false, "t", Cfg()), libs(db) {
    RegisterLibraryEntryKind();
  }
  // Order matters: db is built with a pointer to disk and libs with a reference to db, and members
  // are destroyed in reverse.
  Records disk;
  RedisDB db;
  LibraryStore libs;
};

using V = std::vector<std::string>;

TEST_F(LibraryStoreTest, FunctionNamesAreUniqueAcrossLibrariesWithoutRegardToCase) {
  ASSERT_TRUE(libs.Save("lib1", "code1", "LUA", {{"foo", {}, ""}}).ok());
  auto st = libs.Save("lib2", "code2", "LUA", {{"Foo", {}, ""}});
  ASSERT_FALSE(st.ok());
  // The message gives the spelling already held, foo, not the rejected Foo.
  EXPECT_EQ(st.error().ToString(),
            "functions must be unique globally. function foo already exists in library lib1");
  EXPECT_FALSE(*libs.Exists("lib2"));
  // The same library may take the name in another case.
  EXPECT_TRUE(libs.Save("lib1", "code1b", "LUA", {{"FOO", {"no-writes"}, "d"}}).ok());
  // The library now holds FOO, so this lookup also shows that the search ignores case.
  auto found = libs.GetLibraryWithFunction("foo");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->found);
  EXPECT_EQ(found->library.Code, "code1b");
  EXPECT_EQ(found->library.Functions[0].Flags, V{"no-writes"});
}

TEST_F(LibraryStoreTest, RecordsReplaceAndDeleteOneFieldPerLibrary) {
  ASSERT_TRUE(libs.Save("a", "c", "LUA", {{"f", {}, ""}}).ok());
  EXPECT_EQ(disk.Took(), (V{"set a", "main"}));
  ASSERT_TRUE(libs.Save("a", "c2", "LUA", {{"f", {}, ""}}).ok());
  // Replacing writes two pairs: the removal and main value from Delete, then the new field and
  // main value from Save.
  EXPECT_EQ(disk.Took(), (V{"rm a", "main", "set a", "main"}));
  EXPECT_EQ(DeserializeLibrary(disk.fields["a"]).Code, "c2");
  EXPECT_EQ(libs.Delete("missing").error().ToString(), "library not found");
  // With no library left the entry still costs 32 for itself and 48 for the empty map, which is
  // the 80 expected below.
  ASSERT_TRUE(libs.Delete("a").ok());
  EXPECT_EQ(disk.Took(), (V{"rm a", "main"}));
  // The emptied key stays until a flush deletes it.
  EXPECT_EQ(libs.MemoryUsage(), 80);
  ASSERT_TRUE(libs.Flush().ok());
  EXPECT_EQ(disk.Took(), (V{"del"}));
  EXPECT_EQ(libs.MemoryUsage(), 0);
  // Reaches zero only if the differences charged by Save and Delete add up to what deleting the
  // key takes off.
  EXPECT_EQ(db.MemoryUsage(), 0u);
}

TEST_F(LibraryStoreTest, MemoryFollowsTheLibrariesHeld) {
  Library l{"lib", "#!lua name=lib\n", "LUA", {{"fn", {"a", "bc"}, "desc"}}};
  ASSERT_TRUE(libs.Save(l.Name, l.Code, l.Engine, l.Functions).ok());
  // In order: the name, the flag list with two 4-byte slots, the flags "a" and "bc", and the
  // description, 105 in all.
  int64_t fn = 16 + 2 + 24 + 8 + (16 + 1) + (16 + 2) + 16 + 4;
  EXPECT_EQ(MemoryCost(l.Functions[0]), fn);
  // The three texts take 21, their headers 48, the function list 24 and its one slot 4; with the
  // function's 105 that makes 202.
  EXPECT_EQ(MemoryCost(l), 3 + 15 + 3 + 48 + 24 + 4 + fn);
  // One library adds a single step of 8 to the empty map's 48, so the total is 290.
  EXPECT_EQ(libs.MemoryUsage(), 32 + 48 + 8 + MemoryCost(l));
}

TEST_F(LibraryStoreTest, ListsSortedByNameThroughTheMatcher) {
  for (const char* n : {"zeta", "alpha", "libx"}) {
    // Each function is named after its library, so the three saves do not collide.
    ASSERT_TRUE(libs.Save(n, "c", "LUA", {{std::string(n) + "_f", {}, ""}}).ok());
  }
  auto all = libs.List(nullptr);
  ASSERT_TRUE(all.ok());
  V names;
  for (const Library& l : *all) names.push_back(l.Name);
  EXPECT_EQ(names, (V{"alpha", "libx", "zeta"}));
  auto some = libs.List([](std::string_view n) { return n.substr(0, 3) == "lib"; });
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Name, "libx");
}

TEST(LibrarySerialization, RoundTripsAndReadsPayloadsWithoutDescriptions) {
  Library l{"n", "code", "LUA", {{"f", {"x", "y"}, "d1"}, {"g", {}, ""}}};
  std::string b = SerializeLibrary(l);
  Library r = DeserializeLibrary(b);
  EXPECT_EQ(r.Name, "n");
  ASSERT_EQ(r.Functions.size(), 2u);
  EXPECT_EQ(r.Functions[0].Flags, V({"x", "y"}));
  EXPECT_EQ(r.Functions[0].Description, "d1");
  // Cut after the function records: descriptions read as empty.
  std::string cut = b.substr(0, b.size() - (4 + 2) - 4);
  // The payload is 62 bytes, and the cut drops 6 for "d1" and 4 for the empty description. The 52
  // left end exactly after g, so both functions are read and the description step is skipped.
  Library c = DeserializeLibrary(cut);
  ASSERT_EQ(c.Functions.size(), 2u);
  EXPECT_EQ(c.Functions[0].Description, "");
  EXPECT_EQ(c.Functions[1].Name, "g");
}

TEST(LibraryName, LettersDigitsAndUnderscoresOnly) {
  EXPECT_TRUE(ValidateLibraryName("my_lib1").ok());
  // One case each for an empty name, a hyphen, a dot and a space.
  for (const char* bad : {"", "my-lib", "lib.1", "a b"}) {
    EXPECT_FALSE(ValidateLibraryName(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kv::store
