// The syntax tree that the parser (lua/parse) hands to the compiler: a chunk is a StmtList, and
// every statement and expression is a node of its own kind that records the source lines it
// spans. The tree is plain data. The compiler walks it by switching on Node::Kind() and
// down-casting with As<T>() (or static_cast after the switch); a kind outside NodeKind never
// occurs.
//
// Ownership: every node owns its children through std::unique_ptr (ExprPtr, StmtPtr) and plain
// value members (Field, ParList, FuncName); destroying the StmtList frees the whole tree. The
// parser bounds the height of what it builds (parse::kMaxTreeDepth), so walking the tree
// recursively is safe.
//
// Lines: Line() is the first source line of the construct, LastLine() the last one, 0 where the
// parser does not set it. Which line each node carries:
//   constants, IdentExpr, Comma3Expr, literal StringExpr   the token's line
//   key StringExpr of a.name, of t.a.b (function names), of name = v   the name token's line
//   binary operators          the line of the left operand
//   unary operators           the line of the operand
//   AttrGetExpr p[k], p.name  the line of p; inside a function name a.b: the line of the name b
//   FuncCallExpr              the line of the called expression or the receiver
//   (e)                       no node of its own: e's line becomes the line of "("
//   TableExpr                 the line of "{"
//   FunctionExpr              `function (...) end`: line of "function", last line of "end";
//                             in a function statement or local function: line of "(", last "end"
//   AssignStmt                the line of its first target
//   FuncCallStmt              the line of the call
//   DoBlockStmt, WhileStmt, NumberForStmt, GenericForStmt   first keyword; last line "end"
//   RepeatStmt                line of "repeat", last line the condition's line
//   IfStmt                    outer: line of "if", last line of the closing "end";
//                             of an elseif: line of "elseif", no last line
//   FuncDefStmt               line of "function", last line the body's last line
//   LocalAssignStmt           line of "local"; local function: last line the body's last line
//   ReturnStmt, BreakStmt, LabelStmt, GotoStmt   the keyword's (or first "::"'s) line
//
// Nodes are not shared between threads while being built; a finished tree is immutable and may
// be read from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lua::ast {

// Where a token stands. `line` counts from 1 and is -1 once the end of the input has been read;
// `column` counts bytes from 1 for the first byte of a line, 0 right after a line break and at
// the end of the input.
struct Position {
  std::string source;  // the chunk name given to Parse
  int line = 1;
  int column = 0;
};

// One token of the lexer. `type` is a token kind (lua/parse/lexer.h: TAnd ... TString, a single
// character's code, or -1 for the end of input); `name` the kind's name ("TAnd", "(" ...);
// `str` the identifier, keyword or operator text, the number as written, or a string's decoded
// bytes.
struct Token {
  int type = 0;
  std::string_view name;  // always points at static storage
  std::string str;
  Position pos;

  // "<type:NAME, str:STR>".
  std::string String() const;
};

enum class NodeKind : uint8_t {
  // Expressions. The first five are constants (ConstExprBase).
  kTrueExpr,
  kFalseExpr,
  kNilExpr,
  kNumberExpr,
  kStringExpr,
  kComma3Expr,
  kIdentExpr,
  kAttrGetExpr,
  kTableExpr,
  kFuncCallExpr,
  kLogicalOpExpr,
  kRelationalOpExpr,
  kStringConcatOpExpr,
  kArithmeticOpExpr,
  kUnaryMinusOpExpr,
  kUnaryNotOpExpr,
  kUnaryLenOpExpr,
  kFunctionExpr,
  // Statements.
  kAssignStmt,
  kLocalAssignStmt,
  kFuncCallStmt,
  kDoBlockStmt,
  kWhileStmt,
  kRepeatStmt,
  kIfStmt,
  kNumberForStmt,
  kGenericForStmt,
  kFuncDefStmt,
  kReturnStmt,
  kBreakStmt,
  kLabelStmt,
  kGotoStmt,
};

// The name of a kind ("AttrGetExpr"), for dumps and messages.
std::string_view KindName(NodeKind kind);

// Every node: its kind and its two line numbers.
class Node {
 public:
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind Kind() const { return kind_; }
  bool IsExpr() const { return kind_ < NodeKind::kAssignStmt; }
  bool IsStmt() const { return !IsExpr(); }

