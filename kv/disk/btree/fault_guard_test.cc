#include "kv/disk/btree/fault_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kv::disk::btree {
namespace {

// A file of two pages mapped for reading, then cut to one: a read of the second page faults.
class ShortMap {
 public:
  ShortMap() {
    path_ =
        (std::filesystem::temp_directory_path() / ("zv_fault_guard_" + std::to_string(::getpid())))
            .string();
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(2 * page_)), 0);
    map_ =
        static_cast<const volatile char*>(::mmap(nullptr, 2 * page_, PROT_READ, MAP_SHARED, fd, 0));
    EXPECT_NE(map_, MAP_FAILED);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(page_)), 0);
    ::close(fd);
  }
  ~ShortMap() {
    ::munmap(const_cast<char*>(map_), 2 * page_);
    std::filesystem::remove(path_);
  }
  char First() const { return map_[0]; }
  char Second() const { return map_[page_]; }

 private:
  std::string path_;
  size_t page_ = 0;
  const volatile char* map_ = nullptr;
};

TEST(FaultGuard, FaultInsideIsAnErrorAndTheThreadGoesOn) {
  ShortMap m;
  bool faulted = true;
  // A read that does not fault, and fn's own error, come back as they are.
  EXPECT_TRUE(RunCatchingMemoryFaults(
                  [&] { return m.First() == 0 ? base::Ok() : base::Error("x"); }, &faulted)
                  .ok());
  EXPECT_FALSE(faulted);
  auto own = RunCatchingMemoryFaults([] { return base::Status(base::Error("its own")); }, &faulted);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().ToString(), "its own");
  EXPECT_FALSE(faulted);
  // Twice: the first jump must leave the signal unblocked for the second.
  for (int i = 0; i < 2; ++i) {
    bool after = false;
    auto r = RunCatchingMemoryFaults(
        [&] {
          volatile char c = m.Second();
          (void)c;
          after = true;
          return base::Ok();
        },
        &faulted);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(faulted);
    EXPECT_FALSE(after);
    EXPECT_NE(r.error().ToString().find("a memory fault (SIGBUS at 0x"), std::string::npos)
        << r.error();
  }
  // A fault in a section inside another ends only the inner one.
  bool outer_went_on = false;
  auto outer = RunCatchingMemoryFaults([&] {
    bool inner_faulted = false;
    auto inner = RunCatchingMemoryFaults([&] { return m.Second() ? base::Ok() : base::Ok(); },
                                         &inner_faulted);
    outer_went_on = !inner.ok() && inner_faulted;
    return base::Ok();
  });
  EXPECT_TRUE(outer.ok());
  EXPECT_TRUE(outer_went_on);
}

// The crash of the death test below leaves no core behind.
[[maybe_unused]] void NoCore() {
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
}

TEST(FaultGuard, FaultOutsideStaysACrash) {
#if defined(ZV_SANITIZER_ADDRESS) || defined(ZV_SANITIZER_THREAD)
  GTEST_SKIP() << "the sanitizer's own handler reports the fault";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NoCore();
        ShortMap m;
        (void)RunCatchingMemoryFaults([] { return base::Ok(); });
        volatile char c = m.Second();
        (void)c;
      },
      testing::KilledBySignal(SIGBUS), "");
#endif
}

}  // namespace
}  // namespace kv::disk::btree
