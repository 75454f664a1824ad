#include "service/profiler/profiler.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#ifdef ZV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "service/util/fileutil/fileutil.h"

namespace zolvex::profiler {
namespace {

constexpr auto kPause = std::chrono::seconds(5);
constexpr auto kProfileTime = std::chrono::seconds(30);

// Opens for writing, creating with 0600, never truncating.
base::Result<int> OpenProfileFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error("open " + path + ": " + std::strerror(errno));
  return fd;
}

base::Status WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("write: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

// ---- the task dump: each thread captures its own stack in a signal handler ----

constexpr int kMaxFrames = 64;
struct Capture {
  std::atomic<int> state{0};  // 0 idle, 1 requested, 2 filled
  void* frames[kMaxFrames];
  int depth = 0;
};
Capture g_capture;
std::mutex g_dump_mu;

void OnDumpSignal(int) {
  int saved = errno;
  if (g_capture.state.load(std::memory_order_acquire) == 1) {
    g_capture.depth = ::backtrace(g_capture.frames, kMaxFrames);
    g_capture.state.store(2, std::memory_order_release);
  }
  errno = saved;
}

int DumpSignal() {
  static const int sig = [] {
    void* warm[2];
    (void)::backtrace(warm, 2);  // loads the unwinder outside any signal handler
    int s = SIGRTMIN + 7;
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

std::string Symbol(void* addr) {
  Dl_info info{};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", addr);
  std::string out = buf;
  if (::dladdr(addr, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += "\t";
    out += status == 0 && d != nullptr ? d : info.dli_sname;
    std::free(d);
    std::snprintf(
        buf, sizeof buf, "+0x%zx",
        static_cast<size_t>(static_cast<char*>(addr) - static_cast<char*>(info.dli_saddr)));
    out += buf;
  } else if (info.dli_fname != nullptr) {
    out += "\t";
    out += info.dli_fname;
  }
  return out;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::string TimeStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

ProfileFiles FileNames(const std::string& dir, std::chrono::system_clock::time_point t,
                       const std::string& suffix) {
  std::string stamp = TimeStamp(t);
  auto in = [&](const std::string& name) { return (std::filesystem::path(dir) / name).string(); };
  return ProfileFiles{in(stamp + "_heap" + suffix + ".pprof"),
                      in(stamp + "_cpu" + suffix + ".pprof"),
                      in(stamp + "_gorutines" + suffix + ".txt")};
}

std::string TaskDump() {
  std::lock_guard<std::mutex> lock(g_dump_mu);
  const int sig = DumpSignal();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  struct Group {
    int count = 0;
    std::vector<std::string> names;
  };
  std::map<std::vector<void*>, Group> groups;
  int unavailable = 0;
  for (pid_t tid : tids) {
    std::vector<void*> stack;
    if (tid == self) {
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      stack.assign(frames, frames + n);
    } else {
      g_capture.state.store(1, std::memory_order_release);
      if (::syscall(SYS_tgkill, ::getpid(), tid, sig) != 0) {
        g_capture.state.store(0);
        continue;  // the thread has ended
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (g_capture.state.load(std::memory_order_acquire) != 2 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      int expected = 2;
      if (!g_capture.state.compare_exchange_strong(expected, 0)) {
        // No answer (the signal is blocked there): a late handler finds state 0 and writes
        // nothing.
        g_capture.state.store(0);
        ++unavailable;
        continue;
      }
      stack.assign(g_capture.frames, g_capture.frames + g_capture.depth);
    }
    Group& g = groups[stack];
    ++g.count;
    g.names.push_back(ThreadName(tid));
  }
  std::string out = "thread profile: total " + std::to_string(tids.size()) + "\n";
  if (unavailable > 0) {
    out += std::to_string(unavailable) + " thread(s) did not answer (stop signal blocked)\n";
  }
  for (const auto& [stack, g] : groups) {
    out += "\n" + std::to_string(g.count) + " @";
    for (void* f : stack) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %p", f);
      out += buf;
    }
    out += "\n# threads:";
    for (const std::string& n : g.names) out += " " + n;
    out += "\n";
    for (void* f : stack) out += "#\t" + Symbol(f) + "\n";
  }
  return out;
}

base::Status WriteHeapProf(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenProfileFile(path));
  base::Result<std::string> sample = HeapProfile();
  base::Status st = sample.ok() ? WriteAll(fd, *sample) : base::Status(sample.error());
  ::close(fd);
  return st;
}

namespace {

// Profiles the process's CPU into the file at `path` over `d`, or until the context ends: a
// request that ends early stops the profile early, and what was sampled is still written.
base::Status ProfileInto(const Context& ctx, const std::string& path, std::chrono::seconds d) {
  if (ProfilerStart(path.c_str()) == 0) {
    return base::Error("cpu profiling already in use or unavailable");
  }
  (void)ctx.SleepFor(d);
  ProfilerStop();
  return base::Ok();
}

}  // namespace

base::Status WriteCpuProf(const Context& ctx, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenProfileFile(path));
  base::Status st = ProfileInto(ctx, path, kProfileTime);
  ::close(fd);
  return st;
}

base::Result<std::string> CpuProfile(const Context& ctx, std::chrono::seconds d) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zv_cpu_XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Error("mkstemp " + path + ": " + std::strerror(errno));
  ::close(fd);
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlink_after{path};
  ZV_RETURN_IF_ERROR(ProfileInto(ctx, path, d));
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("read " + path + ": " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

base::Result<std::string> HeapProfile() {
#ifdef ZV_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
#else
  return base::Error("heap profiles need the tcmalloc allocator");
#endif
}

std::string SymbolOf(void* addr) { return Symbol(addr); }

base::Status WriteTaskDump(const Context& ctx, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenProfileFile(path));
  base::Status st = WriteAll(fd, TaskDump());
  // The wait only paces repeated dumps: a request that ends early loses nothing.
  if (st.ok()) (void)ctx.SleepFor(kProfileTime);
  ::close(fd);
  return st;
}

void WriteDebugProfiles(const Context& ctx, std::chrono::system_clock::time_point t,
                        const std::string& dir, const std::string& suffix,
                        const logging::Logger& log) {
  log.Debug().Msg("Collecting heap and cpu profiles...");
  ProfileFiles f = FileNames(dir, t, suffix);
  if (auto st = WriteHeapProf(f.heap); !st.ok()) {
    log.Warn().Err(st.error()).Msg("Failed to write heap profile");
  }
  std::this_thread::sleep_for(kPause);
  if (auto st = WriteCpuProf(ctx, f.cpu); !st.ok()) {
    log.Warn().Err(st.error()).Msg("Failed to write cpu profile");
  }
  std::this_thread::sleep_for(kPause);
  if (auto st = WriteTaskDump(ctx, f.tasks); !st.ok()) {
    log.Warn().Err(st.error()).Msg("Failed to write thread dump");
  }
}

void WriteDebugProfilesPeriodically(const Context& ctx, const std::string& base_data_dir,
                                    std::chrono::nanoseconds period, const logging::Logger& log) {
  std::string dir = (std::filesystem::path(base_data_dir) / ".pprof").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) {
    log.Error().Err(base::Error(ec.message())).Msg("Failed to create profile directory");
    return;
  }
  using Clock = util::context::Clock;
  auto next_profile = Clock::now() + period;
  auto next_prune = Clock::now() + std::chrono::hours(24);
  while (true) {
    auto next = std::min(next_profile, next_prune);
    if (!ctx.SleepUntil(next)) return;
    auto now = Clock::now();
    if (now >= next_prune) {
      next_prune = now + std::chrono::hours(24);
      if (auto st = fileutil::PruneStaleFiles(dir, std::chrono::hours(168)); !st.ok()) {
        log.Warn().Err(st.error()).Msg("");
      }
    }
    if (now >= next_profile) {
      WriteDebugProfiles(ctx, std::chrono::system_clock::now(), dir, "", log);
      next_profile = Clock::now() + period;
    }
  }
}

}  // namespace zolvex::profiler
