// The lexer: turns Lua source bytes into tokens (ast::Token) for the parser and raises lexical
// errors in the same record as syntax errors (parse::Error). Most code wants Parse
// (lua/parse/parse.h); the lexer is public for tests and tools that need the token stream.
//
// Token kinds: the numbers below, a single character's code for one-character tokens
// ("#%()*+,-./:;<=>[]^{}"), or kEOF at the end of the input. Numbers keep their text as written,
// except that one leading zero before a decimal digit is dropped ("00123" -> "0123",
// "0123" -> "123"); the compiler converts the text. Strings are decoded.
//
// A Lexer reads one source and is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lua/ast/ast.h"
#include "lua/parse/parse.h"

namespace lua::parse {

inline constexpr int TAnd = 57346;
inline constexpr int TBreak = 57347;
inline constexpr int TDo = 57348;
inline constexpr int TElse = 57349;
inline constexpr int TElseIf = 57350;
inline constexpr int TEnd = 57351;
inline constexpr int TFalse = 57352;
inline constexpr int TFor = 57353;
inline constexpr int TFunction = 57354;
inline constexpr int TIf = 57355;
inline constexpr int TIn = 57356;
inline constexpr int TLocal = 57357;
inline constexpr int TNil = 57358;
inline constexpr int TNot = 57359;
inline constexpr int TOr = 57360;
inline constexpr int TReturn = 57361;
inline constexpr int TRepeat = 57362;
inline constexpr int TThen = 57363;
inline constexpr int TTrue = 57364;
inline constexpr int TUntil = 57365;
inline constexpr int TWhile = 57366;
inline constexpr int TGoto = 57367;
inline constexpr int TEqeq = 57368;
inline constexpr int TNeq = 57369;
inline constexpr int TLte = 57370;
inline constexpr int TGte = 57371;
inline constexpr int T2Comma = 57372;
inline constexpr int T3Comma = 57373;
inline constexpr int T2Colon = 57374;
inline constexpr int TIdent = 57375;
inline constexpr int TNumber = 57376;
inline constexpr int TString = 57377;
inline constexpr int kEOF = -1;

// The name of a token kind: "TAnd" ... "TString", the character itself for a one-character
// token, "EOF" for the end of input.
std::string_view TokenName(int type);

// Thrown inside the front end to unwind to Parse; never escapes Parse.
struct ErrorException {
  Error error;
};

// The byte reader with its position (Position::line from 1, -1 once the end has been read;
// column = bytes consumed on the current line).
class Scanner {
 public:
  Scanner(std::string_view source, std::string_view name);

  // The next byte (CR, LF, CR LF and LF CR each come back as one '\n' and count one line), or
  // -1 at the end.
  int Next();
  // The next byte without consuming it, or -1.
  int Peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }

  const ast::Position& Pos() const { return pos_; }

  // An error at the current position.
  [[noreturn]] void Error(std::string_view token, std::string_view message) const;
  // An error at the token's position, showing the token's text.
  [[noreturn]] static void TokenError(const ast::Token& token, std::string_view message);

  // Scans one token into `tok` (its str buffer is reused). Sets *pnewline as the lexer's
  // PNewLine rule says, given the kind of the previous token.
  void Scan(ast::Token& tok, int prev_type, bool* pnewline);

 private:
  void Newline(int ch);
  void ScanIdent(int ch, std::string& buf);
  void ScanNumber(int ch, std::string& buf);
  void ScanString(int quote, std::string& buf);
  // After "[" (already read): reads the level, the opening bracket and the body.
  void ScanMultilineString(std::string& buf, bool comment);
  void SkipComment();

  const char* p_;
  const char* end_;
  ast::Position pos_;
};

// What the parser sees: the current token and the kind before it.
class Lexer {
 public:
  Lexer(std::string_view source, std::string_view name) : scanner_(source, name) {
    token_.pos.source = std::string(name);
  }

  // The next token's kind, 0 at the end of the input (Token() then stays the last real token).
  int Lex();

  const ast::Token& Token() const { return token_; }
  int PrevTokenType() const { return prev_type_; }
  // True while the current token is "(", the token before it was ")" and a line break stands
  // between them.
  bool PNewLine() const { return pnewline_; }
  const Scanner& GetScanner() const { return scanner_; }

  // Raises `message` at the scanner's position with the current token's text.
  [[noreturn]] void Error(std::string_view message) const;
  // Raises `message` at the token's own position with its text.
  [[noreturn]] void TokenError(const ast::Token& token, std::string_view message) const {
    Scanner::TokenError(token, message);
  }

 private:
  Scanner scanner_;
  ast::Token token_;
  ast::Token scratch_;
  int prev_type_ = 0;
  bool pnewline_ = false;
};

}  // namespace lua::parse