  int Line() const { return line_; }
  void SetLine(int line) { line_ = line; }
  int LastLine() const { return lastline_; }
  void SetLastLine(int line) { lastline_ = line; }

  // The height of the subtree below this node as the parser measured it (1 for a leaf; 0 for
  // nodes made elsewhere). The parser bounds it (parse::kMaxTreeDepth).
  int TreeDepth() const { return depth_; }
  void SetTreeDepth(int depth) { depth_ = depth; }

  // This node as a T when it is one, else nullptr.
  template <typename T>
  T* As() {
    return kind_ == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <typename T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
  template <typename T>
  bool Is() const {
    return kind_ == T::kKind;
  }

 protected:
  explicit Node(NodeKind kind) : kind_(kind) {}

 private:
  NodeKind kind_;
  int line_ = 0;
  int lastline_ = 0;
  int depth_ = 0;
};

using PositionHolder = Node;

class Expr : public Node {
 public:
  // True for TrueExpr, FalseExpr, NilExpr, NumberExpr and StringExpr.
  bool IsConst() const { return Kind() <= NodeKind::kStringExpr; }

 protected:
  using Node::Node;
};
using ExprBase = Expr;

class ConstExprBase : public Expr {
 protected:
  using Expr::Expr;
};

class Stmt : public Node {
 protected:
  using Node::Node;
};
using StmtBase = Stmt;

using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using ExprList = std::vector<ExprPtr>;
using StmtList = std::vector<StmtPtr>;
using NameList = std::vector<std::string>;

// ---- Records that are not nodes ----

// One table-constructor entry: `[k] = v` and `name = v` (key a StringExpr) carry a key; a
// positional entry has a null key.
struct Field {
  ExprPtr key;  // may be null
  ExprPtr value;
};

// The parameter names in order and whether "..." ends the list.
struct ParList {
  bool has_vargs = false;
  NameList names;
};

// The name of a `function` statement: `f` or `a.b.c` as `func` (an IdentExpr, or AttrGetExprs
// chained from it) with a null receiver and an empty method; `a.b:m` as receiver = the dotted
// name a.b, method = "m", and a null func.
struct FuncName {
  ExprPtr func;
  ExprPtr receiver;
  std::string method;
};

// ---- Expressions ----

#define ZV_AST_KIND(Name) static constexpr NodeKind kKind = NodeKind::k##Name

class TrueExpr final : public ConstExprBase {
 public:
  ZV_AST_KIND(TrueExpr);
  TrueExpr() : ConstExprBase(kKind) {}
};

class FalseExpr final : public ConstExprBase {
 public:
  ZV_AST_KIND(FalseExpr);
  FalseExpr() : ConstExprBase(kKind) {}
};

class NilExpr final : public ConstExprBase {
 public:
  ZV_AST_KIND(NilExpr);
  NilExpr() : ConstExprBase(kKind) {}
};

// A numeric literal as the lexer read it ("0x1F", "0123", "1e "); the compiler converts it.
class NumberExpr final : public ConstExprBase {
 public:
  ZV_AST_KIND(NumberExpr);
  NumberExpr() : ConstExprBase(kKind) {}
  explicit NumberExpr(std::string v) : ConstExprBase(kKind), value(std::move(v)) {}
  std::string value;
};

// A string literal's bytes (escapes decoded), or the key of a.name, name = v and t.a.b.
class StringExpr final : public ConstExprBase {
 public:
  ZV_AST_KIND(StringExpr);
  StringExpr() : ConstExprBase(kKind) {}
  explicit StringExpr(std::string v) : ConstExprBase(kKind), value(std::move(v)) {}
  std::string value;
};

// The vararg expression "...". adjust_ret: it stands in parentheses (one value only).
class Comma3Expr final : public Expr {
 public:
  ZV_AST_KIND(Comma3Expr);
  Comma3Expr() : Expr(kKind) {}
  bool adjust_ret = false;
};

// A name: local, upvalue or global (the compiler decides).
class IdentExpr final : public Expr {
 public:
  ZV_AST_KIND(IdentExpr);
  IdentExpr() : Expr(kKind) {}
  explicit IdentExpr(std::string v) : Expr(kKind), value(std::move(v)) {}
  std::string value;
};

// object[key], also written object.name (key a StringExpr).
class AttrGetExpr final : public Expr {
 public:
  ZV_AST_KIND(AttrGetExpr);
  AttrGetExpr() : Expr(kKind) {}
  AttrGetExpr(ExprPtr o, ExprPtr k) : Expr(kKind), object(std::move(o)), key(std::move(k)) {}
  ExprPtr object;
  ExprPtr key;
};

// A table constructor.
class TableExpr final : public Expr {
 public:
  ZV_AST_KIND(TableExpr);
  TableExpr() : Expr(kKind) {}
  std::vector<Field> fields;
};

// A call: func(args) (receiver null, method empty) or receiver:method(args) (func null).
// adjust_ret: the call stands in parentheses, which truncates its results to one value.
class FuncCallExpr final : public Expr {
 public:
  ZV_AST_KIND(FuncCallExpr);
  FuncCallExpr() : Expr(kKind) {}
  ExprPtr func;
  ExprPtr receiver;
  std::string method;
  ExprList args;
  bool adjust_ret = false;
};

// "and" or "or".
class LogicalOpExpr final : public Expr {
 public:
  ZV_AST_KIND(LogicalOpExpr);
  LogicalOpExpr() : Expr(kKind) {}
  LogicalOpExpr(std::string o, ExprPtr l, ExprPtr r)
      : Expr(kKind), op(std::move(o)), lhs(std::move(l)), rhs(std::move(r)) {}
  std::string op;
  ExprPtr lhs;
  ExprPtr rhs;
};

// One of "==", "~=", "<", "<=", ">", ">=".
class RelationalOpExpr final : public Expr {
 public:
  ZV_AST_KIND(RelationalOpExpr);
  RelationalOpExpr() : Expr(kKind) {}
  RelationalOpExpr(std::string o, ExprPtr l, ExprPtr r)
      : Expr(kKind), op(std::move(o)), lhs(std::move(l)), rhs(std::move(r)) {}
  std::string op;
  ExprPtr lhs;
  ExprPtr rhs;
};

// lhs .. rhs
class StringConcatOpExpr final : public Expr {
 public:
  ZV_AST_KIND(StringConcatOpExpr);
  StringConcatOpExpr() : Expr(kKind) {}
  StringConcatOpExpr(ExprPtr l, ExprPtr r) : Expr(kKind), lhs(std::move(l)), rhs(std::move(r)) {}
  ExprPtr lhs;
  ExprPtr rhs;
};

// One of "+", "-", "*", "/", "%", "^".
class ArithmeticOpExpr final : public Expr {
 public:
  ZV_AST_KIND(ArithmeticOpExpr);
  ArithmeticOpExpr() : Expr(kKind) {}
  ArithmeticOpExpr(std::string o, ExprPtr l, ExprPtr r)
      : Expr(kKind), op(std::move(o)), lhs(std::move(l)), rhs(std::move(r)) {}
  std::string op;
  ExprPtr lhs;
  ExprPtr rhs;
};

// -expr
class UnaryMinusOpExpr final : public Expr {
 public:
  ZV_AST_KIND(UnaryMinusOpExpr);
  UnaryMinusOpExpr() : Expr(kKind) {}
  explicit UnaryMinusOpExpr(ExprPtr e) : Expr(kKind), expr(std::move(e)) {}
  ExprPtr expr;
};

// not expr
class UnaryNotOpExpr final : public Expr {
 public:
  ZV_AST_KIND(UnaryNotOpExpr);
  UnaryNotOpExpr() : Expr(kKind) {}
  explicit UnaryNotOpExpr(ExprPtr e) : Expr(kKind), expr(std::move(e)) {}
  ExprPtr expr;
};

// #expr
class UnaryLenOpExpr final : public Expr {
 public:
  ZV_AST_KIND(UnaryLenOpExpr);
  UnaryLenOpExpr() : Expr(kKind) {}
  explicit UnaryLenOpExpr(ExprPtr e) : Expr(kKind), expr(std::move(e)) {}
  ExprPtr expr;
};

// A function body with its parameters. The compiler also makes one for the whole chunk.
class FunctionExpr final : public Expr {
 public:
  ZV_AST_KIND(FunctionExpr);
  FunctionExpr() : Expr(kKind) {}
  ParList par_list;
  StmtList stmts;
};

// ---- Statements ----

// a, b.c, d[e] = x, y; every lhs element is an IdentExpr or an AttrGetExpr.
class AssignStmt final : public Stmt {
 public:
  ZV_AST_KIND(AssignStmt);
  AssignStmt() : Stmt(kKind) {}
  ExprList lhs;
  ExprList rhs;
};

// local a, b = x, y (exprs empty without "="); also `local function f` as one name and one
// FunctionExpr.
class LocalAssignStmt final : public Stmt {
 public:
  ZV_AST_KIND(LocalAssignStmt);
  LocalAssignStmt() : Stmt(kKind) {}
  NameList names;
  ExprList exprs;
};

// A call used as a statement; expr is always a FuncCallExpr.
class FuncCallStmt final : public Stmt {
 public:
  ZV_AST_KIND(FuncCallStmt);
  FuncCallStmt() : Stmt(kKind) {}
  explicit FuncCallStmt(ExprPtr e) : Stmt(kKind), expr(std::move(e)) {}
  ExprPtr expr;
};

// do ... end
class DoBlockStmt final : public Stmt {
 public:
  ZV_AST_KIND(DoBlockStmt);
  DoBlockStmt() : Stmt(kKind) {}
  StmtList stmts;
};

// while condition do ... end
class WhileStmt final : public Stmt {
 public:
  ZV_AST_KIND(WhileStmt);
  WhileStmt() : Stmt(kKind) {}
  ExprPtr condition;
  StmtList stmts;
};

// repeat ... until condition
class RepeatStmt final : public Stmt {
 public:
  ZV_AST_KIND(RepeatStmt);
  RepeatStmt() : Stmt(kKind) {}
  ExprPtr condition;
  StmtList stmts;
};

// if condition then ... else ... end; an elseif is an IfStmt that is the only element of the
// preceding one's else_stmts.
class IfStmt final : public Stmt {
 public:
  ZV_AST_KIND(IfStmt);
  IfStmt() : Stmt(kKind) {}
  ExprPtr condition;
  StmtList then_stmts;
  StmtList else_stmts;
};

// for name = init, limit [, step] do ... end; step is null when not written.
class NumberForStmt final : public Stmt {
 public:
  ZV_AST_KIND(NumberForStmt);
  NumberForStmt() : Stmt(kKind) {}
  std::string name;
  ExprPtr init;
  ExprPtr limit;
  ExprPtr step;  // may be null
  StmtList stmts;
};

// for names in exprs do ... end
class GenericForStmt final : public Stmt {
 public:
  ZV_AST_KIND(GenericForStmt);
  GenericForStmt() : Stmt(kKind) {}
  NameList names;
  ExprList exprs;
  StmtList stmts;
};

// function a.b.c:m(...) ... end and function f(...) ... end
class FuncDefStmt final : public Stmt {
 public:
  ZV_AST_KIND(FuncDefStmt);
  FuncDefStmt() : Stmt(kKind) {}
  FuncName name;
  std::unique_ptr<FunctionExpr> func;
};

// return [exprs]
class ReturnStmt final : public Stmt {
 public:
  ZV_AST_KIND(ReturnStmt);
  ReturnStmt() : Stmt(kKind) {}
  ExprList exprs;
};

class BreakStmt final : public Stmt {
 public:
  ZV_AST_KIND(BreakStmt);
  BreakStmt() : Stmt(kKind) {}
};

// ::name::
class LabelStmt final : public Stmt {
 public:
  ZV_AST_KIND(LabelStmt);
  LabelStmt() : Stmt(kKind) {}
  explicit LabelStmt(std::string n) : Stmt(kKind), name(std::move(n)) {}
  std::string name;
};

// goto label
class GotoStmt final : public Stmt {
 public:
  ZV_AST_KIND(GotoStmt);
  GotoStmt() : Stmt(kKind) {}
  explicit GotoStmt(std::string l) : Stmt(kKind), label(std::move(l)) {}
  std::string label;
};

#undef ZV_AST_KIND

// A readable, deterministic rendering of a tree: one top-level statement per line, nested
// blocks in braces, every node with its lines ("Ident@3(x)", "While@1-3(...)"): for tests and
// debugging.
std::string Dump(const StmtList& stmts);
std::string Dump(const Expr& expr);

}  // namespace lua::ast
