// The os library. os.execute runs "/bin/sh -c" with an argument vector (no other shell use).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lua/lib.h"
#include "lua/number.h"

// Gives scripts the os module: time and dates, the environment, file removal and renaming,
// temporary names, running a command and leaving the process. OsDate breaks a time into a std::tm
// and either fills a table from it or lets Strftime write the text with fixed English names;
// OsTime goes the other way, reading table fields through TmField and IntField into mktime. File
// and environment changes report through Result, which reads errno. The environ array is passed to
// the spawned shell, so variables changed by OsSetEnv reach later commands.
extern char** environ;

namespace lua {
namespace {

// Taken once when the program's statics are initialised. OsClock reports the elapsed time since
// then, not processor time, and steady_clock keeps it unaffected by changes to the system clock.
const auto kStartTime = std::chrono::steady_clock::now();
// Indexed by tm_wday, where 0 is Sunday; kMonths is indexed by tm_mon, where 0 is January.
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

std::string Two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// The sign is written apart from the digits, which come from the absolute value: -12600 seconds
// gives 3 hours and 1800 / 60 = 30 minutes, so "-0330".
std::string ZoneOffset(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  char b[48];
  std::snprintf(b, sizeof b, "%c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return b;
}

// utc: the instant is in UTC, whose abbreviation is "UTC" (the C library says "GMT").
std::string Strftime(const std::tm& tm, std::string_view f, bool utc) {
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    // A percent sign that ends the format has no directive after it and is copied as it is.
    if (c != '%' || i + 1 >= f.size()) {
      out += c;
      continue;
    }
    char l = f[++i];
    // Without a zone abbreviation the numeric offset stands in for the name.
    std::string zone = utc ? "UTC" : tm.tm_zone && *tm.tm_zone ? tm.tm_zone : ZoneOffset(tm);
    switch (l) {
      case '%':
        out += '%';
        break;
      case 'a':
        out += std::string(kDays[tm.tm_wday]).substr(0, 3);
        break;
      case 'A':
        out += kDays[tm.tm_wday];
        break;
      case 'b':
        out += std::string(kMonths[tm.tm_mon]).substr(0, 3);
        break;
      case 'B':
        out += kMonths[tm.tm_mon];
        break;
      case 'c':
        // Day first, with a two-digit year and no seconds, as in "05 Jan 24 09:07 UTC".
        out += Two(tm.tm_mday) + " " + std::string(kMonths[tm.tm_mon]).substr(0, 3) + " " +
               Two((tm.tm_year + 1900) % 100) + " " + Two(tm.tm_hour) + ":" + Two(tm.tm_min) + " " +
               zone;
        break;
      case 'd':
        out += Two(tm.tm_mday);
        break;
      case 'F': {
        char b[32];
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        out += b;
        break;
      }
      case 'H':
        out += Two(tm.tm_hour);
        break;
      case 'I':
        // Hours 0 and 12 both show as 12, and 13 shows as 01.
        out += Two(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
        break;
      case 'm':
        out += Two(tm.tm_mon + 1);
        break;
      case 'M':
        out += Two(tm.tm_min);
        break;
      case 'p':
        out += tm.tm_hour < 12 ? "AM" : "PM";
        break;
      case 'P':
        out += tm.tm_hour < 12 ? "am" : "pm";
        break;
      case 'S':
        out += Two(tm.tm_sec);
        break;
      case 'w':
        out += std::to_string(tm.tm_wday);
        break;
      case 'x':
        out += Two(tm.tm_hour) + "/" + Two(tm.tm_min) + "/" + Two(tm.tm_sec);
        break;
      case 'X':
        out += Two(tm.tm_hour) + ":" + Two(tm.tm_min) + ":" + Two(tm.tm_sec);
        break;
      case 'y':
        out += Two((tm.tm_year + 1900) % 100);
        break;
      case 'Y': {
        char b[32];
        std::snprintf(b, sizeof b, "%04d", tm.tm_year + 1900);
        out += b;
        break;
      }
      case 'z':
        out += ZoneOffset(tm);
        break;
      case 'Z':
        out += zone;
        break;
      default:
        // An unknown directive is kept with its percent sign, so "%q" stays "%q".
        out += '%';
        out += l;
    }
  }
  return out;
}

int OsClock(LState* L) {
  L->PushNumber(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kStartTime).count());
  return 1;
}

int OsDate(LState* L) {
  std::string fmt = "%c";
  std::time_t t = std::time(nullptr);
  bool utc = false;
  if (L->GetTop() >= 1) {
    fmt = L->CheckString(1);
    // Repeated marks are all stripped and mean the same as one.
    while (!fmt.empty() && fmt[0] == '!') {
      fmt.erase(0, 1);
      utc = true;
    }
    if (L->GetTop() >= 2) t = static_cast<std::time_t>(L->CheckInt64(2));
  }
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  // Only the start is compared, so text after "*t" is ignored.
  if (fmt.rfind("*t", 0) == 0) {
    LTable* r = L->newLTable(32, 32);
    L->Push(LValue::Object(r));
    // std::tm counts years from 1900 and months, weekdays and days of the year from 0; the
    // additions below give scripts the full year and counts from 1, with Sunday as 1.
    auto set = [&](const char* k, const LValue& v) { r->rawSetString(L->NewString(k), v); };
    set("year", LValue(tm.tm_year + 1900.0));
    set("month", LValue(tm.tm_mon + 1.0));
    set("day", LValue(static_cast<double>(tm.tm_mday)));
    set("hour", LValue(static_cast<double>(tm.tm_hour)));
    set("min", LValue(static_cast<double>(tm.tm_min)));
    set("sec", LValue(static_cast<double>(tm.tm_sec)));
    set("wday", LValue(tm.tm_wday + 1.0));
    set("yday", LValue(tm.tm_yday + 1.0));
    set("isdst", LValue::Bool(!utc && tm.tm_isdst > 0));
    return 1;
  }
  L->PushString(Strftime(tm, fmt, utc));
  return 1;
}

int OsDiffTime(LState* L) {
  L->PushNumber(static_cast<double>(L->CheckInt64(1) - L->CheckInt64(2)));
  return 1;
}

int OsExecute(LState* L) {
  std::string cmd = L->CheckString(1);
  pid_t pid;
  char sh[] = "/bin/sh", dc[] = "-c";
  char* argv[] = {sh, dc, cmd.data(), nullptr};
  // posix_spawn returns an error number directly, so any nonzero value means that no child was
  // started and there is nothing to wait for.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
    L->PushNumber(1);
    return 1;
  }
  int status = 0;
  // WEXITSTATUS has meaning only after WIFEXITED holds, so the order of the tests matters. Every
  // failure becomes 1: a command that ends with status 3 and one killed by a signal look alike.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    L->PushNumber(1);
    return 1;
  }
  L->PushNumber(0);
  return 1;
}

