// Structured, levelled logging for the key-value server. InitLogger sets the process-wide
// settings (minimum level, output form, build label); a Provider is an immutable value carrying
// a base logger with common fields ("Build", and the scope fields "Address", "ID", "Database",
// "Cluster") and hands each part of the server its own logger with "Pkg" set to the part's name.
//
// Output lines carry a time such as 2026-01-05T09:04:05.123UTC and the caller as a path
// relative to the key-value server's root with its line number. Providers and loggers are
// immutable values and may be used from any number of threads; the output is synchronised.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kv::shared::logging {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kDisabled };

// "trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled" (also "" for info
// is refused: a name is required).
base::Result<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level level);

using Field = std::pair<std::string, std::string>;

// Where lines go: console lines ("pretty") or JSON lines ("json").
struct Output {
  std::shared_ptr<spdlog::logger> sink;
  bool json = false;
};

class Logger {
 public:
  Logger() = default;  // writes nothing
  Logger(std::shared_ptr<const Output> out, Level level, std::vector<Field> fields)
      : out_(std::move(out)), level_(level), fields_(std::move(fields)) {}

  // A logger with one more field.
  Logger With(std::string key, std::string value) const;
  // A logger that writes only at `level` and above (also bounded by the process-wide level).
  Logger WithLevel(Level level) const;
  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {},
           const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  void Trace(std::string_view msg, std::initializer_list<Field> fields = {},
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Log(Level::kTrace, msg, fields, file, line);
  }
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Log(Level::kDebug, msg, fields, file, line);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Log(Level::kInfo, msg, fields, file, line);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Log(Level::kWarn, msg, fields, file, line);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Log(Level::kError, msg, fields, file, line);
  }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::shared_ptr<const Output> out_;
  Level level_ = Level::kDisabled;
  std::vector<Field> fields_;
};

// The last settings InitLogger applied.
struct LoggerConf {
  std::string Level;
  std::string Format;
  std::string Build;
};

inline constexpr std::string_view kUnknownFormat = "Unknown log format: ";

// Sets the process-wide minimum level (even when the format is then refused), the output form
// ("json": JSON lines on standard error; "pretty": console lines on standard output) and the
// build label (empty: "HEAD").
base::Status InitLogger(std::string_view level, std::string_view format, std::string_view build);
std::optional<LoggerConf> CurrentLoggerConf();
Level ProcessLevel();
// The logger of the platform's plain text output ("Pkg" = "StdLog").
Logger StdLog();

class Provider {
 public:
  // A provider whose loggers write to `sink` (tests, embedders).
  static Provider WithSink(std::shared_ptr<spdlog::sinks::sink> sink, bool json,
                           Level level = Level::kTrace);
  // A provider whose loggers write nothing.
  static Provider Disabled();

  // The part's logger: the base logger plus "Pkg" = part.
  logging::Logger Logger(std::string_view part) const;
  Provider With(std::string key, std::string value) const;
  Provider WithAddress(std::string v) const { return With("Address", std::move(v)); }
  Provider WithId(std::string v) const { return With("ID", std::move(v)); }
  Provider WithDatabase(std::string v) const { return With("Database", std::move(v)); }
  Provider WithCluster(std::string v) const { return With("Cluster", std::move(v)); }

  const logging::Logger& Base() const { return base_; }

 private:
  friend Provider NewProvider();
  explicit Provider(logging::Logger base) : base_(std::move(base)) {}
  logging::Logger base_;
};

// The process-wide logger with "Build" = the current build label ("" before any InitLogger).
Provider NewProvider();
// NewProvider plus "Address" = "localhost", made once at start (the ACL part's source).
const Provider& DefaultProvider();

// The caller text of a source path: relative to the key-value server's root when below it.
std::string CallerText(const char* file, int line);
// The time text of a point in time: 2026-01-05T09:04:05.123UTC.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace kv::shared::logging
