// A hand-written predictive parser for the Lua 5.1 grammar with goto and labels. It accepts
// exactly the language of the LALR(1) grammar of the front end (with its operator precedences)
// and builds the same tree: it reads one token of lookahead and never consumes a token the
// grammar refuses, so a syntax error is reported at the very token an LR parser stops at, with
// the same position and text.
//
// The one place where an LR parser's default reductions show: an expression statement is
// reduced (and refused with "parse error" unless it is a call) on any token that cannot
// continue it, before the token itself is judged. The parser here does the same.
// lalr_oracle.py checks all of this against a table-driven LALR(1) parser of the grammar.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "lua/parse/lexer.h"
#include "lua/parse/parse.h"

namespace lua::parse {
namespace {

using ast::Expr;
using ast::ExprList;
using ast::ExprPtr;
using ast::Stmt;
using ast::StmtList;
using ast::StmtPtr;

// Binary operator priorities (left, right): a right priority below the left one makes the
// operator right-associative.
struct BinOp {
  // An operator is taken when this is above the limit of the expression being read.
  int left = 0;
  // The limit passed down when the operator's right operand is read.
  int right = 0;
};
// Above `*` (7) and below `^` (10), so `-a * b` negates `a` first, while `-a ^ b` negates the
// power.
constexpr int kUnaryPriority = 8;

// A larger number binds tighter. With equal sides, as in `a - b - c`, the right operand is read
// with limit 6, the second `-` (6) does not exceed it, and the result is `(a - b) - c`.
BinOp Priority(int tok) {
  switch (tok) {
    case TOr:
      return {1, 1};
    case TAnd:
      return {2, 2};
    case '<':
    case '>':
    case TLte:
    case TGte:
    case TEqeq:
    case TNeq:
      return {3, 3};
    case T2Comma:
      return {5, 4};
    case '+':
    case '-':
      return {6, 6};
    case '*':
    case '/':
    case '%':
      return {7, 7};
    case '^':
      // In `2^3^2` the right operand is read with limit 9; the second `^` (10) exceeds it, giving
      // `2^(3^2)`.
      return {10, 9};
  }
  // A left priority of 0 exceeds no limit, so a token that is not a binary operator ends the
  // expression.
  return {};
}

// The spelling stored in logical, relational and arithmetic nodes. `..` has none here, since its
// node type takes no operator text.
std::string_view OpText(int tok) {
  switch (tok) {
    case TOr:
      return "or";
    case TAnd:
      return "and";
    case '<':
      return "<";
    case '>':
      return ">";
    case TLte:
      return "<=";
    case TGte:
      return ">=";
    case TEqeq:
      return "==";
    case TNeq:
      return "~=";
    case '+':
      return "+";
    case '-':
      return "-";
    case '*':
      return "*";
    case '/':
      return "/";
    case '%':
      return "%";
    case '^':
      return "^";
  }
  return "";
}

// Height of a subtree. A missing child, such as the step of a `for` or the key of a positional
// table field, counts as 0.
int D(const ast::Node* n) { return n ? n->TreeDepth() : 0; }
template <typename P>
int D(const std::vector<P>& list) {
  // A list is as high as its highest element, and 0 when empty.
  int d = 0;
  for (const auto& x : list) d = std::max(d, D(x.get()));
  return d;
}

// What a prefix expression was derived as: the grammar treats a `var`, a `functioncall` and a
// parenthesised expression differently at the start of a statement and inside parentheses.
enum class PrefixKind { kVar, kCall, kParen };

// The node alone does not tell `x` from `(x)`, since parentheses leave no node behind; `kind`
// keeps the difference, and with it whether the expression may be assigned to.
struct Prefix {
  ExprPtr expr;
  PrefixKind kind;
};

// Recursive descent over a single token, `tok_`. Each method expects its first token to be current
// and leaves the first token after its construct current. Errors leave by exception, so no method
// returns a failure, and the nodes built so far are freed by their owners during unwinding.
class Parser {
 public:
  Parser(std::string_view source, std::string_view name) : lex_(source, name) {}

  // Call it once: it reads the first token, then the block, which must reach the end of the input.
  StmtList Chunk() {
    Advance();
    StmtList list = Block();
    // A block stops at a token that it cannot take. At the top level nothing may follow, so a
    // stray `end` is refused here.
    if (tok_ != 0) SyntaxError();
    return list;
  }