int OsExit(LState* L) {
  int code = L->OptInt(1, 0);
  // _Exit neither flushes stdio nor runs exit handlers, so buffered output would be lost without
  // this.
  std::fflush(stdout);
  L->Close();
  std::_Exit(code);
}

int OsGetEnv(LState* L) {
  const char* v = std::getenv(L->CheckString(1).c_str());
  // A variable set to the empty string reads as nil, just like an unset one.
  if (v == nullptr || *v == 0) {
    L->PushNil();
  } else {
    L->PushString(v);
  }
  return 1;
}

// Turns a C status into Lua results: true for 0, otherwise nil and the errno text. It must run
// while errno still belongs to the failed call.
int Result(LState* L, int rc) {
  if (rc == 0) {
    L->PushBool(true);
    return 1;
  }
  L->PushNil();
  L->PushString(std::strerror(errno));
  return 2;
}

int OsRemove(LState* L) { return Result(L, std::remove(L->CheckString(1).c_str())); }
int OsRename(LState* L) {
  std::string a = L->CheckString(1), b = L->CheckString(2);
  return Result(L, std::rename(a.c_str(), b.c_str()));
}
int OsSetEnv(LState* L) {
  std::string a = L->CheckString(1), b = L->CheckString(2);
  return Result(L, setenv(a.c_str(), b.c_str(), 1));
}
int OsSetLocale(LState* L) {
  L->PushBool(false);
  return 1;
}

