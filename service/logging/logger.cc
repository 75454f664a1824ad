/*
 * Turns a chain of calls ending in Msg into one finished line, JSON or console text, and hands it
 * to an spdlog sink. A Logger is a small value: a pointer to an unchanging chain of nodes with
 * context fields, output and sampler, plus a level and two flags. Start decides once whether an
 * entry is written; if not, the Event gets a null logger and its calls do nothing. Otherwise each
 * field is rendered as it is added, and Msg builds the line, writes it and, at fatal level, ends
 * the process. A default logger for the process is kept behind a mutex.
 */
#include "service/logging/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/json_escape.h"
#include "service/logging/duration.h"
#include "service/util/context/context.h"

namespace zolvex::logging {

const char kRepoField[] = "repo";
const char kRepoName[] = "nelvora/zolvex-server";
// IsShutdownNoise compares whole messages with this text, so it has to match the client's wording
// exactly.
const char kClientClosedText[] = "redis: client is closed";

using Buffer = fmt::basic_memory_buffer<char, 384>;

namespace {

enum class Format : uint8_t { kJson, kConsole };

void Append(Buffer& b, std::string_view s) { b.append(s.data(), s.data() + s.size()); }
// A template because the entry line and the small buffers of CallerText, FormatTime and
// Event::Time have different inline sizes and so different types.
template <typename B>
void AppendTo(B& b, std::string_view s) {
  b.append(s.data(), s.data() + s.size());
}

template <typename B>
void AppendJsonString(B& b, std::string_view s) {
  base::AppendJsonString(b, s, base::kJsonMinimal);
}

// Console values: bare unless they would be ambiguous on the line.
template <typename B>
void AppendConsoleString(B& b, std::string_view s) {
  // An empty value is quoted too, so that a key is not left with nothing after its equals sign.
  // The value paid stays bare, while one with a space in it is quoted.
  bool quote = s.empty();
  for (char c : s) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
      quote = true;
      break;
    }
  }
  if (quote) {
    AppendJsonString(b, s);
  } else {
    AppendTo(b, s);
  }
}

// JSON has no notation for NaN or the infinities, so there they become quoted strings; the console
// gets the same words bare.
template <typename B>
void AppendFloat(B& b, double v, Format f) {
  if (std::isfinite(v)) {
    fmt::format_to(std::back_inserter(b), "{}", v);
  } else {
    const char* t = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    if (f == Format::kJson) {
      AppendJsonString(b, t);
    } else {
      AppendTo(b, t);
    }
  }
}

template <typename B>
void AppendString(B& b, std::string_view s, Format f) {
  if (f == Format::kJson) {
    AppendJsonString(b, s);
  } else {
    AppendConsoleString(b, s);
  }
}

// Every kind needs a case here: the key is already written by the time this runs, so a kind
// without one would leave a key with no value.
template <typename B>
void AppendValue(B& b, const Field& field, Format f) {
  switch (field.kind()) {
    case Field::Kind::kString:
      AppendString(b, field.str(), f);
      break;
    case Field::Kind::kInt:
      fmt::format_to(std::back_inserter(b), "{}", field.integer());
      break;
    case Field::Kind::kUint:
      // The unsigned value sits in the signed slot and the cast restores it: a stored -1 prints as
      // 18446744073709551615.
      fmt::format_to(std::back_inserter(b), "{}", static_cast<uint64_t>(field.integer()));
      break;
    case Field::Kind::kFloat:
      AppendFloat(b, field.real(), f);
      break;
    case Field::Kind::kBool:
      AppendTo(b, field.integer() != 0 ? "true" : "false");
      break;
    case Field::Kind::kDuration:
      // Durations are written as text, quoted in JSON: 1500000000 ns gives 1.5s.
      AppendString(b, FormatDuration(std::chrono::nanoseconds(field.integer())), f);
      break;
  }
}

