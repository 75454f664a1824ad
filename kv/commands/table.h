// The command table: every command name the key-value server knows, with its Command word.
// It is filled once, on first use, by the family registration functions and closed; from then
// on it never changes and every function here may be called from any thread without locks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kv/commands/command.h"

namespace kv::commands {

// Map from upper-case name to word. A miss means the zero word (see Lookup).
using CommandMap = absl::flat_hash_map<std::string, Command>;
const CommandMap& CommandsByName();

// The word registered under this exact (upper-case) name, or the zero word.
Command Lookup(std::string_view name);

// Names in ID order; NumCommands() is its size.
const std::vector<std::string>& Names();
size_t NumCommands();

// The registered name for these bytes, compared ignoring ASCII case; the view refers to the
// table's own string, which lives as long as the process. Never allocates.
std::optional<std::string_view> Canonical(std::string_view name);

// The registered name of an ID below NumCommands(); an empty view for any other ID.
std::string_view Name(uint16_t id);

// The word reported for a request refused before it reaches the table: ID = NumCommands(),
// type 0, weight 1, flags FlagRead and FlagNoRest.
Command Invalid();

// Whether this invocation may block. `args` excludes the command name.
bool IsBlocking(Command command, std::span<const std::string> args);

namespace internal {

// Registration during start-up. Registering once the table is closed stops the process.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual void Register(std::string_view name, CommandType type,
                        std::initializer_list<Flag> flags) = 0;
};

// The weight a word's type and flags give it.
uint8_t getWeight(Command word);

}  // namespace internal
}  // namespace kv::commands
