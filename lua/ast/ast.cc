/*
 * Renders tokens, node kinds and whole syntax trees as text for tests and debugging. A dump starts
 * in one of the two Dump functions, which hand the tree to a Dumper; its statement, block and
 * expression methods call each other down the tree and append to one shared string in visiting
 * order. The walk only reads the nodes. It recurses once per nesting level and has no depth limit
 * of its own, so it relies on the bound the parser puts on the tree.
 */
#include "lua/ast/ast.h"

#include <string>

namespace lua::ast {

// The keyword "and" gives "<type:TAnd, str:and>". The numeric type and the position are left out,
// and str is copied without escaping.
std::string Token::String() const {
  std::string out = "<type:";
  out.append(name);
  out += ", str:";
  out += str;
  out += ">";
  return out;
}

// The results are string literals, so the view stays valid for the whole run. The switch has no
// default, which lets compilers that check enum switches warn when a new kind has no name here.
std::string_view KindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kTrueExpr:
      return "TrueExpr";
    case NodeKind::kFalseExpr:
      return "FalseExpr";
    case NodeKind::kNilExpr:
      return "NilExpr";
    case NodeKind::kNumberExpr:
      return "NumberExpr";
    case NodeKind::kStringExpr:
      return "StringExpr";
    case NodeKind::kComma3Expr:
      return "Comma3Expr";
    case NodeKind::kIdentExpr:
      return "IdentExpr";
    case NodeKind::kAttrGetExpr:
      return "AttrGetExpr";
    case NodeKind::kTableExpr:
      return "TableExpr";
    case NodeKind::kFuncCallExpr:
      return "FuncCallExpr";
    case NodeKind::kLogicalOpExpr:
      return "LogicalOpExpr";
    case NodeKind::kRelationalOpExpr:
      return "RelationalOpExpr";
    case NodeKind::kStringConcatOpExpr:
      return "StringConcatOpExpr";
    case NodeKind::kArithmeticOpExpr:
      return "ArithmeticOpExpr";
    case NodeKind::kUnaryMinusOpExpr:
      return "UnaryMinusOpExpr";
    case NodeKind::kUnaryNotOpExpr:
      return "UnaryNotOpExpr";
    case NodeKind::kUnaryLenOpExpr:
      return "UnaryLenOpExpr";
    case NodeKind::kFunctionExpr:
      return "FunctionExpr";
    case NodeKind::kAssignStmt:
      return "AssignStmt";
    case NodeKind::kLocalAssignStmt:
      return "LocalAssignStmt";
    case NodeKind::kFuncCallStmt:
      return "FuncCallStmt";
    case NodeKind::kDoBlockStmt:
      return "DoBlockStmt";
    case NodeKind::kWhileStmt:
      return "WhileStmt";
    case NodeKind::kRepeatStmt:
      return "RepeatStmt";
    case NodeKind::kIfStmt:
      return "IfStmt";
    case NodeKind::kNumberForStmt:
      return "NumberForStmt";
    case NodeKind::kGenericForStmt:
      return "GenericForStmt";
    case NodeKind::kFuncDefStmt:
      return "FuncDefStmt";
    case NodeKind::kReturnStmt:
      return "ReturnStmt";
    case NodeKind::kBreakStmt:
      return "BreakStmt";
    case NodeKind::kLabelStmt:
      return "LabelStmt";
    case NodeKind::kGotoStmt:
      return "GotoStmt";
  }
  return "?";
}

namespace {

// Dump format: Kind@line[-lastline](children...). Texts are quoted with C-like escapes so that
// a dump is one printable line per statement.
class Dumper {
 public:
  // Every method appends here and none clears it, so each dump needs a fresh Dumper.
  std::string out;

  void Quote(std::string_view s) {
    out += '"';
    // Unsigned matters: where char is signed, a byte such as 0xE9 would be negative and c >> 4
    // would index before the start of kHex.
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 32 && c < 127) {
        out += static_cast<char>(c);
      } else {
        static const char kHex[] = "0123456789abcdef";
        // Always two digits: a line feed (10) gives 10 >> 4 = 0 and 10 & 15 = 10, hence \x0a.
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    out += '"';
  }

  void Head(const Node& n, std::string_view name) {
    out.append(name);
    out += '@';
    out += std::to_string(n.Line());
    // A last line of 0 means not set and is omitted: "Ident@3" against "While@1-3".
    if (n.LastLine() != 0) {
      out += '-';
      out += std::to_string(n.LastLine());
    }
  }

  void Names(const NameList& names) {
    out += '[';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ' ';
      out += names[i];
    }
    out += ']';
  }

