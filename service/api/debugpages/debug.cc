// The shared debug pages: run-time report, profiling pages, browser of collected profile files
// and the memory-limit routes.
#include "service/api/debugpages/debug.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <iterator>
#include <thread>

#include "base/quote.h"
#include "service/api/debugpages/heap.h"
#include "service/memlimit/memlimit.h"
#include "service/profiler/profiler.h"
#include "service/util/bytes/size.h"

namespace zolvex::api::debugpages {

namespace {

namespace memlimit = ::zolvex::memlimit;

std::string SizeText(uint64_t b) { return ::zolvex::util::bytes::Size(b).String(); }

uint64_t FreeMemory() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.freeram) * si.mem_unit;
}

uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

using base::Quote;

void PrintIndent(std::string& out, int n, const std::string& text) {
  out.append(static_cast<size_t>(n), ' ');
  out += text;
}

std::string TimestampText() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns % 1000000000));
  std::string f = frac;
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  if (f.size() > 1) out += f;
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  static const auto start = std::chrono::steady_clock::now();
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char m[48];
  std::snprintf(m, sizeof m, " m=+%.9f", mono);
  return out + m;
}

int64_t ThreadCount() {
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n < 1 ? 1 : n;
}

struct Measure {
  std::string name;
  uint64_t value;
};

std::vector<Measure> RuntimeMeasures() {
  HeapFigures h = ReadHeapFigures();
  return {
      {"/memory/classes/heap/objects:bytes", h.objects},
      {"/memory/classes/heap/unused:bytes", h.unused},
      {"/memory/classes/heap/free:bytes", h.free},
      {"/memory/classes/heap/released:bytes", h.released},
      {"/memory/classes/total:bytes", h.total},
      {"/memory/classes/resident:bytes", ResidentBytes()},
      {"/sched/threads:threads", static_cast<uint64_t>(ThreadCount())},
  };
}

}  // namespace

// The run-time report, one item a line, shaped like a JSON object.
std::string WriteDebugInfo(const Options& o) {
  std::string out = "{\n";
  auto now = std::chrono::system_clock::now();
  PrintIndent(out, 2, Quote("Timestamp") + ": " + Quote(TimestampText()) + ",\n");
  PrintIndent(
      out, 2,
      Quote("UnixSeconds") + ": " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) +
          ",\n");
  PrintIndent(out, 2, Quote("CompilerVersion") + ": " + Quote(__VERSION__) + ",\n");
  if (o.WithVersion) {
    PrintIndent(out, 2, Quote("Version") + ": " + Quote(o.Version) + ",\n");
    PrintIndent(out, 2, Quote("Build") + ": " + Quote(o.Build) + ",\n");
  }
  PrintIndent(out, 2, Quote("CPU") + ": {\n");
  PrintIndent(out, 4,
              Quote("Cores") + ": " + std::to_string(std::thread::hardware_concurrency()) + ",\n");
  PrintIndent(out, 4, Quote("Threads") + ": " + std::to_string(ThreadCount()) + "\n");
  PrintIndent(out, 2, "},\n");
  HeapFigures heap = ReadHeapFigures();
  uint64_t total = memlimit::TotalMemory();
  PrintIndent(out, 2, Quote("Memory") + ": {\n");
  PrintIndent(out, 4, Quote("System") + ": " + Quote(SizeText(total)) + ",\n");
  PrintIndent(out, 4, Quote("SystemBytes") + ": " + std::to_string(total) + ",\n");
  PrintIndent(out, 4, Quote("SystemFree") + ": " + Quote(SizeText(FreeMemory())) + ",\n");
  PrintIndent(out, 4, Quote("HeapObjects") + ": " + Quote(SizeText(heap.objects)) + ",\n");
  PrintIndent(out, 4, Quote("HeapUnused") + ": " + Quote(SizeText(heap.unused)) + ",\n");
  PrintIndent(out, 4, Quote("HeapFree") + ": " + Quote(SizeText(heap.free)) + ",\n");
  PrintIndent(out, 4,
              Quote("TotalAlloc") + ": " + Quote(SizeText(heap.total)) +
                  (o.CommaAfterMemory ? ",\n" : "\n"));
  PrintIndent(out, 2, "},\n");
  PrintIndent(out, 2, Quote("Metrics") + ": {\n");
  auto measures = RuntimeMeasures();
  for (size_t i = 0; i < measures.size(); ++i) {
    const auto& m = measures[i];
    std::string line = Quote(m.name) + ": ";
    if (m.name.ends_with(":bytes")) {
      line += "[ " + std::to_string(m.value) + " , " + Quote(SizeText(m.value)) + " ]";
    } else {
      line += std::to_string(m.value);
    }
    if (i + 1 < measures.size()) line += ",";
    PrintIndent(out, 4, line + "\n");
  }
  PrintIndent(out, 2, "}\n");
  out += "}\n";
  return out;
}

