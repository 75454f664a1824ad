/*
 * Turns an expression text into a syntax tree by recursive descent, with a scanner that hands over
 * one token at a time. The parser holds a single token of lookahead; each parsing method starts on
 * the first token of its construct and leaves the token after it as the current one. Infix
 * operators are grouped by precedence number, prefix and postfix forms by separate methods. A null
 * node means failure, and the first message recorded becomes the error of the whole parse.
 */
#include "service/util/expr/parser.h"

#include <cctype>
#include <vector>

namespace zolvex::util::expr {

// The strings appear in evaluation errors such as "unsupported node type: *ast.IndexExpr", and the
// tests compare them literally.
const char* NodeTypeName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kLiteral:
      return "*ast.BasicLit";
    case Node::Kind::kIdent:
      return "*ast.Ident";
    case Node::Kind::kParen:
      return "*ast.ParenExpr";
    case Node::Kind::kUnary:
      return "*ast.UnaryExpr";
    case Node::Kind::kBinary:
      return "*ast.BinaryExpr";
    case Node::Kind::kCall:
      return "*ast.CallExpr";
    case Node::Kind::kSelector:
      return "*ast.SelectorExpr";
    case Node::Kind::kIndex:
      return "*ast.IndexExpr";
  }
  return "*ast.Expr";
}

namespace {

enum class Tok { kEof, kIdent, kLiteral, kOp };

// The current token is overwritten by each scan, so its text must be copied into a node before
// moving on.
struct Token {
  Tok tok = Tok::kEof;
  LiteralKind lit = LiteralKind::kInt;
  std::string text;
  size_t pos = 0;  // byte offset
};

// Cuts the source into tokens from left to right. It keeps only a view, so the source text must
// outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {}

  // Fills `t` with the next token, or returns an error message.
  bool Next(Token* t, std::string* err) {
    SkipSpaceAndComments();
    // Set before anything is scanned, so that an error inside a token points at its start: "1e" is
    // reported at column 1.
    t->pos = i_;
    t->text.clear();
    // The position does not move at the end, so further calls keep returning kEof.
    if (i_ >= src_.size()) {
      t->tok = Tok::kEof;
      return true;
    }
    char c = src_[i_];
    auto uc = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as letters, which keeps multi-byte UTF-8 names in one token without
    // decoding them.
    if (std::isalpha(uc) || c == '_' || uc >= 0x80) {
      size_t start = i_;
      while (i_ < src_.size()) {
        auto d = static_cast<unsigned char>(src_[i_]);
        if (!(std::isalnum(d) || d == '_' || d >= 0x80)) break;
        ++i_;
      }
      t->tok = Tok::kIdent;
      t->text = std::string(src_.substr(start, i_ - start));
      return true;
    }
    // A point starts a number only before a digit: ".5" is a literal, while the point in "a.b"
    // becomes an operator.
    if (std::isdigit(uc) || (c == '.' && i_ + 1 < src_.size() &&
                             std::isdigit(static_cast<unsigned char>(src_[i_ + 1])))) {
      return ScanNumber(t, err);
    }
    if (c == '"' || c == '`' || c == '\'') return ScanQuoted(t, err);
    // Tried before single characters; otherwise "1 &^ 2" would read as & followed by a unary ^.
    static const char* kTwo[] = {"&^", "&&", "||", "<<", ">>", "==", "!=", "<=", ">="};
    for (const char* op : kTwo) {
      if (src_.substr(i_, 2) == op) {
        t->tok = Tok::kOp;
        t->text = op;
        i_ += 2;
        return true;
      }
    }
    // Any other byte becomes a one-character operator, even one the grammar does not know. The
    // parser refuses it later, as with the "=" of "a = 1".
    t->tok = Tok::kOp;
    t->text = std::string(1, c);
    ++i_;
    return true;
  }

