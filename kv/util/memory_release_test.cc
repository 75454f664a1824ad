#include "kv/util/memory_release.h"

#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

#ifdef ZV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>

namespace {
size_t Property(const char* name) {
  size_t v = 0;
  EXPECT_TRUE(MallocExtension::instance()->GetNumericProperty(name, &v)) << name;
  return v;
}

// Freed pages stay with the allocator until the idle release hands them back: the allocator no
// longer gives them back on its own as they are freed (by default it does, a span at a time once
// a few gigabytes have been freed, which the store's memtables and tables reach in seconds).
TEST(MemoryReleaseTest, FreedPagesStayUntilTheIdleReleaseGivesThemBack) {
  ASSERT_TRUE(kv::util::HoldFreePagesUntilIdle());
  EXPECT_EQ(MallocExtension::instance()->GetMemoryReleaseRate(), 0);
  EXPECT_TRUE(kv::util::HoldFreePagesUntilIdle()) << "a second call keeps it";
  MallocExtension::instance()->ReleaseFreeMemory();
  const size_t unmapped = Property("tcmalloc.pageheap_unmapped_bytes");
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 96; ++i) {
      blocks.emplace_back(new char[1 << 20]);
      std::memset(blocks.back().get(), 1, 1 << 20);
    }
  }
  EXPECT_LE(Property("tcmalloc.pageheap_unmapped_bytes"), unmapped);
  EXPECT_GE(Property("tcmalloc.pageheap_free_bytes"), size_t{64} << 20);
  EXPECT_GE(kv::util::ReleaseFreeMemoryNow(), size_t{64} << 20);
  EXPECT_GE(Property("tcmalloc.pageheap_unmapped_bytes"), unmapped + (size_t{64} << 20));
}
}  // namespace
#else
// Without the allocator (sanitizer builds) there is nothing to hold or give back.
TEST(MemoryReleaseTest, WithoutTheAllocatorNothingIsHeld) {
  EXPECT_FALSE(kv::util::HoldFreePagesUntilIdle());
  EXPECT_EQ(kv::util::ReleaseFreeMemoryNow(), 0u);
}
#endif
