/*
 * Builds log lines as text and passes them to spdlog, which only writes them out. Process-wide
 * state holds the minimum level, the current output and the last accepted settings; loggers copy a
 * pointer to the output when made but read the level on each call. Providers wrap a base logger
 * and derive loggers with more fields from it. The first use through Process applies fixed
 * starting settings.
 */
#include "kv/shared/logging/logging.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/json_escape.h"

namespace kv::shared::logging {
namespace {

// The order must match the Level enum: ParseLevel casts an index to a Level, and LevelName indexes
// with one.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info",  "warn",
                                            "error", "fatal", "panic", "disabled"};
// Also indexed by Level. The last label is a filler, as Enabled refuses kDisabled before a line is
// built.
constexpr std::string_view kConsoleLabels[] = {"TRC", "DBG", "INF", "WRN",
                                               "ERR", "FTL", "PNC", "???"};

// This file's path less its last three components (file, package, shared-libraries
// directory): the key-value server's root.
std::string ModuleRoot() {
  // For example, "kv/shared/logging/logging.cc" becomes "kv/". A path with fewer than three
  // slashes gives an empty root, and CallerText then leaves paths whole. Moving this file to
  // another depth changes the result.
  std::string path = __FILE__;
  for (int i = 0; i < 3; ++i) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    path.resize(slash);
  }
  return path + "/";
}

// The pattern prints the bare message because Log has already built the whole line. The level is
// fully open so that filtering happens in Logger::Enabled alone, and each line is flushed at once.
std::shared_ptr<spdlog::logger> MakeSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto l = std::make_shared<spdlog::logger>("kv", std::move(sink));
  l->set_pattern("%v");
  l->set_level(spdlog::level::trace);
  l->flush_on(spdlog::level::trace);
  return l;
}

// The mutex guards output and conf. The level is atomic so that Enabled can read it on each log
// call without locking.
struct ProcessState {
  std::mutex mu;
  std::atomic<Level> level{Level::kInfo};
  std::shared_ptr<const Output> output;
  std::optional<LoggerConf> conf;
};

ProcessState& State() {
  static ProcessState* state = [] {
    auto* st = new ProcessState();  // lives for the whole process
    st->output = std::make_shared<const Output>(
        Output{MakeSink(std::make_shared<spdlog::sinks::stderr_sink_mt>()), true});
    return st;
  }();
  return *state;
}

// The package start: the fixed first settings, applied once before any logger is handed out.
ProcessState& Process() {
  // The static initialiser runs InitLogger once, even with several threads arriving together.
  // InitLogger must therefore use State and not Process, or it would re-enter this initialiser
  // while it is still running.
  static const bool started = [] {
    auto st = InitLogger("info", "pretty", "UNKNOWN");
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().ToString().c_str());
      std::abort();
    }
    return true;
  }();
  (void)started;
  return State();
}

}  // namespace

base::Result<Level> ParseLevel(std::string_view name) {
  // The match is exact and case-sensitive, so "INFO" is an error.
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (name == kLevelNames[i]) return static_cast<Level>(i);
  }
  return base::Error("Unknown Level String: '" + std::string(name) + "', defaulting to NoLevel");
}

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::string CallerText(const char* file, int line) {
  static const std::string root = ModuleRoot();
  std::string_view f(file);
  if (!root.empty() && f.substr(0, root.size()) == root) f.remove_prefix(root.size());
  return std::string(f) + ":" + std::to_string(line);
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Whole seconds go to the calendar conversion and the remainder is printed separately:
  // 1767603845123 ms splits into 1767603845 s and 123 ms.
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  // The time is in the machine's local zone. localtime_r fills the caller's struct, so concurrent
  // log calls do not share a buffer.
  localtime_r(&secs, &tm);
  char head[32], zone[16];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%Z", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%s", head, static_cast<int>(ms.count() % 1000), zone);
  return out;
}

Logger Logger::With(std::string key, std::string value) const {
  Logger l = *this;
  // Appends to a copy and leaves this logger unchanged. A key that is already present is not
  // replaced; both fields are written.
  l.fields_.emplace_back(std::move(key), std::move(value));
  return l;
}

