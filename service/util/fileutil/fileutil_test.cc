// Pruning: the cut-off is inclusive, every kind of entry goes, younger entries stay.
#include "service/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zolvex::fileutil {
namespace {

namespace fs = std::filesystem;

// Sets both times of an entry to `age` ago. Dropping the fraction of a second can make it up to
// one second older than asked.
void Age(const fs::path& p, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  timespec ts[2];
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  ts[0].tv_sec = ts[1].tv_sec = s.count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // Changes a symbolic link itself instead of its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(PruneStaleFilesTest, RemovesWhatIsOldEnoughOfEveryKind) {
  // The process id keeps test processes running at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("prune_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "old_dir" / "inner");
  std::ofstream(dir / "old_dir" / "inner" / "f") << "x";
  std::ofstream(dir / "old.pprof") << "x";
  std::ofstream(dir / "young.txt") << "x";
  // Ages are set after all files exist, because creating an entry renews its directory's
  // modification time.
  Age(dir / "old_dir", std::chrono::hours(200));
  Age(dir / "old.pprof", std::chrono::hours(169));
  Age(dir / "young.txt", std::chrono::hours(167));
  // With a limit of 168 hours, the entries aged 200 and 169 go and the one aged 167 stays.
  ASSERT_TRUE(PruneStaleFiles(dir.string(), std::chrono::hours(168)).ok());
  EXPECT_FALSE(fs::exists(dir / "old_dir"));
  EXPECT_FALSE(fs::exists(dir / "old.pprof"));
  EXPECT_TRUE(fs::exists(dir / "young.txt"));
  auto st = PruneStaleFiles((dir / "missing").string(), std::chrono::hours(1));
  ASSERT_FALSE(st.ok());
  // Only the beginning is compared, as the rest is the system's own wording.
  EXPECT_EQ(st.error().Message().rfind(
                "failed to read dir: \"" + (dir / "missing").string() + "\". Err: ", 0),
            0u)
      << st.error().Message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zolvex::fileutil
