// The JSON request body of a REST command: an array of strings such as ["SET","key","value"]
// (the command name first, upper-cased), and the array of such arrays of "/pipeline" and
// "/multi-exec". JsonReader gives the tokens of a JSON text one at a time (commas and colons
// consumed), so a body is parsed as a token stream without building a tree. Numbers become
// their plain decimal text, booleans "true"/"false"; null, arrays and objects are refused as
// arguments. Pure; one thread per reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::rest {

// The one error value of an empty command array ("ERR empty command"); compared with Is.
const base::Error& ErrEmptyCommand();
// The error of a body over the HTTP body limit ("http: request body too large").
const base::Error& ErrBodyTooLarge();
// Errors about the JSON type of one argument (null, a nested array or object).
inline constexpr std::string_view kNullArgs = "ERR null args are not supported";
inline constexpr std::string_view kUnsupportedArg = "ERR unsupported arg type: ";
bool IsArgParseError(const base::Error& e);

struct JsonToken {
  enum Kind { kDelim, kString, kNumber, kBool, kNull } kind = kNull;
  char delim = 0;     // '[', ']', '{' or '}'
  std::string text;   // a string's decoded bytes
  double number = 0;  // a number
  bool flag = false;  // a boolean
};

class JsonReader {
 public:
  // `too_large`: the input was cut at the body limit; reading past its end fails with
  // ErrBodyTooLarge instead of the end of input.
  explicit JsonReader(std::string_view in, bool too_large = false)
      : in_(in), too_large_(too_large) {}

  // The next token; the end of input is the error "EOF" (before any token) or
  // "unexpected EOF".
  base::Result<JsonToken> Next();
  // The next non-blank byte, not consumed; an error at the end of input.
  base::Result<char> Peek();
  // Bytes consumed so far.
  int64_t Offset() const { return static_cast<int64_t>(pos_); }
  // Whether the reader is at the end of its input (blanks skipped).
  bool AtEnd();

 private:
  base::Error EndError() const;
  base::Error SyntaxError(std::string_view what) const;
  void SkipBlanks();
  base::Result<JsonToken> Value();
  base::Result<std::string> String();

  std::string_view in_;
  size_t pos_ = 0;
  bool too_large_;
  bool started_ = false;
  // Open containers; for each whether a value was read in it (a comma must come next).
  std::vector<std::pair<char, bool>> stack_;
};

struct CmdAndArgs {
  std::string cmd;
  std::vector<std::string> args;
};

// The text of an argument token (strings as they are, numbers in plain decimal notation).
base::Result<std::string> StringifyJsonToken(const JsonToken& t);
base::Status ReadJsonArrayStart(JsonReader& r);
base::Status ReadJsonArrayEnd(JsonReader& r);
base::Status EnsureJsonEof(JsonReader& r);
base::Status FinishJsonArray(JsonReader& r);
// One array of strings; `size` gets the total length of the strings read.
base::Result<std::vector<std::string>> ReadStringArgsArray(JsonReader& r, int64_t* size);
// One command array: the name upper-cased (Unicode case mapping) and its arguments.
base::Result<CmdAndArgs> ParseCmdAndArgsArray(JsonReader& r, int64_t* size);
// A whole single-command body that must be exactly one array.
base::Result<CmdAndArgs> ParseBodyAsCmdAndArgs(std::string_view body, bool too_large,
                                               int64_t* size);

}  // namespace kv::rest