 private:
  // One syntax level for as long as it lives.
  class Level {
   public:
    explicit Level(Parser* p) : p_(p) {
      // A throw here skips the destructor and leaves the count one too high, which does no harm
      // because the exception ends the whole parse.
      if (++p_->levels_ > kMaxSyntaxLevels) p_->lex_.Error(kTooManyLevels);
    }
    ~Level() { --p_->levels_; }
    // A copy would give the same level back twice.
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Parser* p_;
  };

  void Advance() { tok_ = lex_.Lex(); }
  const ast::Token& Tok() const { return lex_.Token(); }
  // Line of the current token, so it has to be read before Advance. At the end of the input it is
  // the line of the last real token.
  int Line() const { return lex_.Token().pos.line; }
  // Reports the current token, so call it before advancing past the token to be blamed.
  [[noreturn]] void SyntaxError() { lex_.Error(kSyntaxError); }
  void Expect(int t) {
    if (tok_ != t) SyntaxError();
    Advance();
  }
  std::string Name() {
    if (tok_ != TIdent) SyntaxError();
    // Copied before Advance, because the lexer then replaces the current token.
    std::string s = Tok().str;
    Advance();
    return s;
  }

  // Records the height of `n` over children of height `below` and enforces the bound.
  template <typename T>
  std::unique_ptr<T> Fin(std::unique_ptr<T> n, int below, int line) {
    // For `a + b` both leaves have height 1, so `below` is 1 and the node gets 2. Callers work out
    // `below` and `line` beforehand, since the node or its children are moved away in the call.
    int d = below + 1;
    if (d > kMaxTreeDepth) lex_.Error(kTooManyLevels);
    n->SetTreeDepth(d);
    n->SetLine(line);
    return n;
  }

  // For nodes without child nodes: height 1 needs no check against the bound.
  template <typename T>
  std::unique_ptr<T> Leaf(int line) {
    auto n = std::make_unique<T>();
    n->SetTreeDepth(1);
    n->SetLine(line);
    return n;
  }

  // ---- Statements ----

  static bool StartsStatement(int t) {
    // Must agree with the cases in Statement, whose default branch takes whatever is left here: a
    // name or `(`.
    switch (t) {
      case TIdent:
      case '(':
      case TDo:
      case TWhile:
      case TRepeat:
      case TIf:
      case TFor:
      case TFunction:
      case TLocal:
      case T2Colon:
      case TGoto:
        return true;
    }
    return false;
  }

  // statlist [laststat [';']]; the caller checks the token that ends it.
  StmtList Block() {
    // The level is held until the block ends, so nested blocks add up while blocks in sequence do
    // not.
    Level level(this);
    StmtList list;
    list.reserve(4);
    for (;;) {
      // Empty statements are skipped in any number, but only before a `return` or `break`.
      if (tok_ == ';') {
        Advance();
      } else if (tok_ == TReturn) {
        int line = Line();
        Advance();
        auto r = std::make_unique<ast::ReturnStmt>();
        // In `return` before `end`, `;` or the end of input the list stays empty.
        if (StartsExpr(tok_)) r->exprs = ExprListP();
        int below = D(r->exprs);
        list.push_back(Fin(std::move(r), below, line));
        // At most one `;` belongs to the `return`. In `return;;` the second one is left for the
        // caller, which refuses it.
        if (tok_ == ';') Advance();
        return list;
      } else if (tok_ == TBreak) {
        list.push_back(Leaf<ast::BreakStmt>(Line()));
        Advance();
        if (tok_ == ';') Advance();
        // `break` ends the block, so in `break x = 1` the caller meets `x` where it wants a
        // closing token.
        return list;
      } else if (StartsStatement(tok_)) {
        list.push_back(Statement());
      } else {
        return list;
      }
    }
  }