 private:
  // Loops because spaces and comments may alternate. Newlines are plain space, and a lone "/" is
  // left for the operator code.
  void SkipSpaceAndComments() {
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (src_.substr(i_, 2) == "//") {
        while (i_ < src_.size() && src_[i_] != '\n') ++i_;
      } else if (src_.substr(i_, 2) == "/*") {
        size_t end = src_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? src_.size() : end + 2;
      } else {
        break;
      }
    }
  }

  static bool IsDigitOfBase(char c, int base) {
    auto uc = static_cast<unsigned char>(c);
    if (base == 16) return std::isxdigit(uc) != 0;
    return std::isdigit(uc) != 0;  // wrong digits of a base are refused when the value is read
  }

  // Moves past digits and underscores but counts only digits, so "0x_" has a count of 0 and is
  // refused.
  size_t Digits(int base) {
    size_t n = 0;
    while (i_ < src_.size() && (IsDigitOfBase(src_[i_], base) || src_[i_] == '_')) {
      if (src_[i_] != '_') ++n;
      ++i_;
    }
    return n;
  }

  // Finds where a literal ends and its kind, without computing its value. For "0x1p4" the prefix
  // sets base 16, one digit follows, then p and the exponent 4 make it a float with the whole text
  // kept.
  bool ScanNumber(Token* t, std::string* err) {
    size_t start = i_;
    int base = 10;
    bool is_float = false;
    size_t digits = 0;
    // A literal that starts with a point has no integer part or base prefix.
    if (src_[i_] != '.') {
      if (src_[i_] == '0' && i_ + 1 < src_.size()) {
        char p = static_cast<char>(std::tolower(static_cast<unsigned char>(src_[i_ + 1])));
        if (p == 'x' || p == 'b' || p == 'o') {
          base = p == 'x' ? 16 : (p == 'b' ? 2 : 8);
          i_ += 2;
        }
      }
      digits += Digits(base);
    }
    if (i_ < src_.size() && src_[i_] == '.') {
      is_float = true;
      ++i_;
      digits += Digits(base);
    }
    // Base 10 needs no such check, as a decimal literal is entered only with a digit at hand.
    if (base != 10 && digits == 0) {
      *err = std::string(base == 16 ? "hexadecimal" : (base == 8 ? "octal" : "binary")) +
             " literal has no digits";
      return false;
    }
    if (i_ < src_.size()) {
      // In base 16 an e has already been taken as a digit, so only p can start the exponent there.
      char e = static_cast<char>(std::tolower(static_cast<unsigned char>(src_[i_])));
      if (e == 'e' || e == 'p') {
        is_float = true;
        ++i_;
        if (i_ < src_.size() && (src_[i_] == '+' || src_[i_] == '-')) ++i_;
        if (Digits(10) == 0) {
          *err = "exponent has no digits";
          return false;
        }
      }
    }
    t->tok = Tok::kLiteral;
    t->lit = is_float ? LiteralKind::kFloat : LiteralKind::kInt;
    // The suffix stays in the text, so "2i" appears in full in the evaluator's error.
    if (i_ < src_.size() && src_[i_] == 'i') {
      ++i_;
      t->lit = LiteralKind::kImag;
    }
    t->text = std::string(src_.substr(start, i_ - start));
    return true;
  }

  // The token text keeps its quotes and escapes undecoded. Only backquoted text may span lines,
  // and in it a backslash has no effect.
  bool ScanQuoted(Token* t, std::string* err) {
    char q = src_[i_];
    size_t start = i_++;
    while (i_ < src_.size() && src_[i_] != q) {
      if (q != '`' && src_[i_] == '\n') break;
      // Steps over the escaped character too, so an escaped quote does not close the literal.
      if (q != '`' && src_[i_] == '\\') ++i_;
      ++i_;
    }
    // An escape at the very end moves the position one past the source size, hence >= before the
    // byte is read.
    if (i_ >= src_.size() || src_[i_] != q) {
      *err = q == '\'' ? "rune literal not terminated"
                       : (q == '`' ? "raw string literal not terminated"
                                   : "string literal not terminated");
      return false;
    }
    ++i_;
    t->tok = Tok::kLiteral;
    t->lit = q == '\'' ? LiteralKind::kChar : LiteralKind::kString;
    t->text = std::string(src_.substr(start, i_ - start));
    return true;
  }

  std::string_view src_;
  size_t i_ = 0;
};