namespace {

std::string ProfileDir(const std::string& data_dir) {
  return data_dir.empty() ? kProfileDir : data_dir + "/" + kProfileDir;
}

base::Status Browse(server::Ctx& c, const std::string& dir) {
  std::string name = c.Param("*");
  if (name.empty()) {
    std::string html = "<pre>\n";
    if (DIR* d = opendir(dir.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      }
      closedir(d);
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        html += "<a href=\"/debug/browse/" + HtmlEscape(n) + "\">" + HtmlEscape(n) + "</a>\n";
      }
    } else {
      return c.SendString(404, "Not Found");
    }
    return c.SendString(200, html + "</pre>\n", "text/html; charset=utf-8");
  }
  // One file name of the directory, nothing above or below it.
  if (name.find('/') != std::string::npos || name.find('%') != std::string::npos || name == "." ||
      name == "..") {
    return c.SendString(404, "Not Found");
  }
  // A regular file of the directory itself: a link in it (to a file elsewhere) is not followed,
  // and what is checked is what is read.
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return c.SendString(404, "Not Found");
  struct stat st {};
  std::string body;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    body.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return c.SendString(404, "Not Found");
  return c.SendString(200, body, "application/octet-stream");
}

base::Status PprofIndex(server::Ctx& c) {
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
      "<a href=\"/debug/pprof/cmdline\">cmdline</a> the command line of this process<br>"
      "<a href=\"/debug/pprof/profile\">profile</a> a CPU profile (seconds=1..300, 30 by "
      "default), for pprof<br>"
      "<a href=\"/debug/pprof/heap\">heap</a> the allocator's sampled heap profile, for pprof "
      "(debug=1: its figures as text)<br>"
      "<a href=\"/debug/pprof/symbol\">symbol</a> the functions of code addresses (POST "
      "addresses joined by '+')<br>"
      "<a href=\"/debug/pprof/threads\">threads</a> the stacks of every thread<br>"
      "</body></html>";
  return c.SendString(200, html, "text/html; charset=utf-8");
}

constexpr int64_t kMaxProfileSeconds = 300;

// A CPU profile over the asked seconds, answered when it ends: the request is deferred, and
// the profile runs on a thread of its own, so that no server thread waits with it.
base::Status CpuProfilePage(server::Ctx& c) {
  int64_t seconds = 30;
  if (auto q = c.Query("seconds")) {
    auto r = std::from_chars(q->data(), q->data() + q->size(), seconds);
    if (q->empty() || r.ec != std::errc() || r.ptr != q->data() + q->size() || seconds < 1 ||
        seconds > kMaxProfileSeconds) {
      return c.SendString(400, "seconds must be a whole number from 1 to " +
                                   std::to_string(kMaxProfileSeconds));
    }
  }
  std::shared_ptr<server::Responder> answer = c.Defer();
  std::thread([answer, seconds] {
    auto profile = ::zolvex::profiler::CpuProfile(answer->Context(), std::chrono::seconds(seconds));
    if (!profile.ok()) return answer->Send(409, profile.error().ToString());
    answer->Send(200, std::move(*profile), "application/octet-stream");
  }).detach();
  return base::Ok();
}

base::Status HeapPage(server::Ctx& c) {
  auto sample = ::zolvex::profiler::HeapProfile();
  if (c.Query("debug").value_or("0") == "0" && sample.ok()) {
    return c.SendString(200, std::move(*sample), "application/octet-stream");
  }
  HeapFigures h = ReadHeapFigures();
  std::string text =
      "objects: " + std::to_string(h.objects) + "\nunused: " + std::to_string(h.unused) +
      "\nfree: " + std::to_string(h.free) + "\nreleased: " + std::to_string(h.released) +
      "\ntotal: " + std::to_string(h.total) + "\n";
  return c.SendString(200, text);
}

