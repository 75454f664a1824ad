/*
 * Computes one double from an expression text: the text is parsed into a tree, which is then
 * evaluated recursively from the leaves up. Number literals are read by a helper that is stricter
 * than the parser, so some texts parse and still fail here. Variables come from a table that must
 * be filled beforehand and that evaluation only reads. The first error met ends the walk and
 * becomes the result.
 */
#include "service/util/expr/evaluator.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "service/util/expr/parser.h"

namespace zolvex::util::expr {
namespace {

// Truncation toward zero to a 64-bit integer; values outside the range (and NaN) give the
// smallest integer, as the hardware conversion does.
int64_t ToInt(double v) {
  // The cast below is undefined outside the int64 range, so this test must come first. The upper
  // bound is excluded because 2^63 does not fit, while -2^63 does.
  if (std::isnan(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The standard decimal reading of a number literal: decimal integer and floating-point forms
// and hexadecimal floating point with a "p" exponent; "_" between digits is allowed.
base::Result<double> ReadNumber(const std::string& text) {
  // Errors quote the literal as written, not the copy stripped of underscores.
  auto syntax = [&] {
    return base::Error("strconv.ParseFloat: parsing " + Quote(text) + ": invalid syntax");
  };
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // "0x10" is refused here although the parser accepts it; "0x1p4" passes and gives 1 * 2^4 =
    // 16.
    if (s.find_first_of("pP") == std::string::npos) return syntax();
    // strtod leaves errno alone on success, so an older ERANGE would otherwise be taken for this
    // call's.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return syntax();
    if (errno == ERANGE && std::isinf(v)) {
      return base::Error("strconv.ParseFloat: parsing " + Quote(text) + ": value out of range");
    }
    return v;
  }
  for (char c : s) {
    // Refuses what the scanner lets through, such as the b of "0b101". A leading zero has no
    // special meaning: "010" reads as 10.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return syntax();
    }
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    bool tiny = s.find_first_of("eE") != std::string::npos && s[s.find_first_of("eE") + 1] == '-';
    // "1e-400" ends here as 0, while "1e400" goes on to the range error.
    if (tiny) return 0.0;
    return base::Error("strconv.ParseFloat: parsing " + Quote(text) + ": value out of range");
  }
  if (r.ec != std::errc()) return syntax();
  return v;
}

double IeeeMax(double a, double b) {
  // Infinity is tested before NaN, so max(nan, inf) is inf but max(1, nan) is NaN.
  if (std::isinf(a) && a > 0) return a;
  if (std::isinf(b) && b > 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // The two zeros compare equal, so the sign bit decides: the result is -0 only if both are -0.
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

double IeeeMin(double a, double b) {
  if (std::isinf(a) && a < 0) return a;
  if (std::isinf(b) && b < 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // Mirror of the maximum: -0 wins over 0 whichever side it is on.
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

}  // namespace

base::Result<double> Evaluator::Evaluate(std::string_view text) const {
  auto tree = ParseExpr(text);
  if (!tree.ok()) return base::Error("parse error: " + tree.error().ToString());
  return Eval(**tree);
}

base::Result<double> Evaluator::Eval(const Node& n) const {
  switch (n.kind) {
    case Node::Kind::kLiteral:
      if (n.literal_kind == LiteralKind::kInt || n.literal_kind == LiteralKind::kFloat) {
        return ReadNumber(n.text);
      }
      return base::Error("unsupported literal: " + n.text);
    case Node::Kind::kIdent: {
      auto it = vars_.find(n.text);
      if (it == vars_.end()) return base::Error("undefined variable: " + n.text);
      return it->second;
    }
    case Node::Kind::kParen:
      return Eval(*n.children[0]);
    case Node::Kind::kUnary: {
      ZV_ASSIGN_OR_RETURN(double x, Eval(*n.children[0]));
      if (n.text == "+") return x;
      if (n.text == "-") return -x;
      if (n.text == "!") return static_cast<double>(~ToInt(x));
      return base::Error("unsupported unary operator: " + n.text);
    }
    case Node::Kind::kBinary: {
      ZV_ASSIGN_OR_RETURN(double x, Eval(*n.children[0]));
      // Both operands are evaluated before the operator is looked at, so "x << 2" with x unset
      // reports the variable, not the operator.
      ZV_ASSIGN_OR_RETURN(double y, Eval(*n.children[1]));
      const std::string& op = n.text;
      if (op == "+") return x + y;
      if (op == "-") return x - y;
      if (op == "*") return x * y;
      if (op == "/") {
        // Also true for -0. A NaN divisor passes and makes the quotient NaN.
        if (y == 0) return base::Error("division by zero");
        return x / y;
      }
      if (op == "%") {
        if (y == 0) return base::Error("modulo by zero");
        // The result takes the sign of the left operand: -7 % 3 is -1.
        return std::fmod(x, y);
      }
      if (op == "&") return static_cast<double>(ToInt(x) & ToInt(y));
      if (op == "|") return static_cast<double>(ToInt(x) | ToInt(y));
      if (op == "^") return static_cast<double>(ToInt(x) ^ ToInt(y));
      return base::Error("unsupported binary operator: " + op);
    }
    case Node::Kind::kCall: {
      const Node& fun = *n.children[0];
      // The callee must be a bare name; "(max)(1, 2)" has a parenthesis node here and is refused.
      if (fun.kind != Node::Kind::kIdent) return base::Error("unsupported function call");
      std::vector<double> args;
      for (size_t i = 1; i < n.children.size(); ++i) {
        ZV_ASSIGN_OR_RETURN(double a, Eval(*n.children[i]));
        args.push_back(a);
      }
      // The name is checked only after the arguments, so "foo(x)" reports an unset x before the
      // unknown foo.
      return Call(fun.text, args);
    }
    case Node::Kind::kSelector:
    case Node::Kind::kIndex:
      break;
  }
  // Reached without evaluating children, so "a.b" reports the node type and not an undefined a.
  return base::Error(std::string("unsupported node type: ") + NodeTypeName(n.kind));
}

base::Result<double> Evaluator::Call(const std::string& name,
                                     const std::vector<double>& args) const {
  // Must pass before args is indexed, since the parser accepts calls with any number of arguments.
  auto want = [&](size_t count) -> base::Status {
    if (args.size() == count) return base::Ok();
    return base::Error(name + "() requires " + std::to_string(count) +
                       (count == 1 ? " argument" : " arguments"));
  };
  if (name == "max" || name == "min" || name == "pow") {
    ZV_RETURN_IF_ERROR(want(2));
    if (name == "max") return IeeeMax(args[0], args[1]);
    if (name == "min") return IeeeMin(args[0], args[1]);
    // The remaining name of the group, pow, has no test of its own; a name added to the condition
    // above needs its own branch before this line.
    return std::pow(args[0], args[1]);
  }
  if (name == "abs" || name == "exp" || name == "ceil" || name == "floor" || name == "round" ||
      name == "sqrt") {
    ZV_RETURN_IF_ERROR(want(1));
    double x = args[0];
    if (name == "abs") return std::fabs(x);
    if (name == "exp") return std::exp(x);
    if (name == "ceil") return std::ceil(x);
    if (name == "floor") return std::floor(x);
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (name == "round") return std::round(x);
    // What is left here is sqrt. NaN is not below 0, so it passes through as NaN.
    if (x < 0) return base::Error("sqrt of negative number");
    return std::sqrt(x);
  }
  return base::Error("unknown function: " + name);
}

}  // namespace zolvex::util::expr
