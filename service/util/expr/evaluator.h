// Evaluator of retry-delay expressions over 64-bit floating point, with a table of variables
// ("retried" for the retry computation) and the functions max, min, pow, abs, exp, ceil, floor,
// round and sqrt. Bitwise operators (& | ^ and unary !) work on the operands truncated to 64-bit
// integers. An Evaluator is built per use and not shared between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/util/expr/ast.h"

namespace zolvex::util::expr {

class Evaluator {
 public:
  void Set(const std::string& name, double value) { vars_[name] = value; }

  // Parses and evaluates `text`; a syntax error reads "parse error: <parser message>".
  base::Result<double> Evaluate(std::string_view text) const;

  // Evaluates a tree, left operand before right, arguments in order.
  base::Result<double> Eval(const Node& n) const;

 private:
  base::Result<double> Call(const std::string& name, const std::vector<double>& args) const;

  std::map<std::string, double, std::less<>> vars_;
};

}  // namespace zolvex::util::expr
