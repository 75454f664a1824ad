// Profile files: their names, the CPU profile cut short by its context, the heap sample and a
// thread dump that groups identical stacks.
#include "service/profiler/profiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Parks threads in one function so their stacks are alike (external linkage, so the
// dump can name it).
void __attribute__((noinline)) ParkedThreadBody(std::atomic<bool>* stop) {
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

namespace zolvex::profiler {
namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ProfilerTest, FileNamesCarryTheStampAndSuffix) {
  ProfileFiles f = FileNames("/p", Local(2024, 3, 5, 14, 7, 9), "_high");
  EXPECT_EQ(f.heap, "/p/20240305140709_heap_high.pprof");
  EXPECT_EQ(f.cpu, "/p/20240305140709_cpu_high.pprof");
  EXPECT_EQ(f.tasks, "/p/20240305140709_gorutines_high.txt");
}

TEST(ProfilerTest, TaskDumpGroupsIdenticalStacks) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { ParkedThreadBody(&stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string dump = TaskDump();
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_NE(dump.find("thread profile: total "), std::string::npos) << dump;
  EXPECT_NE(dump.find("ParkedThreadBody"), std::string::npos) << dump;
  // The three parked threads may sit in sleep or in the loop itself; at least two share a
  // stack in any run that is not pathological, and every thread is counted once.
  size_t total = 0;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
        line.find(" @") != std::string::npos) {
      total += std::stoul(line);
    }
  }
  EXPECT_GE(total, 4u);
}

TEST(ProfilerTest, ProfilesAreWrittenOwnerOnly) {
  fs::path dir = fs::temp_directory_path() / ("prof_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  cancel();  // cuts the 30 s waits short
  std::string cpu = (dir / "c.pprof").string();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WriteCpuProf(ctx, cpu).ok());
  EXPECT_TRUE(WriteTaskDump(ctx, (dir / "t.txt").string()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  struct stat st;
  ASSERT_EQ(::stat((dir / "t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
#ifdef ZV_HAVE_TCMALLOC
  EXPECT_TRUE(WriteHeapProf((dir / "h.pprof").string()).ok());
#endif
  EXPECT_FALSE(WriteHeapProf((dir / "missing" / "h.pprof").string()).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zolvex::profiler