// Indexed by LevelIndex, like kLevelColors and the names in LevelName, so a new level needs an
// entry at the same place in all three.
const char* const kConsoleLevels[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "???"};
const char* const kLevelColors[] = {"\x1b[35m",        "\x1b[33m",        "\x1b[32m", "\x1b[31m",
                                    "\x1b[1m\x1b[31m", "\x1b[1m\x1b[31m", ""};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGray = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBold = "\x1b[1m";

// The shift by one puts kTrace at index 0 and kDisabled at index 6, the order in which the tables
// are written.
int LevelIndex(Level l) { return static_cast<int>(l) + 1; }

spdlog::level::level_enum SpdLevel(Level l) {
  switch (l) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kDisabled:
      break;
  }
  return spdlog::level::off;
}

// The repository root as a prefix of source paths: three levels above this file, plus "/".
const std::string& RootPrefix() {
  // For the build path /src/service/logging/logger.cc the loop cuts logger.cc, logging and
  // service, and the result is /src/. A path with fewer than three slashes gives an empty prefix,
  // and AppendCaller then shortens nothing. The count of three depends on how deep this file lies
  // in the tree.
  static const std::string root = [] {
    std::string p = __FILE__;
    for (int i = 0; i < 3; ++i) {
      size_t slash = p.find_last_of('/');
      if (slash == std::string::npos) return std::string();
      p.resize(slash);
    }
    return p + "/";
  }();
  return root;
}

template <typename B>
void AppendCaller(B& b, const Caller& c) {
  std::string_view file = c.file == nullptr ? std::string_view("???") : std::string_view(c.file);
  const std::string& root = RootPrefix();
  if (!root.empty() && file.size() > root.size() && file.substr(0, root.size()) == root) {
    file.remove_prefix(root.size());
  }
  AppendTo(b, file);
  b.push_back(':');
  fmt::format_to(std::back_inserter(b), "{}", c.line);
}

// Per thread, the date-and-time part of the current second, so that most entries need no
// calendar conversion.
struct TimeCache {
  int64_t second = INT64_MIN;
  char service[40];  // 2024-03-05T14:07:09
  size_t service_len = 0;
  char zone[16];
  size_t zone_len = 0;
  char kitchen[16];  // 2:07PM
  size_t kitchen_len = 0;
};

// Returns the calling thread's cache, refilled when t lies in another second than the one held.
// The next call on the same thread may overwrite it, so AppendTime copies from it at once.
const TimeCache& TimeFor(std::chrono::system_clock::time_point t, int* millis) {
  thread_local TimeCache cache;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 as well. At -5 ms this gives second -1 and millisecond 995;
  // plain division would give second 0 and -5, which AppendTime could not write as digits.
  int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  *millis = static_cast<int>((ns - sec * 1000000000) / 1000000);
  if (sec != cache.second) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&tt, &tm);
    cache.service_len = strftime(cache.service, sizeof(cache.service), "%Y-%m-%dT%H:%M:%S", &tm);
    cache.zone_len = strftime(cache.zone, sizeof(cache.zone), "%Z", &tm);
    // Hours 0 and 12 both show as 12, and the 24-hour value picks the half of the day: 00:05 is
    // 12:05AM and 14:07 is 2:07PM.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    int n = snprintf(cache.kitchen, sizeof(cache.kitchen), "%d:%02d%s", hour12, tm.tm_min,
                     tm.tm_hour < 12 ? "AM" : "PM");
    cache.kitchen_len = n > 0 ? static_cast<size_t>(n) : 0;
    cache.second = sec;
  }
  return cache;
}

