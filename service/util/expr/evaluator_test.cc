/*
 * Checks the evaluator from text to result, so scanner, parser and arithmetic are exercised
 * together. Two tests run tables of texts through one evaluator, one for values and one for exact
 * error messages. A third covers NaN, infinity and signed zero, which a plain equality check
 * cannot tell apart.
 */
#include "service/util/expr/evaluator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zolvex::util::expr {
namespace {

// The rows fix precedence, grouping and number forms. In the first, pow(2, 3) is 8 and times 1000
// gives 8000; in "2 + 3 & 1" the & goes first, so 2 + 1 is 3.
TEST(EvaluatorTest, Values) {
  Evaluator e;
  e.Set("retried", 3);
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1000 * pow(2, retried)", 8000},
      {"2 + 3 & 1", 3},  // & binds like *
      {"7 & 3", 3},
      {"!0", -1},
      {"6 | 1 ^ 2", 5},  // (6 | 1) ^ 2, left to right on one level
      {"1 + 2 * 3", 7},
      {"(1 + 2) * 3", 9},
      {"-2 * -3", 6},
      {"+4", 4},
      {"10 - 2 - 3", 5},
      {"8 / 2 / 2", 2},
      {"-7 % 3", -1},
      {"7.5 % 2", 1.5},
      {"1500.9", 1500.9},
      {".5 + 1.", 1.5},
      {"1e3 + 1_000", 2000},
      {"0x1p4", 16},
      {"010", 10},
      {"max(1, 2) + min(3, 4)", 5},
      {"abs(-2) + ceil(1.2) + floor(1.8) + round(2.5) + round(-2.5)", 5},
      {"sqrt(16) + exp(0)", 5},
      {"max(1, 2,)", 2},
      {"retried * 1000 // a comment", 3000},
      {"!-1.9", 0},  // truncation toward zero: !(-1)
  };
  for (const auto& c : cases) {
    auto r = e.Evaluate(c.text);
    // Stops at the first failing row, because the value below may only be read from a successful
    // result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_DOUBLE_EQ(*r, c.want) << c.text;
  }
}

// Variables supply NaN and infinity, which the expression syntax has no literals for.
TEST(EvaluatorTest, IeeeMinMax) {
  Evaluator e;
  e.Set("nan", std::nan(""));
  e.Set("inf", INFINITY);
  EXPECT_TRUE(std::isnan(*e.Evaluate("max(1, nan)")));
  EXPECT_EQ(*e.Evaluate("max(nan, inf)"), INFINITY);
  // "-0" is unary minus applied to 0, which yields a negative zero. It equals 0, so only the sign
  // bit shows which zero was returned.
  EXPECT_FALSE(std::signbit(*e.Evaluate("max(-0, 0)")));
  EXPECT_TRUE(std::signbit(*e.Evaluate("min(0, -0)")));
  EXPECT_TRUE(std::isnan(*e.Evaluate("1 / nan")));
}

// The rows cover three stages: evaluation errors, number texts that parse but cannot be read, and
// syntax errors with their column. The messages are compared whole, so any change of wording must
// be made here too.
TEST(EvaluatorTest, Errors) {
  Evaluator e;
  // Only this name is set; x stays undefined on purpose for the rows that use it.
  e.Set("retried", 1);
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"1 / 0", "division by zero"},
      {"1 / -0", "division by zero"},
      {"1 % 0", "modulo by zero"},
      {"x + 1", "undefined variable: x"},
      {"foo(x)", "undefined variable: x"},
      {"foo(1)", "unknown function: foo"},
      {"max(1)", "max() requires 2 arguments"},
      {"abs(1, 2)", "abs() requires 1 argument"},
      {"sqrt(-1)", "sqrt of negative number"},
      {"1 << 2", "unsupported binary operator: <<"},
      {"1 &^ 2", "unsupported binary operator: &^"},
      {"1 == 1", "unsupported binary operator: =="},
      {"1 && 1", "unsupported binary operator: &&"},
      {"^1", "unsupported unary operator: ^"},
      {"\"abc\"", "unsupported literal: \"abc\""},
      {"'a'", "unsupported literal: 'a'"},
      {"2i", "unsupported literal: 2i"},
      {"(max)(1, 2)", "unsupported function call"},
      {"a.b", "unsupported node type: *ast.SelectorExpr"},
      {"retried[0]", "unsupported node type: *ast.IndexExpr"},
      {"0x10", "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"0b101", "strconv.ParseFloat: parsing \"0b101\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"", "parse error: 1:1: expected operand, found 'EOF'"},
      {"1 +", "parse error: 1:4: expected operand, found 'EOF'"},
      {"1 2", "parse error: 1:3: expected 'EOF', found 2"},
      {"(1", "parse error: 1:3: expected ')', found 'EOF'"},
      {"1e", "parse error: 1:1: exponent has no digits"},
      {"\"open", "parse error: 1:1: string literal not terminated"},
      {"a = 1", "parse error: 1:3: expected 'EOF', found '='"},
  };
  for (const auto& c : cases) {
    auto r = e.Evaluate(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().ToString(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zolvex::util::expr