// Higher numbers bind tighter. 0 means the token cannot continue an infix expression, which is how
// ")", "," and the end of input stop the loop in Binary.
int Precedence(const Token& t) {
  if (t.tok != Tok::kOp) return 0;
  const std::string& s = t.text;
  if (s == "||") return 1;
  if (s == "&&") return 2;
  if (s == "==" || s == "!=" || s == "<" || s == "<=" || s == ">" || s == ">=") return 3;
  if (s == "+" || s == "-" || s == "|" || s == "^") return 4;
  if (s == "*" || s == "/" || s == "%" || s == "<<" || s == ">>" || s == "&" || s == "&^") {
    return 5;
  }
  return 0;
}

// Serves one parse. Every path that returns null has recorded an error first, so callers only pass
// the null on.
class Parser {
 public:
  explicit Parser(std::string_view src) : scanner_(src) {}

  base::Result<std::unique_ptr<Node>> Parse() {
    // Loads the first token; the parsing methods all expect one to be current.
    if (!Advance()) return Fail();
    auto x = Binary(1);
    if (!x) return Fail();
    // Input left after a complete expression is an error: "1 2" stops at the 2 and gives "1:3:
    // expected 'EOF', found 2".
    if (tok_.tok != Tok::kEof) {
      Expected("'EOF'");
      return Fail();
    }
    return base::Result<std::unique_ptr<Node>>(std::move(x));
  }

 private:
  bool Advance() {
    std::string err;
    if (!scanner_.Next(&tok_, &err)) {
      SetError(tok_.pos, err);
      return false;
    }
    return true;
  }

  void SetError(size_t pos, const std::string& msg) {
    // The first message wins, being closest to the cause. The column is the byte offset plus one:
    // in "1 +" the end is at offset 3, so column 4.
    if (error_.empty()) error_ = "1:" + std::to_string(pos + 1) + ": " + msg;
  }

  // Literals are shown bare, operators in quotes and identifiers after IDENT; the tests rely on
  // this form.
  void Expected(const std::string& what) {
    std::string found;
    switch (tok_.tok) {
      case Tok::kEof:
        found = "'EOF'";
        break;
      case Tok::kLiteral:
        found = tok_.text;
        break;
      case Tok::kIdent:
        found = "IDENT " + tok_.text;
        break;
      case Tok::kOp:
        found = "'" + tok_.text + "'";
        break;
    }
    SetError(tok_.pos, "expected " + what + ", found " + found);
  }

  base::Error Fail() { return base::Error(error_.empty() ? "1:1: syntax error" : error_); }

  bool IsOp(const char* op) const { return tok_.tok == Tok::kOp && tok_.text == op; }

  // Parses operators of at least min_prec. For "1 + 2 * 3" the right side of + is read at level 5,
  // so it takes 2 * 3 whole.
  std::unique_ptr<Node> Binary(int min_prec) {
    auto x = Unary();
    if (!x) return nullptr;
    while (true) {
      int p = Precedence(tok_);
      if (p < min_prec || p == 0) return x;
      auto n = std::make_unique<Node>(Node::Kind::kBinary);
      n->text = tok_.text;
      if (!Advance()) return nullptr;
      // One level higher makes equal operators group to the left: in "10 - 2 - 3" the right side
      // is just 2, and the loop then subtracts 3 from that node.
      auto y = Binary(p + 1);
      if (!y) return nullptr;
      n->children.push_back(std::move(x));
      n->children.push_back(std::move(y));
      x = std::move(n);
    }
  }