// The service layout adds three digits of milliseconds and the local zone's abbreviation, with no
// space between: 42 ms past the second in UTC gives 2024-03-05T14:07:09.042UTC. The kitchen layout
// stops at the minute.
template <typename B>
void AppendTime(B& b, std::chrono::system_clock::time_point t, TimeLayout layout) {
  int millis = 0;
  const TimeCache& c = TimeFor(t, &millis);
  if (layout == TimeLayout::kKitchen) {
    b.append(c.kitchen, c.kitchen + c.kitchen_len);
    return;
  }
  b.append(c.service, c.service + c.service_len);
  char ms[4] = {'.', static_cast<char>('0' + millis / 100),
                static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
  b.append(ms, ms + 4);
  b.append(c.zone, c.zone + c.zone_len);
}

}  // namespace

// The destination and form of entries. Loggers share it as a const object, and locking during a
// write is left to the sink.
class Output {
 public:
  Output(std::shared_ptr<spdlog::sinks::sink> sink, Format format, ConsoleOptions options)
      : sink_(std::move(sink)), format_(format), options_(std::move(options)) {
    // Msg builds the whole line, so the sink should add only its line end. The pattern is set on
    // the sink itself and therefore also holds for anything else that writes to it.
    if (sink_ != nullptr) sink_->set_pattern("%v");
    // A terminal or a pipe reader sees each entry as it is written.
    autoflush_ = sink_ != nullptr && (sink_ == StdoutSink() || sink_ == StderrSink());
  }
  bool autoflush() const { return autoflush_; }
  Format format() const { return format_; }
  const ConsoleOptions& options() const { return options_; }
  spdlog::sinks::sink* sink() const { return sink_.get(); }
  bool Hidden(std::string_view key) const {
    for (const auto& h : options_.hidden_fields) {
      if (h == key) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
  Format format_;
  ConsoleOptions options_;
  bool autoflush_ = false;
};

std::shared_ptr<const Output> JsonOutput(std::shared_ptr<spdlog::sinks::sink> sink) {
  return std::make_shared<const Output>(std::move(sink), Format::kJson, ConsoleOptions{});
}

std::shared_ptr<const Output> ConsoleOutput(std::shared_ptr<spdlog::sinks::sink> sink,
                                            ConsoleOptions options) {
  return std::make_shared<const Output>(std::move(sink), Format::kConsole, std::move(options));
}

std::shared_ptr<spdlog::sinks::sink> StdoutSink() {
  // One sink for the process, made at first use. Output compares its sink with this pointer to
  // decide on flushing, so a stdout sink made elsewhere is not flushed after each entry.
  static const auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> StderrSink() {
  static const auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return sink;
}

std::string_view LevelName(Level level) {
  static const char* const kNames[] = {"trace", "debug", "info",    "warn",
                                       "error", "fatal", "disabled"};
  int i = LevelIndex(level);
  return i >= 0 && i < 7 ? kNames[i] : "disabled";
}

std::string CallerText(const Caller& caller) {
  fmt::memory_buffer b;
  AppendCaller(b, caller);
  return fmt::to_string(b);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  fmt::memory_buffer b;
  AppendTime(b, t, TimeLayout::kService);
  return fmt::to_string(b);
}

// The context fields, outputs and samplers of a logger, one node for each derivation. A field is
// kept as its value: most loggers derived on a hot path (one per request or task) write nothing
// at their level, so a field is rendered only by an entry that is written, in the form of the
// output it goes to. A node is made in one allocation for a few short fields (keys and texts
// copied into its own buffer) and is never changed afterwards.
struct Logger::Node {
  Node() = default;
  // Not copyable, because fields and the views in it may point into the node's own inline arrays,
  // and a copy would still point into the old node.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  struct Value {
    std::string_view key;
    std::string_view str;  // kString only
    int64_t integer = 0;
    double real = 0;
    Field::Kind kind = Field::Kind::kString;
    Field view() const { return Field(key, kind, str, integer, real); }
  };
  // A field component=janitor takes one slot and 9 + 7 = 16 bytes of text, so it stays inline. A
  // fifth field moves the values to the heap and a 129th byte moves the text, each independently
  // of the other.
  static constexpr size_t kInlineFields = 4;
  static constexpr size_t kInlineText = 128;

  std::shared_ptr<const Node> parent;
  // Owned by the node that set them (Make, WithOutput, Sampled); every node below it points to
  // them, kept alive through `parent`.
  std::shared_ptr<const Output> own_output;
  std::shared_ptr<Sampler> own_sampler;
  const Output* output = nullptr;
  Sampler* sampler = nullptr;

  size_t count = 0;
  const Value* fields = nullptr;
  Value inline_fields[kInlineFields];
  char inline_text[kInlineText];
  std::unique_ptr<Value[]> heap_fields;
  std::unique_ptr<char[]> heap_text;

  // A node below `p` (which may be null) that has its output and sampler.
  static std::shared_ptr<Node> Below(const std::shared_ptr<const Node>& p) {
    auto n = std::make_shared<Node>();
    if (p != nullptr) {
      // Copied down so that an entry finds both in one step, without walking up the chain.
      n->output = p->output;
      n->sampler = p->sampler;
    }
    n->parent = p;
    return n;
  }

  // Meant for a new node that nobody shares yet. The caller's texts may be temporaries, so they
  // are copied. Their total is measured first because the buffer cannot be moved later without
  // breaking the views already made into it.
  void SetFields(std::initializer_list<Field> in) {
    size_t text = 0;
    for (const Field& f : in) {
      text += f.key().size() + (f.kind() == Field::Kind::kString ? f.str().size() : 0);
    }
    Value* v = inline_fields;
    if (in.size() > kInlineFields) {
      heap_fields = std::make_unique<Value[]>(in.size());
      v = heap_fields.get();
    }
    char* t = inline_text;
    if (text > kInlineText) {
      heap_text = std::make_unique<char[]>(text);
      t = heap_text.get();
    }
    auto copy = [&t](std::string_view s) {
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!s.empty()) std::memcpy(t, s.data(), s.size());
      std::string_view out(t, s.size());
      t += s.size();
      return out;
    };
    fields = v;
    count = in.size();
    for (const Field& f : in) {
      v->key = copy(f.key());
      if (f.kind() == Field::Kind::kString) v->str = copy(f.str());
      v->integer = f.integer();
      v->real = f.real();
      v->kind = f.kind();
      ++v;
    }
  }
};

// Calls fn for each context field, oldest derivation first. The walk runs from the newest node
// upwards, so nodes are collected and then read backwards: of 18 nodes with fields, chain holds
// the newest 16 and deep the oldest two, which is why deep is read first. Keys are not compared,
// so a key set twice is passed twice.
template <typename Fn>
void Logger::ForEachField(Fn&& fn) const {
  // Chains are short (a logger derived a few times); a deeper one is walked through a list.
  const Node* chain[16];
  size_t n = 0;
  std::vector<const Node*> deep;
  for (const Node* c = node_.get(); c != nullptr; c = c->parent.get()) {
    if (c->count == 0) continue;
    if (n < 16) {
      chain[n++] = c;
    } else {
      deep.push_back(c);
    }
  }
  for (size_t i = deep.size(); i-- > 0;) {
    for (size_t j = 0; j < deep[i]->count; ++j) fn(deep[i]->fields[j]);
  }
  for (size_t i = n; i-- > 0;) {
    for (size_t j = 0; j < chain[i]->count; ++j) fn(chain[i]->fields[j]);
  }
}

// Lets the first burst calls of a time window through. A window opens with the first call after
// the last one ran out, not on a fixed grid: with a period of 1 s and a burst of 2, calls at 0,
// 0.1 and 0.2 s give true, true and false, and a call at 1.3 s opens a new window.
struct Logger::Sampler {
  Sampler(std::chrono::nanoseconds p, uint32_t b) : period(p.count()), burst(b) {}
  bool Sample() {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t start = window_start.load(std::memory_order_acquire);
    if (now - start >= period) {
      // Several threads may see the window run out at once; only the one whose exchange succeeds
      // resets the count.
      if (window_start.compare_exchange_strong(start, now, std::memory_order_acq_rel)) {
        count.store(0, std::memory_order_release);
      }
    }
    return count.fetch_add(1, std::memory_order_acq_rel) < burst;
  }
  const int64_t period;
  const uint32_t burst;
  // Far enough back that the first call opens a window, yet only half the minimum, so that now -
  // start does not overflow.
  std::atomic<int64_t> window_start{INT64_MIN / 2};
  std::atomic<uint64_t> count{0};
};

Logger::Logger() = default;

Logger Logger::Make(std::shared_ptr<const Output> output, Level level) {
  Logger l;
  auto n = Node::Below(nullptr);
  // The raw pointer has to be taken before the move below empties output.
  n->output = output.get();
  n->own_output = std::move(output);
  l.node_ = std::move(n);
  l.level_ = level;
  return l;
}

// Null for a default-constructed logger, which has no node, or for one given a null output;
// Enabled is then false.
const Output* Logger::output() const { return node_ != nullptr ? node_->output : nullptr; }

Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger l = *this;
  if (fields.size() == 0) return l;
  auto n = Node::Below(node_);
  n->SetFields(fields);
  l.node_ = std::move(n);
  return l;
}

