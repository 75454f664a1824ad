// The service's structured, levelled logger.
//
// Every component receives a Logger from whoever builds it and adds its own context fields;
// nobody makes one from scratch except through New() or by deriving from Default(). A Logger
// is a small value (a few shared pointers): copy it freely, derive sub-loggers with With(), and
// write entries from any number of threads at once.
//
// Writing an entry:
//
//   log.Info().Str("userId", user).Int("count", n).Msg("moved tasks");
//   log.Warn().Err(err).Dur("after", pause).Msgf("retrying {}", what);
//   if (auto e = log.Debug(); e.Enabled()) e.Str("dump", Expensive()).Msg("state");
//
// Info() and friends start an Event that collects fields and is written by Msg()/Msgf(); an
// Event that never reaches Msg() writes nothing. The caller (file:line, relative to the
// repository root; a file outside the repository keeps its full path) is taken from the
// Info()/Warn()/... call site. Below the logger's level, or when a sampler drops it, the Event
// is inert and costs nothing beyond the check; an enabled entry is built in an inline buffer and
// allocates nothing for ordinary lines.
//
// Sub-loggers:
//
//   logging::Logger pool_log = log.With({logging::Str("component", "pool"),
//                                         logging::Int("partitionId", 3)});
//   logging::Logger quiet = log.Sampled(std::chrono::seconds(1));  // one entry per second
//
// Forms: JSON (one object per line: "level", "time", the fields, "caller", "message") or the
// console form ("2024-03-05T14:07:09.123UTC INF service/pool/pool.cc:42 > message key=value"),
// optionally coloured, with a 12-hour clock, without the caller, and with named fields hidden.
// Both write through spdlog sinks (see JsonOutput/ConsoleOutput).
//
// Errors: Err(e) puts the whole cause chain into the "error" field. LogError() is the shared
// rule for logging an error at the right level: warn for a cancelled context or a closed
// key-value client (shutdown noise), error otherwise.
//
// Tests: logging/capture_sink.h has a sink that keeps the written lines.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace zolvex::logging {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,     // written, then the process ends with status 1
  kDisabled = 5,  // as a logger's level: writes nothing
};

// "trace", "debug", "info", "warn", "error", "fatal", "disabled".
std::string_view LevelName(Level level);

// The source position of a logging call, filled in at the call site by default arguments.
struct Caller {
  const char* file = nullptr;
  int line = 0;
  static constexpr Caller Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Caller{file, line};
  }
};

// The caller text for a source path: relative to the repository root when inside it.
std::string CallerText(const Caller& caller);

// A context field for With(). Holds views: build it in the With() call itself.
class Field {
 public:
  enum class Kind : uint8_t { kString, kInt, kUint, kFloat, kBool, kDuration };
  Field(std::string_view key, Kind kind, std::string_view s, int64_t i, double f)
      : key_(key), kind_(kind), s_(s), i_(i), f_(f) {}
  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t integer() const { return i_; }
  double real() const { return f_; }

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view s_;
  int64_t i_;
  double f_;
};

inline Field Str(std::string_view k, std::string_view v) {
  return Field(k, Field::Kind::kString, v, 0, 0);
}
inline Field Int(std::string_view k, int64_t v) { return Field(k, Field::Kind::kInt, {}, v, 0); }
inline Field Uint(std::string_view k, uint64_t v) {
  return Field(k, Field::Kind::kUint, {}, static_cast<int64_t>(v), 0);
}
inline Field Float(std::string_view k, double v) { return Field(k, Field::Kind::kFloat, {}, 0, v); }
inline Field Bool(std::string_view k, bool v) { return Field(k, Field::Kind::kBool, {}, v, 0); }
inline Field Dur(std::string_view k, std::chrono::nanoseconds v) {
  return Field(k, Field::Kind::kDuration, {}, v.count(), 0);
}

// Where and in which form entries go. Immutable once made; share it between loggers.
class Output;

enum class TimeLayout : uint8_t {
  kService,  // 2024-03-05T14:07:09.123UTC (local time, zone abbreviation)
  kKitchen,  // 2:07PM
};

struct ConsoleOptions {
  bool colors = false;
  TimeLayout time_layout = TimeLayout::kService;
  bool hide_caller = false;
  // Context and entry fields with these names are left out of every line.
  std::vector<std::string> hidden_fields;
};

// One JSON object per line into `sink`.
std::shared_ptr<const Output> JsonOutput(std::shared_ptr<spdlog::sinks::sink> sink);
// The console form into `sink`.
std::shared_ptr<const Output> ConsoleOutput(std::shared_ptr<spdlog::sinks::sink> sink,
                                            ConsoleOptions options = {});
// Process-wide sinks of standard output and standard error (one each, shared).
std::shared_ptr<spdlog::sinks::sink> StdoutSink();
std::shared_ptr<spdlog::sinks::sink> StderrSink();

// The time field's text for `t`: 2024-03-05T14:07:09.123UTC in the local time zone.
std::string FormatTime(std::chrono::system_clock::time_point t);

class Logger;