  // The brackets appear even for an empty list, which keeps neighbouring lists apart, as in the
  // two sides of an assignment.
  void Exprs(const ExprList& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      Expression(list[i].get());
    }
    out += ']';
  }

  void Expression(const Expr* e) {
    // Optional children, such as the key of a positional table field or an unwritten loop step,
    // arrive as null. The lower-case "nil" without a line differs from a nil literal, which prints
    // as "Nil@4".
    if (e == nullptr) {
      out += "nil";
      return;
    }
    switch (e->Kind()) {
      case NodeKind::kTrueExpr:
        Head(*e, "True");
        return;
      case NodeKind::kFalseExpr:
        Head(*e, "False");
        return;
      case NodeKind::kNilExpr:
        Head(*e, "Nil");
        return;
      case NodeKind::kNumberExpr:
        Head(*e, "Number");
        out += '(';
        // The text is as written in the source, so 0x1F and 31 dump differently.
        out += e->As<NumberExpr>()->value;
        out += ')';
        return;
      case NodeKind::kStringExpr:
        Head(*e, "String");
        out += '(';
        Quote(e->As<StringExpr>()->value);
        out += ')';
        return;
      case NodeKind::kComma3Expr:
        Head(*e, "Dots");
        if (e->As<Comma3Expr>()->adjust_ret) out += "(adjust)";
        return;
      case NodeKind::kIdentExpr:
        Head(*e, "Ident");
        out += '(';
        out += e->As<IdentExpr>()->value;
        out += ')';
        return;
      case NodeKind::kAttrGetExpr: {
        auto* a = e->As<AttrGetExpr>();
        Head(*e, "Index");
        out += '(';
        Expression(a->object.get());
        out += ' ';
        Expression(a->key.get());
        out += ')';
        return;
      }
      case NodeKind::kTableExpr: {
        auto* t = e->As<TableExpr>();
        Head(*e, "Table");
        out += '(';
        for (size_t i = 0; i < t->fields.size(); ++i) {
          if (i) out += ' ';
          // The constructor {10, x = 1} prints {nil Number@1(10)} {String@1("x") Number@1(1)}.
          out += '{';
          Expression(t->fields[i].key.get());
          out += ' ';
          Expression(t->fields[i].value.get());
          out += '}';
        }
        out += ')';
        return;
      }
      case NodeKind::kFuncCallExpr: {
        auto* c = e->As<FuncCallExpr>();
        // The "!" marks a call in parentheses, cut to one result.
        Head(*e, c->adjust_ret ? "Call!" : "Call");
        out += '(';
        // A method call has a null func, so the receiver decides which form is printed: obj:m(1)
        // gives Call@1(Ident@1(obj):m [Number@1(1)]).
        if (c->receiver) {
          Expression(c->receiver.get());
          out += ':';
          out += c->method;
        } else {
          Expression(c->func.get());
        }
        out += ' ';
        Exprs(c->args);
        out += ')';
        return;
      }
      case NodeKind::kLogicalOpExpr:
      case NodeKind::kRelationalOpExpr:
      case NodeKind::kArithmeticOpExpr:
      case NodeKind::kStringConcatOpExpr: {
        // The four operator classes share no base that holds the operands, so As<T>() is tried in
        // turn until one is not null. The case labels leave only concatenation for the last
        // branch, and that node stores no operator text. a + b gives Op@1(+ Ident@1(a)
        // Ident@1(b)).
        const Expr* l;
        const Expr* r;
        std::string_view op;
        if (auto* x = e->As<LogicalOpExpr>()) {
          l = x->lhs.get(), r = x->rhs.get(), op = x->op;
        } else if (auto* y = e->As<RelationalOpExpr>()) {
          l = y->lhs.get(), r = y->rhs.get(), op = y->op;
        } else if (auto* z = e->As<ArithmeticOpExpr>()) {
          l = z->lhs.get(), r = z->rhs.get(), op = z->op;
        } else {
          auto* w = e->As<StringConcatOpExpr>();
          l = w->lhs.get(), r = w->rhs.get(), op = "..";
        }
        Head(*e, "Op");
        out += '(';
        out.append(op);
        out += ' ';
        Expression(l);
        out += ' ';
        Expression(r);
        out += ')';
        return;
      }
      case NodeKind::kUnaryMinusOpExpr:
        Head(*e, "Neg");
        out += '(';
        Expression(e->As<UnaryMinusOpExpr>()->expr.get());
        out += ')';
        return;
      case NodeKind::kUnaryNotOpExpr:
        Head(*e, "Not");
        out += '(';
        Expression(e->As<UnaryNotOpExpr>()->expr.get());
        out += ')';
        return;
      case NodeKind::kUnaryLenOpExpr:
        Head(*e, "Len");
        out += '(';
        Expression(e->As<UnaryLenOpExpr>()->expr.get());
        out += ')';
        return;
      case NodeKind::kFunctionExpr: {
        auto* f = e->As<FunctionExpr>();
        Head(*e, "Function");
        out += '(';
        Names(f->par_list.names);
        // For parameters (a, ...) this yields "[a]...", with the dots outside the name list.
        if (f->par_list.has_vargs) out += "...";
        out += ' ';
        Block(f->stmts);
        out += ')';
        return;
      }
      default:
        out += "?";
        return;
    }
  }

  // Nested statements are joined with "; " instead of line breaks, so a block stays on its
  // parent's line. Elements are dereferenced unchecked: unlike an expression, a statement must not
  // be null.
  void Block(const StmtList& list) {
    out += '{';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += "; ";
      Statement(*list[i]);
    }
    out += '}';
  }

  void Statement(const Stmt& s) {
    switch (s.Kind()) {
      case NodeKind::kAssignStmt: {
        auto* a = s.As<AssignStmt>();
        Head(s, "Assign");
        out += '(';
        Exprs(a->lhs);
        out += ' ';
        Exprs(a->rhs);
        out += ')';
        return;
      }
      case NodeKind::kLocalAssignStmt: {
        auto* a = s.As<LocalAssignStmt>();
        Head(s, "Local");
        out += '(';
        Names(a->names);
        out += ' ';
        Exprs(a->exprs);
        out += ')';
        return;
      }
      case NodeKind::kFuncCallStmt:
        Head(s, "CallStmt");
        out += '(';
        Expression(s.As<FuncCallStmt>()->expr.get());
        out += ')';
        return;
      case NodeKind::kDoBlockStmt:
        Head(s, "Do");
        out += '(';
        Block(s.As<DoBlockStmt>()->stmts);
        out += ')';
        return;
      case NodeKind::kWhileStmt: {
        auto* w = s.As<WhileStmt>();
        Head(s, "While");
        out += '(';
        Expression(w->condition.get());
        out += ' ';
        Block(w->stmts);
        out += ')';
        return;
      }
      // The body comes before the condition, as in the source and opposite to While.
      case NodeKind::kRepeatStmt: {
        auto* r = s.As<RepeatStmt>();
        Head(s, "Repeat");
        out += '(';
        Block(r->stmts);
        out += ' ';
        Expression(r->condition.get());
        out += ')';
        return;
      }
      // An elseif shows up as an If inside the else braces, without a last line: "if a then elseif
      // b then end" gives If@1-1(Ident@1(a) {} {If@1(Ident@1(b) {} {})}).
      case NodeKind::kIfStmt: {
        auto* i = s.As<IfStmt>();
        Head(s, "If");
        out += '(';
        Expression(i->condition.get());
        out += ' ';
        Block(i->then_stmts);
        out += ' ';
        Block(i->else_stmts);
        out += ')';
        return;
      }
      case NodeKind::kNumberForStmt: {
        auto* f = s.As<NumberForStmt>();
        Head(s, "NumFor");
        out += '(';
        out += f->name;
        out += ' ';
        Expression(f->init.get());
        out += ' ';
        Expression(f->limit.get());
        out += ' ';
        // Null when no step was written: "for i = 1, 3 do end" gives NumFor@1-1(i Number@1(1)
        // Number@1(3) nil {}).
        Expression(f->step.get());
        out += ' ';
        Block(f->stmts);
        out += ')';
        return;
      }
      case NodeKind::kGenericForStmt: {
        auto* f = s.As<GenericForStmt>();
        Head(s, "GenFor");
        out += '(';
        Names(f->names);
        out += ' ';
        Exprs(f->exprs);
        out += ' ';
        Block(f->stmts);
        out += ')';
        return;
      }
      case NodeKind::kFuncDefStmt: {
        auto* f = s.As<FuncDefStmt>();
        Head(s, "FuncDef");
        out += '(';
        if (f->name.receiver) {
          Expression(f->name.receiver.get());
          out += ':';
          out += f->name.method;
        } else {
          Expression(f->name.func.get());
        }
        out += ' ';
        // The function prints its own line numbers, which may differ from those of the statement
        // around it.
        Expression(f->func.get());
        out += ')';
        return;
      }
      case NodeKind::kReturnStmt:
        Head(s, "Return");
        out += '(';
        Exprs(s.As<ReturnStmt>()->exprs);
        out += ')';
        return;
      case NodeKind::kBreakStmt:
        Head(s, "Break");
        return;
      case NodeKind::kLabelStmt:
        Head(s, "Label");
        out += '(';
        out += s.As<LabelStmt>()->name;
        out += ')';
        return;
      case NodeKind::kGotoStmt:
        Head(s, "Goto");
        out += '(';
        out += s.As<GotoStmt>()->label;
        out += ')';
        return;
      default:
        out += "?";
        return;
    }
  }
};

}  // namespace

// Line breaks go only between top-level statements: there is none at the end, and an empty list
// gives an empty string.
std::string Dump(const StmtList& stmts) {
  Dumper d;
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (i) d.out += '\n';
    d.Statement(*stmts[i]);
  }
  return d.out;
}

std::string Dump(const Expr& expr) {
  Dumper d;
  d.Expression(&expr);
  return d.out;
}

}  // namespace lua::ast