  std::unique_ptr<Node> Unary() {
    if (IsOp("+") || IsOp("-") || IsOp("!") || IsOp("^")) {
      auto n = std::make_unique<Node>(Node::Kind::kUnary);
      n->text = tok_.text;
      if (!Advance()) return nullptr;
      // The operand is another prefix expression, not an infix one, so "-7 % 3" is (-7) % 3 and
      // "!-1.9" nests.
      auto x = Unary();
      if (!x) return nullptr;
      n->children.push_back(std::move(x));
      return n;
    }
    return Primary();
  }

  // Each turn wraps the tree so far in a new node, so postfix forms chain from left to right, as
  // in "a.b(1)[2]".
  std::unique_ptr<Node> Primary() {
    auto x = Operand();
    if (!x) return nullptr;
    while (true) {
      if (IsOp("(")) {
        auto call = std::make_unique<Node>(Node::Kind::kCall);
        call->children.push_back(std::move(x));
        if (!Advance()) return nullptr;
        // Testing for ")" before each argument allows an empty list and a trailing comma, as in
        // "max(1, 2,)".
        while (!IsOp(")")) {
          auto arg = Binary(1);
          if (!arg) return nullptr;
          call->children.push_back(std::move(arg));
          if (!IsOp(",")) break;
          if (!Advance()) return nullptr;
        }
        if (!IsOp(")")) {
          Expected("')'");
          return nullptr;
        }
        if (!Advance()) return nullptr;
        x = std::move(call);
      } else if (IsOp(".")) {
        if (!Advance()) return nullptr;
        if (tok_.tok != Tok::kIdent) {
          Expected("selector or type assertion");
          return nullptr;
        }
        auto sel = std::make_unique<Node>(Node::Kind::kSelector);
        sel->text = tok_.text;
        sel->children.push_back(std::move(x));
        if (!Advance()) return nullptr;
        x = std::move(sel);
      } else if (IsOp("[")) {
        if (!Advance()) return nullptr;
        // A full expression at the lowest level is allowed between the brackets.
        auto idx = Binary(1);
        if (!idx) return nullptr;
        if (!IsOp("]")) {
          Expected("']'");
          return nullptr;
        }
        if (!Advance()) return nullptr;
        auto n = std::make_unique<Node>(Node::Kind::kIndex);
        n->children.push_back(std::move(x));
        n->children.push_back(std::move(idx));
        x = std::move(n);
      } else {
        return x;
      }
    }
  }

  // Parses a name, a literal or a parenthesised expression. Parentheses keep a node of their own,
  // which lets the evaluator tell "(max)(1, 2)" from "max(1, 2)".
  std::unique_ptr<Node> Operand() {
    if (tok_.tok == Tok::kIdent) {
      auto n = std::make_unique<Node>(Node::Kind::kIdent);
      n->text = tok_.text;
      if (!Advance()) return nullptr;
      return n;
    }
    if (tok_.tok == Tok::kLiteral) {
      auto n = std::make_unique<Node>(Node::Kind::kLiteral);
      n->literal_kind = tok_.lit;
      n->text = tok_.text;
      if (!Advance()) return nullptr;
      return n;
    }
    if (IsOp("(")) {
      if (!Advance()) return nullptr;
      auto inner = Binary(1);
      if (!inner) return nullptr;
      if (!IsOp(")")) {
        Expected("')'");
        return nullptr;
      }
      if (!Advance()) return nullptr;
      auto n = std::make_unique<Node>(Node::Kind::kParen);
      n->children.push_back(std::move(inner));
      return n;
    }
    // Also reached for empty text, which gives "1:1: expected operand, found 'EOF'".
    Expected("operand");
    return nullptr;
  }

  Scanner scanner_;
  Token tok_;
  std::string error_;
};

}  // namespace

// The parser lives only for this call. Nodes own copies of their text, so the tree may outlive the
// input.
base::Result<std::unique_ptr<Node>> ParseExpr(std::string_view text) {
  return Parser(text).Parse();
}

}  // namespace zolvex::util::expr