  // Dispatches on the current token; `line` is taken first, because the statement is positioned at
  // its first token.
  StmtPtr Statement() {
    int line = Line();
    switch (tok_) {
      case TDo: {
        Advance();
        auto s = std::make_unique<ast::DoBlockStmt>();
        s->stmts = Block();
        // Taken while `end` is still the current token, before Expect moves on.
        s->SetLastLine(Line());
        Expect(TEnd);
        int below = D(s->stmts);
        return Fin(std::move(s), below, line);
      }
      case TWhile: {
        Advance();
        auto s = std::make_unique<ast::WhileStmt>();
        s->condition = ExprP();
        Expect(TDo);
        s->stmts = Block();
        s->SetLastLine(Line());
        Expect(TEnd);
        int below = std::max(D(s->condition.get()), D(s->stmts));
        return Fin(std::move(s), below, line);
      }
      case TRepeat: {
        Advance();
        auto s = std::make_unique<ast::RepeatStmt>();
        s->stmts = Block();
        Expect(TUntil);
        s->condition = ExprP();
        // There is no closing `end`, so the line of the condition stands in; for `a + b` that is
        // the line of `a`.
        s->SetLastLine(s->condition->Line());
        int below = std::max(D(s->condition.get()), D(s->stmts));
        return Fin(std::move(s), below, line);
      }
      case TIf:
        return If(line);
      case TFor:
        return For(line);
      case TFunction: {
        Advance();
        auto s = std::make_unique<ast::FuncDefStmt>();
        // dottedname [':' name]
        int nline = Line();
        ExprPtr f = Fin(std::make_unique<ast::IdentExpr>(Name()), 0, nline);
        while (tok_ == '.') {
          Advance();
          int kline = Line();
          auto key = Fin(std::make_unique<ast::StringExpr>(Name()), 0, kline);
          int below = std::max(D(f.get()), D(key.get()));
          f = Fin(std::make_unique<ast::AttrGetExpr>(std::move(f), std::move(key)), below, kline);
        }
        if (tok_ == ':') {
          Advance();
          // With a method name the path goes to `receiver` and `func` stays null; without one it
          // is the other way round.
          s->name.method = Name();
          s->name.receiver = std::move(f);
        } else {
          s->name.func = std::move(f);
        }
        s->func = FuncBody();
        s->SetLastLine(s->func->LastLine());
        int below = std::max({D(s->name.func.get()), D(s->name.receiver.get()), D(s->func.get())});
        return Fin(std::move(s), below, line);
      }
      case TLocal: {
        Advance();
        auto s = std::make_unique<ast::LocalAssignStmt>();
        if (tok_ == TFunction) {
          Advance();
          // The name is a plain local, without dots or a method part.
          s->names.push_back(Name());
          auto body = FuncBody();
          s->SetLastLine(body->LastLine());
          s->exprs.push_back(std::move(body));
        } else {
          s->names.push_back(Name());
          while (tok_ == ',') {
            Advance();
            s->names.push_back(Name());
          }
          if (tok_ == '=') {
            Advance();
            s->exprs = ExprListP();
          }
        }
        int below = D(s->exprs);
        return Fin(std::move(s), below, line);
      }
      case T2Colon: {
        Advance();
        auto s = Leaf<ast::LabelStmt>(line);
        s->name = Name();
        Expect(T2Colon);
        return s;
      }
      case TGoto: {
        Advance();
        auto s = Leaf<ast::GotoStmt>(line);
        s->label = Name();
        return s;
      }
      default:
        return ExprStatement();
    }
  }

  // Reads the `elseif` parts in a loop, not by recursion, and hangs each one in the else list of
  // the one before. Heights must wait until the whole chain has been read.
  StmtPtr If(int line) {
    Advance();
    auto top = std::make_unique<ast::IfStmt>();
    top->condition = ExprP();
    Expect(TThen);
    top->then_stmts = Block();
    // Raw pointers into the tree. They stay valid because moving a unique_ptr into a list does not
    // move the node.
    std::vector<ast::IfStmt*> chain{top.get()};
    while (tok_ == TElseIf) {
      int eline = Line();
      Advance();
      auto e = std::make_unique<ast::IfStmt>();
      e->SetLine(eline);
      e->condition = ExprP();
      Expect(TThen);
      e->then_stmts = Block();
      ast::IfStmt* raw = e.get();
      chain.back()->else_stmts.push_back(std::move(e));
      chain.push_back(raw);
    }
    if (tok_ == TElse) {
      Advance();
      // A final `else` belongs to the last `elseif`, not to the outer `if`.
      chain.back()->else_stmts = Block();
    }
    top->SetLastLine(Line());
    Expect(TEnd);
    // Heights from the innermost elseif outwards.
    for (size_t i = chain.size(); i-- > 0;) {
      ast::IfStmt* s = chain[i];
      // Reads the height of the nested `elseif`, which is why the loop runs backwards. For `if a
      // then elseif b then end` the inner node gets 2 and the outer one 3.
      int d = std::max({D(s->condition.get()), D(s->then_stmts), D(s->else_stmts)}) + 1;
      if (d > kMaxTreeDepth) lex_.Error(kTooManyLevels);
      s->SetTreeDepth(d);
    }
    top->SetLine(line);
    return top;
  }

