// Shebang is the parsed "#!" header line of a script or function library: the engine word,
// the library and script names and the flags, with the position where the body starts. The
// parser knows no engines or flags; its callers decide what they mean. Pure functions over
// their argument: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kv::scripting {

inline constexpr size_t kMaxScriptNameLen = 100;
inline constexpr size_t kMaxFlags = 10;
inline constexpr size_t kMaxFlagLen = 50;

// Returned by Parse for a text without a header line (compare by identity).
extern const base::Error ErrNoShebang;
// Returned by ParseLibrary when the header lacks the engine or the library name.
extern const base::Error ErrMissingLibraryName;

struct Shebang {
  std::string Code;  // the text from "#!" on
  std::string Library;
  std::string ScriptName;
  std::string Engine;
  std::vector<std::string> Flags;
  size_t codeIndex = 0;

  // The body the compiler receives.
  std::string_view CodeWithoutMeta() const {
    return std::string_view(Code).substr(codeIndex < Code.size() ? codeIndex : Code.size());
  }
  bool HasFlag(std::string_view f) const;
};

base::Result<Shebang> Parse(std::string_view text);
base::Result<Shebang> ParseLibrary(std::string_view text);
// At most 100 bytes, never ending inside a UTF-8 sequence.
std::string truncateName(std::string_view name);

}  // namespace kv::scripting
