// The front end's entry point: Parse turns Lua 5.1 source (with goto and ::labels::) into the
// chunk's statement list (lua/ast/ast.h), or returns the first lexical or syntax error.
//
// The error's text is the one users see:
//   "<source> line:<line>(column:<column>) near '<token>':   <message>\n"
//   "<source> at EOF:   <message>\n"            (when the end of the input had been read)
// Messages: the lexer's ("unterminated string", "Invalid token", ...), "syntax error" for a
// token the grammar refuses, "parse error" for an expression statement that is not a call, and
// "chunk has too many syntax levels" when the input nests deeper than the limits below.
//
// Parse keeps no state between calls and may run on several threads at once.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lua/ast/ast.h"

namespace lua::parse {

// Nested blocks, parentheses, calls, table constructors, function bodies and operand
// recursion together: the same bound Lua 5.1 puts on syntax levels.
inline constexpr int kMaxSyntaxLevels = 200;
// Height of the tree the parser builds (statements, blocks and expressions together, left-
// associative chains such as `a+b+c+...` or `a.b.c.d` included), so that the compiler and the
// tree's destructor may recurse over it safely. Room for 1,000-operand operator chains inside
// a few levels of statements and calls.
inline constexpr int kMaxTreeDepth = 2000;

inline constexpr std::string_view kSyntaxError = "syntax error";
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kTooManyLevels = "chunk has too many syntax levels";

// A lexical or syntax error. `pos` is where the scanner stood (line -1 once the end of the
// input had been read); `token` the text shown after "near".
struct Error {
  ast::Position pos;
  std::string message;
  std::string token;

  // The text above, ending with a line feed.
  std::string ToString() const;
};

// Parses `source` under the chunk name `name` (which becomes every position's source). On
// failure the base::Error's message is Error::ToString(); `detail`, when given, receives the
// structured error.
base::Result<ast::StmtList> Parse(std::string_view source, std::string_view name,
                                  Error* detail = nullptr);

// Reads the whole stream, then parses it as above.
base::Result<ast::StmtList> Parse(std::istream& reader, std::string_view name,
                                  Error* detail = nullptr);

}  // namespace lua::parse