  StmtPtr For(int line) {
    Advance();
    // Both loop forms begin with a name; the token after it decides between them.
    std::string first = Name();
    if (tok_ == '=') {
      Advance();
      auto s = std::make_unique<ast::NumberForStmt>();
      s->name = std::move(first);
      s->init = ExprP();
      Expect(',');
      s->limit = ExprP();
      if (tok_ == ',') {
        Advance();
        s->step = ExprP();
      }
      Expect(TDo);
      s->stmts = Block();
      s->SetLastLine(Line());
      Expect(TEnd);
      int below = std::max({D(s->init.get()), D(s->limit.get()), D(s->step.get()), D(s->stmts)});
      return Fin(std::move(s), below, line);
    }
    auto s = std::make_unique<ast::GenericForStmt>();
    s->names.push_back(std::move(first));
    while (tok_ == ',') {
      Advance();
      s->names.push_back(Name());
    }
    Expect(TIn);
    s->exprs = ExprListP();
    Expect(TDo);
    s->stmts = Block();
    s->SetLastLine(Line());
    Expect(TEnd);
    int below = std::max(D(s->exprs), D(s->stmts));
    return Fin(std::move(s), below, line);
  }

  // An assignment or a call statement.
  StmtPtr ExprStatement() {
    // Reads a prefix expression before it is known whether an assignment or a call follows.
    Prefix p = SuffixedExp(nullptr);
    // The kind must be a variable. In `(x) = 1` it is a parenthesised expression, so the test
    // fails and the statement ends in a parse error.
    if ((tok_ == '=' || tok_ == ',') && p.kind == PrefixKind::kVar) {
      auto s = std::make_unique<ast::AssignStmt>();
      s->lhs.push_back(std::move(p.expr));
      while (tok_ == ',') {
        Advance();
        Prefix v = SuffixedExp(nullptr);
        // After a comma the statement can only be an assignment, so `x, f() = 1` is refused at the
        // `=`, the token that follows the call.
        if (v.kind != PrefixKind::kVar) SyntaxError();
        s->lhs.push_back(std::move(v.expr));
      }
      Expect('=');
      s->rhs = ExprListP();
      int line = s->lhs[0]->Line();
      int below = std::max(D(s->lhs), D(s->rhs));
      return Fin(std::move(s), below, line);
    }
    // Tests the node, not the kind, so `(f())` also counts as a call.
    if (p.expr->Is<ast::FuncCallExpr>()) {
      int line = p.expr->Line();
      int below = D(p.expr.get());
      return Fin(std::make_unique<ast::FuncCallStmt>(std::move(p.expr)), below, line);
    }
    lex_.Error(kParseError);
  }

  // ---- Expressions ----

  static bool StartsExpr(int t) {
    // Needed by `return`, which has to know whether an expression follows without consuming a
    // token.
    switch (t) {
      case TNil:
      case TFalse:
      case TTrue:
      case TNumber:
      case TString:
      case T3Comma:
      case TFunction:
      case '{':
      case '-':
      case TNot:
      case '#':
      case TIdent:
      case '(':
        return true;
    }
    return false;
  }

  // Reads at least one expression; after a comma another one is required.
  ExprList ExprListP() {
    ExprList list;
    list.reserve(4);
    list.push_back(ExprP());
    while (tok_ == ',') {
      Advance();
      list.push_back(ExprP());
    }
    return list;
  }

  ExprPtr ExprP() { return SubExpr(0, nullptr); }