// Level, timestamp and caller are held in the Logger itself, so changing them on the copy needs no
// new node.
Logger Logger::WithLevel(Level level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

// Fields gathered so far are kept and will be rendered in the new output's form, since nodes hold
// values rather than text. The sampler is kept too.
Logger Logger::WithOutput(std::shared_ptr<const Output> output) const {
  Logger l = *this;
  auto n = Node::Below(node_);
  n->output = output.get();
  n->own_output = std::move(output);
  l.node_ = std::move(n);
  return l;
}

Logger Logger::WithTimestamp(bool on) const {
  Logger l = *this;
  l.timestamp_ = on;
  return l;
}

Logger Logger::WithCaller(bool on) const {
  Logger l = *this;
  l.caller_ = on;
  return l;
}

// Loggers derived from the result share this sampler and so use up one common burst. It replaces
// an inherited sampler rather than adding to it.
Logger Logger::Sampled(std::chrono::nanoseconds period, uint32_t burst) const {
  Logger l = *this;
  auto n = Node::Below(node_);
  n->own_sampler = std::make_shared<Sampler>(period, burst);
  n->sampler = n->own_sampler.get();
  l.node_ = std::move(n);
  return l;
}

// kDisabled ranks above the real levels, so without its own test an entry at that level would pass
// the comparison.
bool Logger::Enabled(Level level) const {
  return output() != nullptr && level != Level::kDisabled && level_ != Level::kDisabled &&
         level >= level_;
}

// The Event keeps a pointer to this logger, so the logger must live until Msg has run.
Event Logger::Start(Level level, Caller c) const {
  // A fatal entry is always written: the process ends either way.
  bool on = level == Level::kFatal ? output() != nullptr : Enabled(level);
  // If on is true there is an output and therefore a node to read. The sampler is asked last, so
  // entries below the level use up none of its burst.
  if (on && node_->sampler != nullptr && level != Level::kFatal && !node_->sampler->Sample()) {
    on = false;
  }
  return Event(on ? this : nullptr, level, c);
}

void Logger::Flush() const {
  const Output* out = output();
  if (out != nullptr && out->sink() != nullptr) out->sink()->flush();
}

bool Event::Hidden(std::string_view key) const {
  const Output& out = *logger_->output();
  return out.format() == Format::kConsole && out.Hidden(key);
}

// The separator goes before the key. Msg puts the level on the line first, so fields_ can be
// appended there unchanged.
void Event::Key(std::string_view key) {
  if (logger_->output()->format() == Format::kJson) {
    fields_.push_back(',');
    AppendJsonString(fields_, key);
    fields_.push_back(':');
  } else {
    fields_.push_back(' ');
    if (logger_->output()->options().colors) {
      Append(fields_, kCyan);
      Append(fields_, key);
      fields_.push_back('=');
      Append(fields_, kReset);
    } else {
      Append(fields_, key);
      fields_.push_back('=');
    }
  }
}

// Relies on a parameter named key and returns from the method that uses it. The null test must
// come first, because Hidden reads the logger. An entry that is off or a hidden field costs no
// rendering.
#define ZV_EVENT_FIELD(field_expr)                               \
  if (logger_ == nullptr || Hidden(key)) return *this;           \
  Key(key);                                                      \
  AppendValue(fields_, field_expr, logger_->output()->format()); \
  return *this

Event& Event::Str(std::string_view key, std::string_view value) {
  // Qualified because inside Event the bare name means the member, not the function that makes a
  // Field.
  ZV_EVENT_FIELD(logging::Str(key, value));
}
Event& Event::Int(std::string_view key, int64_t value) { ZV_EVENT_FIELD(logging::Int(key, value)); }
Event& Event::Uint(std::string_view key, uint64_t value) {
  ZV_EVENT_FIELD(logging::Uint(key, value));
}
Event& Event::Float(std::string_view key, double value) {
  ZV_EVENT_FIELD(logging::Float(key, value));
}
Event& Event::Bool(std::string_view key, bool value) { ZV_EVENT_FIELD(logging::Bool(key, value)); }
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  ZV_EVENT_FIELD(logging::Dur(key, value));
}

