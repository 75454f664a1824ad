// A command-line option set in the manner of the command's users expect: options written with
// one or two dashes, "-name value" or "-name=value", parsing stops at the first argument that
// is not an option (or after "--"). EnvVarsToFlags lets environment variables supply values
// before the command line is parsed. An option set belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/result.h"

namespace zolvex::cli::flags {

class FlagSet {
 public:
  // What a parse error does: print and end the process (status 2), or return the error.
  enum class OnError { kExit, kReturn };

  FlagSet(std::string name, OnError on_error, std::ostream& err);

  void Int(const std::string& name, int64_t* target, std::string usage);
  void String(const std::string& name, std::string* target, std::string usage);

  // Sets an option from text with its own parser and marks it set. Errors: "no such flag -x"
  // or the parser's error ("parse error", "value out of range").
  base::Status Set(std::string_view name, std::string_view value);
  bool IsSet(std::string_view name) const { return set_.count(std::string(name)) > 0; }

  // Parses the arguments (without the command's own name). -h or -help prints the listing and
  // ends the process with status 0; other errors follow OnError.
  base::Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    bool is_string = false;
    std::function<base::Status(std::string_view)> set;
  };
  // Every declared option in name order.
  void VisitAll(const std::function<void(Flag&)>& fn);
  // "Usage of <name>:" and one entry per option.
  void PrintDefaults(std::ostream& out) const;
  std::ostream& Output() { return err_; }
  OnError ErrorHandling() const { return on_error_; }

 private:
  base::Status fail(const std::string& message);

  std::string name_;
  OnError on_error_;
  std::ostream& err_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> set_;
  std::vector<std::string> rest_;
};

// Applies the environment variables "<prefix>_<NAME>" (the option's name upper-cased, "-" as
// "_") to the options not already set, and appends " [env <variable>]" to every usage text. A
// bad value prints "invalid value %q for environment variable %s: %v" and the listing, then
// ends the process with status 2 (OnError::kExit) or returns the error (kReturn); no later
// variable is applied once one has failed.
base::Status EnvVarsToFlags(FlagSet& set, std::string_view prefix);

using base::Quote;

}  // namespace zolvex::cli::flags