  // An operand and the binary operators binding tighter than `limit`; `pre`, when given, is an
  // operand that has already been read.
  ExprPtr SubExpr(int limit, ExprPtr pre) {
    Level level(this);
    ExprPtr e;
    if (pre) {
      e = std::move(pre);
    } else if (tok_ == TNot || tok_ == '-' || tok_ == '#') {
      int op = tok_;
      Advance();
      // Limit 8 lets `^` through and stops before `*`. Another unary operator is read by the
      // recursion, so `- - a` nests.
      ExprPtr operand = SubExpr(kUnaryPriority, nullptr);
      int line = operand->Line();
      int below = D(operand.get());
      if (op == TNot) {
        e = Fin(std::make_unique<ast::UnaryNotOpExpr>(std::move(operand)), below, line);
      } else if (op == '-') {
        e = Fin(std::make_unique<ast::UnaryMinusOpExpr>(std::move(operand)), below, line);
      } else {
        e = Fin(std::make_unique<ast::UnaryLenOpExpr>(std::move(operand)), below, line);
      }
    } else {
      e = SimpleExp();
    }
    for (;;) {
      int op = tok_;
      BinOp pr = Priority(op);
      // Tokens are consumed past this point only, so whatever ends the expression is left for the
      // caller.
      if (pr.left <= limit) return e;
      Advance();
      if (op == T2Comma) {
        e = ConcatChain(std::move(e), pr.left);
        continue;
      }
      ExprPtr rhs = SubExpr(pr.right, nullptr);
      // Line and height are read before `e` and `rhs` are moved into the new node.
      int line = e->Line();
      int below = std::max(D(e.get()), D(rhs.get()));
      switch (op) {
        case TOr:
        case TAnd:
          e = Fin(std::make_unique<ast::LogicalOpExpr>(std::string(OpText(op)), std::move(e),
                                                       std::move(rhs)),
                  below, line);
          break;
        case '<':
        case '>':
        case TLte:
        case TGte:
        case TEqeq:
        case TNeq:
          e = Fin(std::make_unique<ast::RelationalOpExpr>(std::string(OpText(op)), std::move(e),
                                                          std::move(rhs)),
                  below, line);
          break;
        case T2Comma:
          e = Fin(std::make_unique<ast::StringConcatOpExpr>(std::move(e), std::move(rhs)), below,
                  line);
          break;
        default:
          e = Fin(std::make_unique<ast::ArithmeticOpExpr>(std::string(OpText(op)), std::move(e),
                                                          std::move(rhs)),
                  below, line);
          break;
      }
    }
  }

  // The rest of a right-associative `a .. b .. c ...` chain after its first "..": the
  // operands are read one after another (each with the operators binding tighter than "..")
  // rather than by one nested SubExpr per "..", so a long chain takes one syntax level; the
  // tree nests to the right as the grammar says.
  ExprPtr ConcatChain(ExprPtr first, int concat_left) {
    std::vector<ExprPtr> operands;
    operands.push_back(std::move(first));
    for (;;) {
      // The limit equals the left priority of `..`, so each operand stops at the next `..`. In `a
      // .. b + c` the operand is `b + c`, because 6 exceeds 5.
      operands.push_back(SubExpr(concat_left, nullptr));
      if (tok_ != T2Comma) break;
      Advance();
    }
    // Builds from the end: for a, b, c it starts with c, joins b to it and then a, giving `a .. (b
    // .. c)`. The height is checked at each join.
    ExprPtr r = std::move(operands.back());
    operands.pop_back();
    while (!operands.empty()) {
      ExprPtr l = std::move(operands.back());
      operands.pop_back();
      int line = l->Line();
      int below = std::max(D(l.get()), D(r.get()));
      r = Fin(std::make_unique<ast::StringConcatOpExpr>(std::move(l), std::move(r)), below, line);
    }
    return r;
  }