#undef ZV_EVENT_FIELD

Event& Event::Time(std::string_view key, std::chrono::system_clock::time_point value) {
  // Str repeats this test; making it here saves formatting a time that would be dropped.
  if (logger_ == nullptr || Hidden(key)) return *this;
  fmt::basic_memory_buffer<char, 64> t;
  AppendTime(t, value, TimeLayout::kService);
  return Str(key, std::string_view(t.data(), t.size()));
}

// Writes the list as one bracketed value. On the console an element is quoted under the same rule
// as a single value, and an empty list gives [].
Event& Event::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (logger_ == nullptr || Hidden(key)) return *this;
  Key(key);
  Format f = logger_->output()->format();
  fields_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) fields_.push_back(',');
    AppendString(fields_, values[i], f);
  }
  fields_.push_back(']');
  return *this;
}

Event& Event::Err(const base::Error& err) {
  // The key is fixed, so hiding error on the console hides these fields. Testing first also avoids
  // building the text for an entry that is off.
  if (logger_ == nullptr || Hidden("error")) return *this;
  return Str("error", err.ToString());
}

Event& Event::Err(const std::optional<base::Error>& err) {
  if (err.has_value()) Err(*err);
  return *this;
}

// JSON order is level, time, context fields, event fields, caller, message. The console has time,
// level, caller and message first and the fields last.
void Event::Msg(std::string_view message) {
  if (logger_ == nullptr) return;
  const Logger& l = *logger_;
  const Output& out = *l.output();
  auto now = std::chrono::system_clock::now();
  // Kept for each thread to save allocations. The sink receives a view into it, so a sink must not
  // log through a Logger on the same thread while it writes: the nested entry would overwrite this
  // line.
  thread_local Buffer line;
  line.clear();
  int li = LevelIndex(level_);
  if (out.format() == Format::kJson) {
    Append(line, "{\"level\":\"");
    Append(line, LevelName(level_));
    line.push_back('"');
    if (l.timestamp_) {
      Append(line, ",\"time\":\"");
      AppendTime(line, now, TimeLayout::kService);
      line.push_back('"');
    }
    l.ForEachField([&](const auto& f) {
      line.push_back(',');
      AppendJsonString(line, f.key);
      line.push_back(':');
      AppendValue(line, f.view(), Format::kJson);
    });
    line.append(fields_.data(), fields_.data() + fields_.size());
    if (l.caller_) {
      Append(line, ",\"caller\":\"");
      AppendCaller(line, caller_);
      line.push_back('"');
    }
    if (!message.empty()) {
      Append(line, ",\"message\":");
      AppendJsonString(line, message);
    }
    line.push_back('}');
  } else {
    const ConsoleOptions& o = out.options();
    if (l.timestamp_) {
      if (o.colors) Append(line, kGray);
      AppendTime(line, now, o.time_layout);
      if (o.colors) Append(line, kReset);
      line.push_back(' ');
    }
    if (o.colors) Append(line, kLevelColors[li]);
    Append(line, kConsoleLevels[li]);
    if (o.colors) Append(line, kReset);
    if (l.caller_ && !o.hide_caller) {
      line.push_back(' ');
      if (o.colors) Append(line, kBold);
      AppendCaller(line, caller_);
      if (o.colors) Append(line, kReset);
      if (o.colors) Append(line, kCyan);
      Append(line, " >");
      if (o.colors) Append(line, kReset);
    }
    if (!message.empty()) {
      line.push_back(' ');
      Append(line, message);
    }
    l.ForEachField([&](const auto& f) {
      // Context fields are filtered here because nodes know nothing of the output's form; event
      // fields were already filtered when they were added.
      if (out.Hidden(f.key)) return;
      line.push_back(' ');
      if (o.colors) Append(line, kCyan);
      Append(line, f.key);
      line.push_back('=');
      if (o.colors) Append(line, kReset);
      AppendValue(line, f.view(), Format::kConsole);
    });
    line.append(fields_.data(), fields_.data() + fields_.size());
  }
  if (out.sink() != nullptr) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, SpdLevel(level_),
                                 spdlog::string_view_t(line.data(), line.size()));
    // The sink is called directly, with no spdlog logger in between; the level and sampling
    // decisions were made in Start.
    out.sink()->log(msg);
    if (out.autoflush()) out.sink()->flush();
  }
  // _Exit runs no destructors or exit handlers, so the sink and the C streams are flushed by hand
  // first. The autoflush above covers only the shared stdout and stderr sinks.
  if (level_ == Level::kFatal) {
    if (out.sink() != nullptr) out.sink()->flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

namespace {

std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}

// Call with DefaultMu held. The object is never deleted, so it stays usable while static objects
// are destroyed at exit.
Logger& DefaultSlot() {
  static Logger* const logger =
      new Logger(Logger::Make(ConsoleOutput(StdoutSink(), ConsoleOptions{}), Level::kTrace));
  return *logger;
}

}  // namespace

