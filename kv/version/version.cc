/*
 * Works out the program's version facts once and hands out references to them. The first accessor
 * call runs Get, which takes values preset at build time or else asks git through a child process
 * and reads the local date, then normalises the text and derives the number from it. Later calls
 * return the same cached object.
 */
#include "kv/version/version.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

extern char** environ;

namespace kv::version {

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For " v1.2\n" b is 1 and e is 4, so 4 characters are kept.
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Runs a program found on the search path with an argument vector (never a shell); its
// standard output, or false.
bool RunCapture(std::vector<std::string> argv, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // The argument vector must end in a null pointer. The other entries point into argv, which lives
  // until this function returns.
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go, or the read loop would not see the end of the
  // output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  // Output is drained before waitpid, because a child blocked on a full pipe would not exit.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

struct Info {
  std::string version;
  uint64_t number = 0;
  std::string commit;
  std::string build_date;
};

const Info& Get() {
  static const Info info = [] {
    Info i;
#ifdef ZV_VERSION
    i.version = ZV_VERSION;
#else
    i.version = VersionFromLatestGitTag();
#endif
    // A tag v1.2.0 arrives here as v1.2.0-dev. The empty check follows this step because a lone
    // "v" becomes empty.
    if (!i.version.empty() && i.version[0] == 'v') i.version.erase(0, 1);
    if (i.version.empty()) i.version = "dev";
    i.number = ParseVersion(i.version);
#ifdef ZV_REVISION
    i.commit = std::string(ZV_REVISION).substr(0, 7);
#else
    i.commit = "unknown";
#endif
#ifdef ZV_REVISION_DATE
    i.build_date = ZV_REVISION_DATE;
#else
    i.build_date = Today();
#endif
    return i;
  }();
  return info;
}

}  // namespace

std::string VersionFromLatestGitTag() {
  std::string out;
  if (!RunCapture({"git", "describe", "--tags", "--abbrev=0"}, &out)) return "dev";
  out = Trim(out);
  if (out.empty()) return "dev";
  return out + "-dev";
}

const std::string& Version() { return Get().version; }
uint64_t Number() { return Get().number; }
const std::string& Commit() { return Get().commit; }
const std::string& BuildDate() { return Get().build_date; }

std::vector<std::string> SplitVersion(const std::string& text) {
  std::vector<std::string> parts;
  size_t i = (!text.empty() && text[0] == 'v') ? 1 : 0;
  std::string cur;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      cur.push_back(c);
    } else if (c == '.') {
      // Empty parts are dropped, so 2..5 has two parts.
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else if (c == '-') {
      break;
    } else {
      break;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

uint64_t ParseVersion(const std::string& text) {
  auto parts = SplitVersion(text);
  uint64_t mult[3] = {10000, 100, 1};
  uint64_t n = 0;
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    // Ten digits fit in 64 bits, so stoull can't throw for overflow; the next check narrows the
    // range to 32 bits. Either refusal makes the whole number 0.
    if (parts[i].size() > 10) return 0;
    uint64_t v = std::stoull(parts[i]);
    if (v > std::numeric_limits<uint32_t>::max()) return 0;
    // 1.4.2 gives 10000 + 400 + 2 = 10402.
    n += v * mult[i];
  }
  return n;
}

}  // namespace kv::version
