#include "cli/flags/flags.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace zolvex::cli::flags {
namespace {

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Integers as the option parser reads them: an optional sign, then decimal, 0x hex, 0o or a
// leading 0 octal, 0b binary; underscores only between digits of a prefixed form.
base::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return base::Error(kParseError);
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    char c = static_cast<char>(s[i + 1] | 0x20);
    if (c == 'x')
      base = 16, i += 2, prefixed = true;
    else if (c == 'o')
      base = 8, i += 2, prefixed = true;
    else if (c == 'b')
      base = 2, i += 2, prefixed = true;
    else
      base = 8, i += 1, prefixed = true;
  }
  if (i >= s.size()) return base::Error(kParseError);
  unsigned __int128 v = 0;
  bool last_underscore = true;
  bool any = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prefixed || last_underscore) return base::Error(kParseError);
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = (c | 0x20) - 'a' + 10;
    else
      return base::Error(kParseError);
    if (d >= base) return base::Error(kParseError);
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
    last_underscore = false;
    any = true;
  }
  if (!any || last_underscore) return base::Error(kParseError);
  const unsigned __int128 max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (v > max + 1) return base::Error(kRangeError);
    return v == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  if (v > max) return base::Error(kRangeError);
  return static_cast<int64_t>(v);
}

}  // namespace

FlagSet::FlagSet(std::string name, OnError on_error, std::ostream& err)
    : name_(std::move(name)), on_error_(on_error), err_(err) {}

void FlagSet::Int(const std::string& name, int64_t* target, std::string usage) {
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.default_text = std::to_string(*target);
  f.set = [target](std::string_view v) -> base::Status {
    auto n = ParseInt(v);
    if (!n.ok()) return n.error();
    *target = *n;
    return base::Ok();
  };
  flags_[name] = std::move(f);
}

void FlagSet::String(const std::string& name, std::string* target, std::string usage) {
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.default_text = *target;
  f.is_string = true;
  f.set = [target](std::string_view v) -> base::Status {
    *target = std::string(v);
    return base::Ok();
  };
  flags_[name] = std::move(f);
}

base::Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(std::string(name));
  if (it == flags_.end()) return base::Error("no such flag -" + std::string(name));
  ZV_RETURN_IF_ERROR(it->second.set(value));
  set_.insert(it->first);
  return base::Ok();
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : flags_) fn(f);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    out << "  -" << name << (f.is_string ? " string" : " int") << "\n    \t" << f.usage;
    if (f.is_string ? !f.default_text.empty() : f.default_text != "0") {
      out << " (default " << (f.is_string ? Quote(f.default_text) : f.default_text) << ")";
    }
    out << "\n";
  }
}

base::Status FlagSet::fail(const std::string& message) {
  err_ << message << "\n";
  PrintDefaults(err_);
  err_.flush();
  if (on_error_ == OnError::kExit) std::exit(2);
  return base::Error(message);
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the options
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + a);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      if (!flags_.count(name)) {
        PrintDefaults(err_);
        err_.flush();
        if (on_error_ == OnError::kExit) std::exit(0);
        return base::Error("flag: help requested");
      }
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto st = Set(name, *value); !st.ok()) {
      return fail("invalid value " + Quote(*value) + " for flag -" + name + ": " +
                  st.error().Message());
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

base::Status EnvVarsToFlags(FlagSet& set, std::string_view prefix) {
  std::optional<std::string> failure;
  set.VisitAll([&](FlagSet::Flag& f) {
    std::string var = std::string(prefix) + "_";
    for (char c : f.name) {
      var += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const char* value = std::getenv(var.c_str());
    if (value != nullptr && !failure && !set.IsSet(f.name)) {
      if (auto st = set.Set(f.name, value); !st.ok()) {
        failure = "invalid value " + Quote(value) + " for environment variable " + var + ": " +
                  st.error().Message();
      }
    }
    f.usage += " [env " + var + "]";
  });
  if (!failure) return base::Ok();
  std::ostream& err = set.Output();
  err << *failure << "\n";
  set.PrintDefaults(err);
  err.flush();
  if (set.ErrorHandling() == FlagSet::OnError::kExit) std::exit(2);
  return base::Error(*failure);
}

}  // namespace zolvex::cli::flags
