/*
 * Splits source bytes into tokens. Lexer::Lex calls Scanner::Scan for one token at a time, and
 * Scan picks a Scan... helper from the first byte. Next is the step that counts lines, folds line
 * breaks and notices the end of input; loops that move p_ directly stay within one line and add to
 * the column themselves. Faults leave as a thrown ErrorException, so code after an Error call does
 * not run.
 */
#include "lua/parse/lexer.h"

#include <string>

namespace lua::parse {

namespace {

// Indexed by type - TAnd in TokenName, so the order has to follow the token constants from TAnd to
// TString.
constexpr std::string_view kKindNames[] = {
    "TAnd",      "TBreak", "TDo",     "TElse",   "TElseIf", "TEnd",   "TFalse",  "TFor",
    "TFunction", "TIf",    "TIn",     "TLocal",  "TNil",    "TNot",   "TOr",     "TReturn",
    "TRepeat",   "TThen",  "TTrue",   "TUntil",  "TWhile",  "TGoto",  "TEqeq",   "TNeq",
    "TLte",      "TGte",   "T2Comma", "T3Comma", "T2Colon", "TIdent", "TNumber", "TString",
};

// The keyword kind of a name, or TIdent.
int KeywordKind(std::string_view s) {
  // Keywords run from two bytes ("do") to eight ("function"). The test also keeps s[0] off an
  // empty name.
  if (s.size() < 2 || s.size() > 8) return TIdent;
  // Dispatch on the first byte keeps this to one or two comparisons.
  switch (s[0]) {
    case 'a':
      return s == "and" ? TAnd : TIdent;
    case 'b':
      return s == "break" ? TBreak : TIdent;
    case 'd':
      return s == "do" ? TDo : TIdent;
    case 'e':
      if (s == "else") return TElse;
      if (s == "elseif") return TElseIf;
      if (s == "end") return TEnd;
      return TIdent;
    case 'f':
      if (s == "false") return TFalse;
      if (s == "for") return TFor;
      if (s == "function") return TFunction;
      return TIdent;
    case 'g':
      return s == "goto" ? TGoto : TIdent;
    case 'i':
      if (s == "if") return TIf;
      if (s == "in") return TIn;
      return TIdent;
    case 'l':
      return s == "local" ? TLocal : TIdent;
    case 'n':
      if (s == "nil") return TNil;
      if (s == "not") return TNot;
      return TIdent;
    case 'o':
      return s == "or" ? TOr : TIdent;
    case 'r':
      if (s == "return") return TReturn;
      if (s == "repeat") return TRepeat;
      return TIdent;
    case 't':
      if (s == "then") return TThen;
      if (s == "true") return TTrue;
      return TIdent;
    case 'u':
      return s == "until" ? TUntil : TIdent;
    case 'w':
      return s == "while" ? TWhile : TIdent;
  }
  return TIdent;
}

// Static one-byte texts for single-character token names.
struct CharNames {
  char text[256];
};
// Built at compile time so that TokenName can return a view of any single byte that stays valid
// for the whole run.
constexpr CharNames kChars = [] {
  CharNames names{};
  for (int i = 0; i < 256; ++i) names.text[i] = static_cast<char>(i);
  return names;
}();

// These tests take an int so that the -1 of the end of input can be passed in and simply fails.
bool IsDecimal(int c) { return c >= '0' && c <= '9'; }
bool IsHex(int c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsIdentStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdent(int c) { return IsIdentStart(c) || IsDecimal(c); }

}  // namespace

std::string_view TokenName(int type) {
  if (type >= TAnd && type <= TString) return kKindNames[type - TAnd];
  if (type == kEOF) return "EOF";
  if (type >= 0 && type < 256) return std::string_view(&kChars.text[type], 1);
  return "?";
}

// ---- Scanner ----

Scanner::Scanner(std::string_view source, std::string_view name)
    : p_(source.data()), end_(source.data() + source.size()) {
  // The name is copied but the source is not: p_ and end_ point into the caller's bytes, which
  // must outlive the scanner. Column 0 means nothing on the line has been read, so its first byte
  // is column 1.
  pos_.source = std::string(name);
  pos_.line = 1;
  pos_.column = 0;
}

int Scanner::Next() {
  if (p_ >= end_) {
    // Line -1 marks the end of input, and Error::ToString turns it into "at EOF".
    pos_.line = -1;
    pos_.column = 0;
    return -1;
  }
  // The unsigned cast keeps byte 0xFF from looking like the -1 returned at the end.
  int ch = static_cast<unsigned char>(*p_++);
  if (ch == '\n' || ch == '\r') {
    Newline(ch);
    return '\n';
  }
  ++pos_.column;
  return ch;
}

void Scanner::Newline(int ch) {
  if (ch < 0) return;
  ++pos_.line;
  pos_.column = 0;
  int next = Peek();
  // A mixed pair counts as one break, so "\r\n" moves one line down while "\n\n" moves two.
  if ((ch == '\n' && next == '\r') || (ch == '\r' && next == '\n')) ++p_;
}

void Scanner::Error(std::string_view token, std::string_view message) const {
  throw ErrorException{parse::Error{pos_, std::string(message), std::string(token)}};
}

// Reports at the token's own position, where Error uses how far the scanner has read.
void Scanner::TokenError(const ast::Token& token, std::string_view message) {
  throw ErrorException{parse::Error{token.pos, std::string(message), token.str}};
}

void Scanner::ScanIdent(int ch, std::string& buf) {
  buf.push_back(static_cast<char>(ch));
  // The first byte was already taken and counted by Next. The rest is copied in one go, and since
  // identifiers hold no line breaks only the column needs adjusting.
  const char* start = p_;
  while (p_ < end_ && IsIdent(static_cast<unsigned char>(*p_))) ++p_;
  buf.append(start, p_);
  pos_.column += static_cast<int>(p_ - start);
}

void Scanner::ScanNumber(int ch, std::string& buf) {
  if (ch == '0') {
    int c = Peek();
    if (c == 'x' || c == 'X') {
      buf.push_back('0');
      buf.push_back(static_cast<char>(Next()));
      bool any = false;
      while (IsHex(Peek())) {
        buf.push_back(static_cast<char>(Next()));
        any = true;
      }
      // "0x" must be followed by a hex digit. This form has no fraction or exponent, so the scan
      // returns right after the digits.
      if (!any) Error(buf, "illegal hexadecimal number");
      return;
    }
    // One leading zero before a decimal digit is dropped.
    if (IsDecimal(c)) ch = Next();
  }
  // Here ch is a digit or the point of a text such as ".5". After the dropped zero, "010" is
  // stored as "10".
  buf.push_back(static_cast<char>(ch));
  while (IsDecimal(Peek())) buf.push_back(static_cast<char>(Next()));
  if (Peek() == '.') {
    buf.push_back(static_cast<char>(Next()));
    while (IsDecimal(Peek())) buf.push_back(static_cast<char>(Next()));
  }
  int c = Peek();
  if (c == 'e' || c == 'E') {
    buf.push_back(static_cast<char>(Next()));
    c = Peek();
    if (c == '+' || c == '-') buf.push_back(static_cast<char>(Next()));
    // The byte after the exponent mark is taken whatever it is; the compiler's conversion
    // judges the text.
    int any = Next();
    // At the end of input Next gives -1, which must not be stored as a byte.
    if (any >= 0) buf.push_back(static_cast<char>(any));
    while (IsDecimal(Peek())) buf.push_back(static_cast<char>(Next()));
  }
}

// Entered with the opening quote already read; buf receives the decoded text without quotes.
void Scanner::ScanString(int quote, std::string& buf) {
  for (;;) {
    // Plain bytes in bulk: everything but the quote, a backslash and line breaks.
    const char* start = p_;
    while (p_ < end_) {
      char c = *p_;
      if (c == quote || c == '\\' || c == '\n' || c == '\r') break;
      ++p_;
    }
    buf.append(start, p_);
    pos_.column += static_cast<int>(p_ - start);
    int ch = Next();
    if (ch == quote) return;
    // A bare line break ends the string with an error; one after a backslash is read by the next
    // call and kept.
    if (ch < 0 || ch == '\n') Error(buf, "unterminated string");
    // A backslash.
    ch = Next();
    switch (ch) {
      case 'a':
        buf.push_back('\a');
        break;
      case 'b':
        buf.push_back('\b');
        break;
      case 'f':
        buf.push_back('\f');
        break;
      case 'n':
        buf.push_back('\n');
        break;
      case 'r':
        buf.push_back('\r');
        break;
      case 't':
        buf.push_back('\t');
        break;
      case 'v':
        buf.push_back('\v');
        break;
      case -1:
        // Error throws, so this case does not run on into the default.
        Error(buf, "unterminated string");
      default:
        if (IsDecimal(ch)) {
          int v = ch - '0';
          // Takes up to three decimal digits in all, so "\0651" is "A" followed by "1". Values
          // above 255 keep their low eight bits: "\300" stores byte 44.
          for (int i = 0; i < 2 && IsDecimal(Peek()); ++i) v = v * 10 + (Next() - '0');
          buf.push_back(static_cast<char>(v & 0xff));
        } else {
          // The byte itself; an escaped line break (already counted) is one line feed.
          buf.push_back(static_cast<char>(ch));
        }
        break;
    }
  }
}

// Entered after the first "[", with "=" or "[" next. The count of "=" is the level, and the
// closing bracket must repeat it: "[==[" ends only at "]==]". Comments use the same scan and then
// drop the text.
void Scanner::ScanMultilineString(std::string& buf, bool comment) {
  auto fail = [&](std::string_view token, std::string_view message) {
    // For a comment this throws first, replacing both the token and the message that were passed
    // in.
    if (comment) Error(buf, "invalid multiline comment");
    Error(token, message);
  };
  int level = 0;
  int ch = Next();
  while (ch == '=') {
    ++level;
    ch = Next();
  }
  if (ch != '[') {
    std::string found;
    if (ch >= 0) found.push_back(static_cast<char>(ch));
    fail(found, "invalid multiline string");
  }
  // A line break right after the opening bracket is not part of the text.
  if (Peek() == '\n' || Peek() == '\r') Next();
  for (;;) {
    const char* start = p_;
    while (p_ < end_ && *p_ != ']' && *p_ != '\n' && *p_ != '\r') ++p_;
    buf.append(start, p_);
    pos_.column += static_cast<int>(p_ - start);
    ch = Next();
    if (ch < 0) fail(buf, "unterminated multiline string");
    if (ch != ']') {
      // Next has already turned any kind of line break into one line feed, so "\r\n" in the source
      // is stored as "\n".
      buf.push_back(static_cast<char>(ch));
      continue;
    }
    int n = 0;
    while (Peek() == '=') {
      Next();
      ++n;
    }
    if (n == level && Peek() == ']') {
      Next();
      return;
    }
    // Not the closing bracket, so what was read goes into the text. The byte after it stays unread
    // because it may start the real one: at level 1, "]]=]" adds "]" and then closes.
    buf.push_back(']');
    buf.append(static_cast<size_t>(n), '=');
  }
}

void Scanner::SkipComment() {
  // After "--".
  if (Peek() == '[') {
    Next();
    int c = Peek();
    // "--[" opens a block comment only before "[" or "="; otherwise the rest of the line is
    // skipped. "--[=" without a second "[" is an error, not a line comment.
    if (c == '[' || c == '=') {
      std::string text;
      ScanMultilineString(text, true);
      return;
    }
  }
  for (;;) {
    while (p_ < end_ && *p_ != '\n' && *p_ != '\r') {
      ++p_;
      ++pos_.column;
    }
    // The break itself goes through Next, so the line count stays right.
    int ch = Next();
    if (ch < 0 || ch == '\n') return;
  }
}

// Reads one token into tok, looping past comments. *pnewline is set when a "(" follows a ")" and
// line breaks were skipped just before it.
void Scanner::Scan(ast::Token& tok, int prev_type, bool* pnewline) {
  for (;;) {
    int ch = Next();
    while (ch == ' ' || ch == '\t') ch = Next();
    bool newline = false;
    if (ch == '\n') {
      newline = true;
      while (ch == ' ' || ch == '\t' || ch == '\n') ch = Next();
    }
    *pnewline = ch == '(' && prev_type == ')' && newline;
    // Taken after the first byte was read, so it is that byte's position; at the end of input the
    // line is -1.
    tok.pos.line = pos_.line;
    tok.pos.column = pos_.column;
    tok.str.clear();
    std::string& buf = tok.str;
    // A single-character token uses its character code as its type, which TokenName maps back to
    // text.
    auto single = [&](int type) {
      tok.type = type;
      buf.push_back(static_cast<char>(type));
    };
    // Called with all but the last byte of the symbol consumed, so one Next finishes it.
    auto two = [&](int type, const char* text) {
      Next();
      tok.type = type;
      buf.append(text);
    };
    switch (ch) {
      case -1:
        tok.type = kEOF;
        break;
      case '"':
      case '\'':
        tok.type = TString;
        ScanString(ch, buf);
        break;
      case '#':
      case '%':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case '/':
      case ';':
      case ']':
      case '^':
      case '{':
      case '}':
        single(ch);
        break;
      case '-':
        if (Peek() == '-') {
          Next();
          SkipComment();
          continue;
        }
        single(ch);
        break;
      case '.': {
        int c = Peek();
        if (IsDecimal(c)) {
          tok.type = TNumber;
          ScanNumber(ch, buf);
        } else if (c == '.') {
          Next();
          if (Peek() == '.') {
            two(T3Comma, "...");
          } else {
            tok.type = T2Comma;
            buf.append("..");
          }
        } else {
          // A lone "." keeps an empty text (it shows as near '').
          tok.type = '.';
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        tok.type = TNumber;
        ScanNumber(ch, buf);
        break;
      case ':':
        if (Peek() == ':') {
          two(T2Colon, "::");
        } else {
          single(ch);
        }
        break;
      case '<':
        if (Peek() == '=') {
          two(TLte, "<=");
        } else {
          single(ch);
        }
        break;
      case '>':
        if (Peek() == '=') {
          two(TGte, ">=");
        } else {
          single(ch);
        }
        break;
      case '=':
        if (Peek() == '=') {
          two(TEqeq, "==");
        } else {
          single(ch);
        }
        break;
      case '[': {
        int c = Peek();
        // "[=" is committed to a long string here and fails if no second "[" follows the equals
        // signs.
        if (c == '[' || c == '=') {
          tok.type = TString;
          ScanMultilineString(buf, false);
        } else {
          single(ch);
        }
        break;
      }
      case '~':
        if (Peek() == '=') {
          two(TNeq, "~=");
        } else {
          Error("~", "Invalid '~' token");
        }
        break;
      default:
        if (IsIdentStart(ch)) {
          ScanIdent(ch, buf);
          // The whole name is read before the lookup, so "ending" stays an identifier although it
          // starts with "end".
          tok.type = KeywordKind(buf);
        } else {
          // Outside strings and comments, form feeds and bytes above 127 end up here as well.
          Error(std::string(1, static_cast<char>(ch)), "Invalid token");
        }
        break;
    }
    tok.name = TokenName(tok.type);
    return;
  }
}

// ---- Lexer ----

int Lexer::Lex() {
  // Saved before token_ is replaced, since Scan needs the type of the token before the one it
  // reads.
  prev_type_ = token_.type;
  scanner_.Scan(scratch_, prev_type_, &pnewline_);
  // At the end token_ is left alone, so it still holds the last real token and Error can quote it.
  if (scratch_.type == kEOF) return 0;
  // Swapping hands the old string back to scratch_, where the next Scan clears and refills it.
  std::swap(token_.str, scratch_.str);
  token_.type = scratch_.type;
  token_.name = scratch_.name;
  token_.pos.line = scratch_.pos.line;
  token_.pos.column = scratch_.pos.column;
  return token_.type;
}

void Lexer::Error(std::string_view message) const {
  // Pairs the scanner's current position with the text of the current token.
  throw ErrorException{parse::Error{scanner_.Pos(), std::string(message), token_.str}};
}

std::string Error::ToString() const {
  std::string out = pos.source;
  // At the end of input the token is left out. Otherwise the result looks like "x.lua
  // line:3(column:7) near 'end':   message", with a line feed at the end.
  if (pos.line == -1) {
    out += " at EOF:   ";
  } else {
    out += " line:" + std::to_string(pos.line) + "(column:" + std::to_string(pos.column) +
           ") near '" + token + "':   ";
  }
  out += message;
  out += '\n';
  return out;
}

}  // namespace lua::parse