Logger Logger::WithLevel(Level level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

bool Logger::Enabled(Level level) const {
  // A default-constructed logger has no output and stops here, which is why Log can use out_
  // without a check.
  if (!out_ || level == Level::kDisabled || level_ == Level::kDisabled) return false;
  const Level floor = ProcessLevel();
  if (floor == Level::kDisabled) return false;
  // The stricter of the two limits wins: a kTrace logger under a process level of kInfo drops
  // debug lines.
  return level >= level_ && level >= floor;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
                 const char* file, int line) const {
  if (!Enabled(level)) return;
  const std::string time = TimeText(std::chrono::system_clock::now());
  const std::string caller = CallerText(file, line);
  std::string text;
  text.reserve(128 + msg.size());
  if (out_->json) {
    text += "{\"level\":";
    base::AppendJsonString(text, LevelName(level), base::kJsonSafeText);
    auto field = [&](std::string_view k, std::string_view v) {
      text.push_back(',');
      base::AppendJsonString(text, k, base::kJsonSafeText);
      text.push_back(':');
      base::AppendJsonString(text, v, base::kJsonSafeText);
    };
    // Fields bound to the logger come before those of the call, in both output forms.
    for (const auto& [k, v] : fields_) field(k, v);
    for (const auto& [k, v] : fields) field(k, v);
    field("time", time);
    field("caller", caller);
    field("message", msg);
    text.push_back('}');
  } else {
    text += time;
    text.push_back(' ');
    text += kConsoleLabels[static_cast<int>(level)];
    text.push_back(' ');
    text += caller;
    text += " > ";
    text += msg;
    auto field = [&](std::string_view k, std::string_view v) {
      text.push_back(' ');
      text += k;
      text.push_back('=');
      text += v;
    };
    for (const auto& [k, v] : fields_) field(k, v);
    for (const auto& [k, v] : fields) field(k, v);
  }
  // Sent as info whatever the line's level, since the level is already in the text. The
  // single-argument overload does not format, so braces in the text stay as they are.
  out_->sink->info(text);
}

base::Status InitLogger(std::string_view level, std::string_view format, std::string_view build) {
  ProcessState& s = State();
  // An unknown level returns here, before any setting has changed.
  ZV_ASSIGN_OR_RETURN(Level lvl, ParseLevel(level));
  s.level.store(lvl);
  std::lock_guard lock(s.mu);
  if (format == "pretty") {
    // A new Output replaces the old one rather than altering it. Loggers made earlier keep writing
    // to the output they hold, whereas the new level reaches them at once.
    s.output = std::make_shared<const Output>(
        Output{MakeSink(std::make_shared<spdlog::sinks::stdout_sink_mt>()), false});
  } else if (format != "json") {  // "json" keeps the current output
    // Leaves output and conf as they were, so CurrentLoggerConf still reports the last accepted
    // settings.
    return base::Error(std::string(kUnknownFormat) + std::string(format));
  }
  const std::string b = build.empty() ? "HEAD" : std::string(build);
  s.conf = LoggerConf{std::string(level), std::string(format), b};
  return base::Ok();
}

std::optional<LoggerConf> CurrentLoggerConf() {
  ProcessState& s = Process();
  std::lock_guard lock(s.mu);
  return s.conf;
}

Level ProcessLevel() { return State().level.load(); }

namespace {

// Takes the output and build label as they are now; a later InitLogger does not alter loggers
// already made. The level is kTrace, so only the process-wide level limits them.
Logger ProcessLogger() {
  ProcessState& s = Process();
  std::lock_guard lock(s.mu);
  const std::string build = s.conf ? s.conf->Build : "";
  return Logger(s.output, Level::kTrace, {{"Build", build}});
}

}  // namespace

Logger StdLog() { return ProcessLogger().With("Pkg", "StdLog"); }

// The given level comes on top of the process-wide one, so a kTrace provider still drops debug
// lines while the process is at info.
Provider Provider::WithSink(std::shared_ptr<spdlog::sinks::sink> sink, bool json, Level level) {
  const std::string build = [] {
    auto c = CurrentLoggerConf();
    return c ? c->Build : std::string();
  }();
  return Provider(logging::Logger(std::make_shared<const Output>(Output{MakeSink(sink), json}),
                                  level, {{"Build", build}}));
}

Provider Provider::Disabled() {
  return Provider(
      logging::Logger(std::make_shared<const Output>(
                          Output{MakeSink(std::make_shared<spdlog::sinks::null_sink_mt>()), false}),
                      Level::kDisabled, {}));
}

// The return type is qualified because inside Provider the name Logger means this member function.
logging::Logger Provider::Logger(std::string_view part) const {
  return base_.With("Pkg", std::string(part));
}

Provider Provider::With(std::string key, std::string value) const {
  return Provider(base_.With(std::move(key), std::move(value)));
}

Provider NewProvider() { return Provider(ProcessLogger()); }

const Provider& DefaultProvider() {
  // Built on the first call and kept, so it holds the output and build label of that moment.
  static const Provider* p = new Provider(NewProvider().WithAddress("localhost"));
  return *p;
}

}  // namespace kv::shared::logging