  ExprPtr SimpleExp() {
    int line = Line();
    switch (tok_) {
      case TNil:
        Advance();
        return Leaf<ast::NilExpr>(line);
      case TTrue:
        Advance();
        return Leaf<ast::TrueExpr>(line);
      case TFalse:
        Advance();
        return Leaf<ast::FalseExpr>(line);
      case TNumber: {
        auto n = Leaf<ast::NumberExpr>(line);
        n->value = Tok().str;
        Advance();
        return n;
      }
      case TString: {
        auto n = Leaf<ast::StringExpr>(line);
        n->value = Tok().str;
        Advance();
        return n;
      }
      case T3Comma:
        Advance();
        return Leaf<ast::Comma3Expr>(line);
      case '{':
        return Table();
      case TFunction: {
        Advance();
        auto f = FuncBody();
        // Replaces the line set by FuncBody, that of the parenthesis, with the line of `function`.
        f->SetLine(line);
        return f;
      }
      default:
        // The kind is dropped, since any prefix expression may be an operand. A token that starts
        // no expression ends up here too and is refused by SuffixedExp.
        return SuffixedExp(nullptr).expr;
    }
  }

  // primaryexp { '.' name | '[' exp ']' | ':' name args | args }; `pre`, when given, is a
  // name already read as the primary expression.
  Prefix SuffixedExp(ExprPtr pre) {
    Prefix p;
    if (pre) {
      p = {std::move(pre), PrefixKind::kVar};
    } else if (tok_ == TIdent) {
      auto id = Leaf<ast::IdentExpr>(Line());
      id->value = Tok().str;
      Advance();
      p = {std::move(id), PrefixKind::kVar};
    } else if (tok_ == '(') {
      p = Paren();
    } else {
      SyntaxError();
    }
    // Each turn wraps the expression so far in a new node and sets the kind anew: `(x).y` starts
    // as parenthesised and becomes a variable.
    for (;;) {
      switch (tok_) {
        case '.': {
          Advance();
          int kline = Line();
          auto key = Fin(std::make_unique<ast::StringExpr>(Name()), 0, kline);
          p.expr = Index(std::move(p.expr), std::move(key));
          p.kind = PrefixKind::kVar;
          break;
        }
        case '[': {
          Advance();
          ExprPtr key = ExprP();
          Expect(']');
          p.expr = Index(std::move(p.expr), std::move(key));
          p.kind = PrefixKind::kVar;
          break;
        }
        case ':': {
          Advance();
          auto c = std::make_unique<ast::FuncCallExpr>();
          c->method = Name();
          c->args = Args();
          // Read before the object is moved into the call, which takes over its line.
          int line = p.expr->Line();
          int below = std::max(D(p.expr.get()), D(c->args));
          c->receiver = std::move(p.expr);
          p.expr = Fin(std::move(c), below, line);
          p.kind = PrefixKind::kCall;
          break;
        }
        case '(':
        case TString:
        case '{': {
          auto c = std::make_unique<ast::FuncCallExpr>();
          c->args = Args();
          int line = p.expr->Line();
          int below = std::max(D(p.expr.get()), D(c->args));
          c->func = std::move(p.expr);
          p.expr = Fin(std::move(c), below, line);
          p.kind = PrefixKind::kCall;
          break;
        }
        default:
          return p;
      }
    }
  }

  ExprPtr Index(ExprPtr object, ExprPtr key) {
    int line = object->Line();
    int below = std::max(D(object.get()), D(key.get()));
    return Fin(std::make_unique<ast::AttrGetExpr>(std::move(object), std::move(key)), below, line);
  }

  // '(' functioncall ')' keeps the call (with adjust_ret and its own line); any other
  // '(' exp ')' is the expression itself with the line of "(".
  Prefix Paren() {
    Level level(this);
    int pline = Line();
    Advance();
    ExprPtr inner;
    if (tok_ == TIdent || tok_ == '(') {
      // Reads the prefix here and not through ExprP, which would lose the kind needed to recognise
      // a bare call.
      Prefix in = SuffixedExp(nullptr);
      if (in.kind == PrefixKind::kCall && tok_ == ')') {
        Advance();
        static_cast<ast::FuncCallExpr*>(in.expr.get())->adjust_ret = true;
        return {std::move(in.expr), PrefixKind::kParen};
      }
      // In `(f() + 1)` the call is only the left operand, so it goes in as already read and is not
      // marked.
      inner = SubExpr(0, std::move(in.expr));
    } else {
      inner = ExprP();
    }
    Expect(')');
    if (auto* dots = inner->As<ast::Comma3Expr>()) dots->adjust_ret = true;
    // For `((f()))` the inner pair has marked the call and the outer pair ends here, so the call
    // moves to the line of the outer parenthesis.
    inner->SetLine(pline);
    return {std::move(inner), PrefixKind::kParen};
  }

