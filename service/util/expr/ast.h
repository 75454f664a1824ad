// Syntax tree of retry-delay expressions, as the parser produces and the evaluator walks it.
// Trees are immutable once built and owned by their root.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zolvex::util::expr {

enum class LiteralKind { kInt, kFloat, kImag, kChar, kString };

struct Node {
  enum class Kind { kLiteral, kIdent, kParen, kUnary, kBinary, kCall, kSelector, kIndex };
  Kind kind;
  LiteralKind literal_kind = LiteralKind::kInt;
  std::string text;                             // literal as written, identifier name, or operator
  std::vector<std::unique_ptr<Node>> children;  // operands; for a call: function, then arguments

  explicit Node(Kind k) : kind(k) {}
};

// The parser's name of a node kind, as error messages show it.
const char* NodeTypeName(Node::Kind kind);

}  // namespace zolvex::util::expr