// getIntField: a number truncated, a numeric string (leading blanks and zeros dropped), else
// the default: tables, booleans and non-numeric strings count as missing.
int64_t IntField(LTable* t, const char* key, int64_t d) {
  LValue v = t->RawGetString(std::string_view(key));
  if (v.IsNumber()) return TruncToInt64(v.AsNumber());
  if (!v.IsString()) return d;
  std::string_view s = v.AsString()->view();
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  // Leading zeros are dropped, so "08" is parsed as "8". A "0x" prefix is left whole for
  // ParseNumber.
  if (!s.empty() && s[0] == '0' && !(s.size() > 1 && (s[1] == 'x' || s[1] == 'X'))) {
    while (!s.empty() && s[0] == '0') s.remove_prefix(1);
    // The text was all zeros, and nothing is left to parse.
    if (s.empty()) return 0;
  }
  auto x = ParseNumber(s);
  return x ? TruncToInt64(*x) : d;
}

// Clamping to half the int range before subtracting shift leaves room for it, so the cast to int
// cannot overflow. For year, 2024 becomes 2024 - 1900 = 124. The default d goes through the same
// shift.
int TmField(LTable* t, const char* key, int64_t d, int64_t shift = 0) {
  int64_t v = IntField(t, key, d);
  v = std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2) - shift;
  return static_cast<int>(v);
}

int OsTime(LState* L) {
  if (L->Get(1).IsNil()) {
    L->PushNumber(static_cast<double>(std::time(nullptr)));
    return 1;
  }
  LTable* t = L->CheckTable(1);
  std::tm tm{};
  tm.tm_sec = TmField(t, "sec", 0);
  tm.tm_min = TmField(t, "min", 0);
  tm.tm_hour = TmField(t, "hour", 12);
  tm.tm_mday = TmField(t, "day", -1);
  tm.tm_mon = TmField(t, "month", -1, 1);
  tm.tm_year = TmField(t, "year", -1, 1900);
  // A negative value makes mktime work out daylight saving time itself; an isdst field in the
  // table is not read.
  tm.tm_isdst = -1;
  // The fields are taken as local time, and mktime carries those out of range: month 14 of 2024
  // becomes February 2025.
  L->PushNumber(static_cast<double>(std::mktime(&tm)));
  return 1;
}

int OsTmpname(LState* L) {
  const char* dir = std::getenv("TMPDIR");
  std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/lua_XXXXXX";
  // mkstemp overwrites the six X characters in place, so templ holds the finished name afterwards.
  int fd = mkstemp(templ.data());
  if (fd < 0) L->RaiseErrorText("unable to generate a unique filename");
  close(fd);
  unlink(templ.c_str());
  L->PushString(templ);
  return 1;
}

}  // namespace

int OpenOs(LState* L) {
  LValue m = L->RegisterModule("os", {{"clock", OsClock},
                                      {"date", OsDate},
                                      {"difftime", OsDiffTime},
                                      {"execute", OsExecute},
                                      {"exit", OsExit},
                                      {"getenv", OsGetEnv},
                                      {"remove", OsRemove},
                                      {"rename", OsRename},
                                      {"setenv", OsSetEnv},
                                      {"setlocale", OsSetLocale},
                                      {"time", OsTime},
                                      {"tmpname", OsTmpname}});
  L->Push(m);
  return 1;
}

}  // namespace lua