  ExprList Args() {
    ExprList args;
    if (tok_ == TString) {
      auto s = Leaf<ast::StringExpr>(Line());
      s->value = Tok().str;
      Advance();
      args.push_back(std::move(s));
    } else if (tok_ == '{') {
      args.push_back(Table());
    } else {
      // Also the place where `o:m` without arguments is refused.
      Expect('(');
      if (tok_ != ')') args = ExprListP();
      Expect(')');
    }
    return args;
  }

  std::unique_ptr<ast::FunctionExpr> FuncBody() {
    // The line of `(`; a function expression overwrites it afterwards.
    int pline = Line();
    Expect('(');
    auto f = std::make_unique<ast::FunctionExpr>();
    if (tok_ == T3Comma) {
      Advance();
      f->par_list.has_vargs = true;
    } else if (tok_ != ')') {
      f->par_list.names.push_back(Name());
      while (tok_ == ',') {
        Advance();
        if (tok_ == T3Comma) {
          Advance();
          f->par_list.has_vargs = true;
          // `...` must come last, so after it only `)` is accepted.
          break;
        }
        f->par_list.names.push_back(Name());
      }
    }
    Expect(')');
    f->stmts = Block();
    f->SetLastLine(Line());
    Expect(TEnd);
    int below = D(f->stmts);
    return Fin(std::move(f), below, pline);
  }

  ExprPtr Table() {
    int line = Line();
    Advance();  // '{'
    auto t = std::make_unique<ast::TableExpr>();
    int below = 0;
    while (tok_ != '}') {
      ast::Field field;
      // A name may be a key or the start of a value, and only the next token tells. The name is
      // therefore consumed first and, without a `=`, handed on as the start of an expression.
      if (tok_ == TIdent) {
        int nline = Line();
        std::string name = Tok().str;
        Advance();
        if (tok_ == '=') {
          Advance();
          field.key = Fin(std::make_unique<ast::StringExpr>(std::move(name)), 0, nline);
          field.value = ExprP();
        } else {
          auto id = Fin(std::make_unique<ast::IdentExpr>(std::move(name)), 0, nline);
          Prefix p = SuffixedExp(std::move(id));
          field.value = SubExpr(0, std::move(p.expr));
        }
      } else if (tok_ == '[') {
        Advance();
        field.key = ExprP();
        Expect(']');
        Expect('=');
        field.value = ExprP();
      } else {
        field.value = ExprP();
      }
      below = std::max({below, D(field.key.get()), D(field.value.get())});
      t->fields.push_back(std::move(field));
      // Without a separator the table has to close, so `{1 2}` is refused at the `2`.
      if (tok_ != ',' && tok_ != ';') break;
      // Separators may repeat once there is a field: `{1,;2}` and `{1,,}` are tables.
      while (tok_ == ',' || tok_ == ';') Advance();
    }
    Expect('}');
    return Fin(std::move(t), below, line);
  }

  Lexer lex_;
  // Kind of the current token, 0 at the end of the input and before the first Advance.
  int tok_ = 0;
  int levels_ = 0;
};

}  // namespace

base::Result<ast::StmtList> Parse(std::string_view source, std::string_view name, Error* detail) {
  try {
    Parser parser(source, name);
    return parser.Chunk();
  } catch (ErrorException& e) {
    // Written on failure only; after a success the caller's record keeps its old content.
    if (detail != nullptr) *detail = e.error;
    return base::Error(e.error.ToString());
  }
}

base::Result<ast::StmtList> Parse(std::istream& reader, std::string_view name, Error* detail) {
  std::ostringstream buf;
  // An empty stream sets the fail bit on `buf`, but its text is still the empty string and parses
  // as an empty chunk.
  buf << reader.rdbuf();
  std::string source = std::move(buf).str();
  // `source` lives until this call returns, which matters because the scanner points into it.
  return Parse(source, name, detail);
}

}  // namespace lua::parse