// Returns a copy, so a later SetDefault does not affect loggers already obtained.
Logger Default() {
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void SetDefault(const Logger& logger) {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = logger;
}

// Starts from the current default and keeps its output and fields. The repo field is added only at
// info level; a debug logger goes without it.
Logger New(bool debug) {
  Logger l = Default().WithTimestamp(true).WithCaller(true);
  if (debug) return l.WithLevel(Level::kDebug);
  return l.WithLevel(Level::kInfo).With({Str(kRepoField, kRepoName)});
}

namespace {

bool IsShutdownNoise(const base::Error& err) {
  if (err.Is(util::context::Canceled())) return true;
  // Follows the causes, so a closed client is recognised however deeply its error was wrapped.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kClientClosedText) return true;
  }
  return false;
}

}  // namespace

// Errors that IsShutdownNoise accepts are logged as warnings, others as errors. The location c is
// handed on, so the entry names the place given to LogError and not this function.
void LogError(const base::Error& err, std::string_view message, const Logger& log, Caller c) {
  Level level = IsShutdownNoise(err) ? Level::kWarn : Level::kError;
  log.At(level, c).Err(err).Msg(message);
}

void LogError(const std::optional<base::Error>& err, std::string_view message, const Logger& log,
              Caller c) {
  if (err.has_value()) LogError(*err, message, log, c);
}

}  // namespace zolvex::logging
