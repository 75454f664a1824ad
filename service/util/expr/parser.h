// Parser of retry-delay expressions: one expression with number, text and character literals,
// identifiers, parentheses, calls, selectors and index expressions; prefix + - ! ^; infix
// operators in five levels, tightest first: * / % << >> & &^, then + - | ^, then
// == != < <= > >=, then &&, then ||; all left-associative. Pure; safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "service/util/expr/ast.h"

namespace zolvex::util::expr {

// The tree of `text`, or a syntax error "1:<column>: <reason>".
base::Result<std::unique_ptr<Node>> ParseExpr(std::string_view text);

}  // namespace zolvex::util::expr
