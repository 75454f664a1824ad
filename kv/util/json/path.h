// JSONPath expressions of the JSON commands and the byte form of concrete paths.
//
// ParseJsonPathString reads a client's JSONPath text ("$.a.b[2]", "$..x", "$.a[0:2]",
// "$['a','b']", "$.a[?(@.price > 10)]") into a PathExpression. A concrete path (the root
// followed by member and index fragments only) has a byte form, written by PathToBytes and read
// back by BytesToPath, that names the stored fields of a document: "$", "$.a", "$.a[\"b c\"][1]".
// Everything here is a pure function over immutable values, safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kv/util/json/value.h"

namespace kv::util::json {

class Predicate;

// Paths longer than this are refused: the walker recurses once per fragment.
inline constexpr size_t kMaxPathFragments = 1024;

inline constexpr int64_t kSliceEndOpen = std::numeric_limits<int64_t>::max();

struct PathFragment {
  enum class Kind {
    kRoot,        // $
    kMember,      // .name, ['name'], ["name"]
    kIndex,       // [3], [-1]
    kWildcard,    // .* or [*]
    kDescendant,  // .. (followed by another fragment)
    kSlice,       // [start:end] or [start:end:step]
    kUnion,       // ['a','b'] or [0,2]
    kFilter,      // [?(predicate)]
    kBracket,     // markers the walker passes over without selecting anything
    kCurrent,
  };
  using UnionEntry = std::variant<std::string, int64_t>;

  Kind kind = Kind::kRoot;
  std::string key;                             // kMember
  int64_t index = 0;                           // kIndex
  std::vector<int64_t> slice;                  // kSlice: start, end and, when written, step
  std::vector<UnionEntry> entries;             // kUnion
  std::shared_ptr<const Predicate> predicate;  // kFilter

  static PathFragment Root() { return PathFragment{}; }
  static PathFragment Member(std::string k) {
    PathFragment f;
    f.kind = Kind::kMember;
    f.key = std::move(k);
    return f;
  }
  static PathFragment Index(int64_t i) {
    PathFragment f;
    f.kind = Kind::kIndex;
    f.index = i;
    return f;
  }
  static PathFragment Of(Kind k) {
    PathFragment f;
    f.kind = k;
    return f;
  }

  // The fragment in JSONPath notation ("$", ".a", "[\"b c\"]", "[2]", "[*]", "[1:3]" ...).
  std::string ToString() const;
  // The name of the fragment's kind ("root", "member", "descendant", ...).
  std::string_view KindName() const;
};

using PathExpression = std::vector<PathFragment>;

// The whole expression in JSONPath notation.
std::string ExpressionToString(const PathExpression& expr);

// A filter's condition over one value ("@" in the text).
class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool Holds(const Value& current) const = 0;
  virtual std::string ToString() const = 0;
};

inline constexpr std::string_view kErrEmptyPath = "the path cannot be empty";
inline constexpr std::string_view kErrLegacyPath =
    "the legacy path syntax is not supported. JSONPath must start with $";

// A client's path text: refused when empty or not starting with "$", else parsed after
// CleanupDotBeforeBracket.
base::Result<PathExpression> ParseJsonPathString(std::string_view text);

// The stored field name of a concrete path back into its fragments.
base::Result<PathExpression> BytesToPath(std::string_view bytes);

// Drops the dot of every ".[" whose dot is not itself preceded by a dot ("$.a.[0]" -> "$.a[0]").
std::string CleanupDotBeforeBracket(std::string_view text);

// Rewrites the lone dots of empty member keys in a stored field name as [""].
std::string ConvertEmptyChildToBracket(std::string_view name);

// The byte form of a concrete path. Any fragment other than root, member or index is a
// programming error and aborts.
std::string PathToBytes(const PathExpression& expr);
void AppendFragmentBytes(std::string& out, const PathFragment& f);

// Whether a member key is written after a dot (else in the bracket form).
bool IsPlainKey(std::string_view key);

// The JSON string body of `s` as member keys and REST replies carry it (no quotes).
void AppendStringEscaped(std::string& out, std::string_view s);

// The JSONPath parser itself, without the checks of ParseJsonPathString.
base::Result<PathExpression> ParseJsonPath(std::string_view text);

}  // namespace kv::util::json