// GET: how many symbols can be looked up (pprof's probe); POST: one line per address of the
// body ("0x…" joined by '+'), the address and its function.
base::Status SymbolPage(server::Ctx& c) {
  if (c.Method() != "POST") return c.SendString(200, "num_symbols: 1\n");
  std::string out;
  std::string_view body = c.Body();
  while (!body.empty()) {
    const size_t plus = body.find('+');
    std::string_view one = body.substr(0, plus);
    body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
    if (one.starts_with("0x") || one.starts_with("0X")) one.remove_prefix(2);
    uintptr_t addr = 0;
    auto r = std::from_chars(one.data(), one.data() + one.size(), addr, 16);
    if (one.empty() || r.ec != std::errc() || r.ptr != one.data() + one.size()) {
      return c.SendString(400, "not a hexadecimal address: " + std::string(one));
    }
    out += ::zolvex::profiler::SymbolOf(reinterpret_cast<void*>(addr)) + "\n";
  }
  return c.SendString(200, out);
}

base::Status CmdlinePage(server::Ctx& c) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(args.begin(), args.end(), '\0', '\n');
  return c.SendString(200, args);
}

base::Status PprofPage(server::Ctx& c) {
  std::string page = c.Param("*");
  if (page == "profile") return CpuProfilePage(c);
  if (page == "heap") return HeapPage(c);
  if (page == "symbol") return SymbolPage(c);
  if (page == "cmdline") return CmdlinePage(c);
  if (page == "threads") return c.SendString(200, ::zolvex::profiler::TaskDump());
  if (page.empty()) return PprofIndex(c);
  return c.SendString(404, "Unknown profile");
}

}  // namespace

int64_t PercentageParam(const server::Ctx& c) {
  std::string p = c.Param("percentage");
  int64_t v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size()) return -1;
  return v;
}

namespace {
server::Handler Guarded(const Options& o, server::Handler h) {
  return o.Guard ? o.Guard(std::move(h)) : h;
}
}  // namespace

void RegisterDebugRoutes(server::Server& s, const Options& o) {
  s.Get("/debug/pprof", Guarded(o, PprofIndex));
  s.Get("/debug/pprof/*", Guarded(o, PprofPage));
  s.Add("POST", "/debug/pprof/symbol", Guarded(o, SymbolPage));
  s.Get("/debug", Guarded(o, [o](server::Ctx& c) {
          return c.SendString(200, WriteDebugInfo(o), kJsContentType);
        }));
  std::string dir = ProfileDir(o.DataDir);
  s.Get("/debug/browse", Guarded(o, [dir](server::Ctx& c) { return Browse(c, dir); }));
  s.Get("/debug/browse/*", Guarded(o, [dir](server::Ctx& c) { return Browse(c, dir); }));
}

void RegisterMemoryLimitRoutes(server::Server& s, const Options& o) {
  logging::Logger log = o.Logger;
  s.Add(o.LimitMethod, "/debug/memlimit/:percentage",
        Guarded(o, [log](server::Ctx& c) -> base::Status {
          if (auto st = memlimit::SetPercentage(PercentageParam(c)); !st.ok()) {
            return c.SendString(400, st.error().ToString());
          }
          auto limits = memlimit::MemoryLimit();
          log.Info().Msg("Setting heap memory limit. New memory limits " + limits.ToString() + ".");
          return PrettyJson(c, limits.ToJson());
        }));
  s.Add(o.LimitMethod, "/debug/fetchlimit/:percentage",
        Guarded(o, [log](server::Ctx& c) -> base::Status {
          if (auto st = memlimit::SetFetchLimit(PercentageParam(c)); !st.ok()) {
            return c.SendString(400, st.error().ToString());
          }
          auto limits = memlimit::MemoryLimit();
          log.Info().Msg("Setting fetch limit. New memory limits " + limits.ToString() + ".");
          return PrettyJson(c, limits.ToJson());
        }));
  s.Get("/debug/memlimit",
        Guarded(o, [](server::Ctx& c) { return PrettyJson(c, memlimit::MemoryLimit().ToJson()); }));
}

std::string IndentJson(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  bool in_str = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (in_str) {
      out.push_back(ch);
      if (ch == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (ch == '"') {
        in_str = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_str = true;
        out.push_back(ch);
        break;
      case '{':
      case '[':
        out.push_back(ch);
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

base::Status PrettyJson(server::Ctx& c, std::string_view compact) {
  return c.SendString(200, IndentJson(compact), kJsContentType);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace zolvex::api::debugpages