// One log entry being built. Returned by Logger::Info() etc.; use it within the statement (it
// refers to its logger). Not shared between threads.
class [[nodiscard]] Event {
 public:
  Event(Event&&) = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&&) = delete;

  // False when this entry will not be written (below the level, or sampled out).
  bool Enabled() const { return logger_ != nullptr; }

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  Event& Time(std::string_view key, std::chrono::system_clock::time_point value);
  Event& Strs(std::string_view key, const std::vector<std::string>& values);
  // The error's whole chain ("failed to x: eof") under "error".
  Event& Err(const base::Error& err);
  // Nothing for an absent error.
  Event& Err(const std::optional<base::Error>& err);
  // Any value fmt can format, written as text.
  template <typename T>
  Event& Any(std::string_view key, const T& value) {
    if (logger_ != nullptr) {
      fmt::basic_memory_buffer<char, 128> b;
      fmt::format_to(std::back_inserter(b), "{}", value);
      Str(key, std::string_view(b.data(), b.size()));
    }
    return *this;
  }

  // Writes the entry with `message`.
  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (logger_ == nullptr) return;
    fmt::basic_memory_buffer<char, 256> b;
    fmt::format_to(std::back_inserter(b), format, std::forward<Args>(args)...);
    Msg(std::string_view(b.data(), b.size()));
  }
  // Writes the entry without a message.
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Event(const Logger* logger, Level level, Caller caller)
      : logger_(logger), level_(level), caller_(caller) {}
  bool Hidden(std::string_view key) const;
  void Key(std::string_view key);

  const Logger* logger_;  // nullptr: inert
  Level level_;
  Caller caller_;
  fmt::basic_memory_buffer<char, 384> fields_;
};

class Logger {
 public:
  // A logger that writes nothing (level disabled, no output).
  Logger();

  // A new logger writing to `output` at `level`, with no fields.
  static Logger Make(std::shared_ptr<const Output> output, Level level);

  // Derived loggers: the same settings with more context fields, another level, output,
  // sampler, or with the timestamp / caller switched.
  Logger With(std::initializer_list<Field> fields) const;
  Logger WithLevel(Level level) const;
  Logger WithOutput(std::shared_ptr<const Output> output) const;
  Logger WithTimestamp(bool on) const;
  Logger WithCaller(bool on) const;
  // Lets at most `burst` entries through per `period`; the others are dropped. Loggers derived
  // from the result share its budget.
  Logger Sampled(std::chrono::nanoseconds period, uint32_t burst = 1) const;

  Level level() const { return level_; }
  bool Enabled(Level level) const;

  Event Trace(Caller c = Caller::Here()) const { return Start(Level::kTrace, c); }
  Event Debug(Caller c = Caller::Here()) const { return Start(Level::kDebug, c); }
  Event Info(Caller c = Caller::Here()) const { return Start(Level::kInfo, c); }
  Event Warn(Caller c = Caller::Here()) const { return Start(Level::kWarn, c); }
  Event Error(Caller c = Caller::Here()) const { return Start(Level::kError, c); }
  // Writes the entry, flushes, and ends the process with status 1.
  Event Fatal(Caller c = Caller::Here()) const { return Start(Level::kFatal, c); }
  Event At(Level level, Caller c = Caller::Here()) const { return Start(level, c); }

  // Flushes the output's sink.
  void Flush() const;

 private:
  friend class Event;
  // What one With(), WithOutput() or Sampled() call added (fields, output or sampler), linked to
  // what its logger had: deriving a logger copies no earlier field, and the node carries its
  // output and sampler along, so that a copy of a logger is one reference count, not one for each
  // part (copies are made on every task and request, from many threads at once).
  struct Node;
  struct Sampler;
  Event Start(Level level, Caller c) const;
  const Output* output() const;

  std::shared_ptr<const Node> node_;
  // Calls fn for every context field, oldest first.
  template <typename Fn>
  void ForEachField(Fn&& fn) const;
  Level level_ = Level::kDisabled;
  bool timestamp_ = true;
  bool caller_ = false;
};

// The process-wide default logger: the console form on standard output, colours off, the
// service time format, level trace, timestamp on, caller off. SetDefault replaces it (the
// command line does, once, at start).
Logger Default();
void SetDefault(const Logger& logger);

// The service's base logger. With debug: level debug, timestamp and caller. Without: level
// info, timestamp, caller and the field "repo" = "nelvora/zolvex-server".
Logger New(bool debug = false);

extern const char kRepoField[];  // "repo"
extern const char kRepoName[];   // "nelvora/zolvex-server"
// The key-value client's closed-client error text, treated as shutdown noise by LogError.
extern const char kClientClosedText[];  // "redis: client is closed"

// Logs `err` with `message`: warn when it is, or wraps, a cancelled context or the key-value
// client's closed-client error; error otherwise (a passed deadline included). No error, no
// entry.
void LogError(const base::Error& err, std::string_view message, const Logger& log,
              Caller c = Caller::Here());
void LogError(const std::optional<base::Error>& err, std::string_view message, const Logger& log,
              Caller c = Caller::Here());

}  // namespace zolvex::logging
