/*
 * Parses small sources and compares the dumped tree, or the error text, with literal strings. Two
 * helpers turn either outcome into a string, so tables of source and expected text cover tree
 * shape, operator binding, line numbers and the exact token at which a syntax error is reported.
 * Further tests look at the structured error record, at inputs nested far too deeply and at
 * reading from a stream. Since whole dumps are compared, a change to the dump format breaks these
 * tables even when the parser is unchanged.
 */
#include "lua/parse/parse.h"

#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua/parse/lexer.h"

namespace lua::parse {
namespace {

// An unexpected failure comes back as text with an `error: ` prefix, so the mismatch printed by
// the test shows the parser's message.
std::string Tree(std::string_view src) {
  auto r = Parse(src, "@t");
  if (!r) return "error: " + r.error().Message();
  return ast::Dump(*r);
}

// The reverse of Tree: an unexpected success returns the dump, which shows what the parser made of
// input it was meant to refuse.
std::string ErrorText(std::string_view src) {
  auto r = Parse(src, "@t");
  if (r) return "no error: " + ast::Dump(*r);
  return r.error().Message();
}

// Both members are C strings, so a case cannot hold a zero byte in its source.
struct TreeCase {
  const char* src;
  const char* tree;
};

// In a dump `@1` is a node's line and `@1-3` its first and last line. `Call!` and `Dots(adjust)`
// are nodes whose adjust_ret was set by parentheses. An `elseif` appears as a single If inside the
// else list of the one before it, without a last line of its own.
TEST(LuaParser, Trees) {
  const TreeCase cases[] = {
      {"", ""},
      {";;;", ""},
      {"return;", "Return@1([])"},
      {"return 1, ...", "Return@1([Number@1(1) Dots@1])"},
      {"x = 1", "Assign@1([Ident@1(x)] [Number@1(1)])"},
      {"a, b.c, d[e] = 1, 2",
       "Assign@1([Ident@1(a) Index@1(Ident@1(b) String@1(\"c\")) Index@1(Ident@1(d) Ident@1(e))] "
       "[Number@1(1) Number@1(2)])"},
      {"a.b.c = 1",
       "Assign@1([Index@1(Index@1(Ident@1(a) String@1(\"b\")) String@1(\"c\"))] [Number@1(1)])"},
      {"f()", "CallStmt@1(Call@1(Ident@1(f) []))"},
      {"(f())", "CallStmt@1(Call!@1(Ident@1(f) []))"},
      {"((f()))", "CallStmt@1(Call!@1(Ident@1(f) []))"},
      {"f{1}'s'",
       "CallStmt@1(Call@1(Call@1(Ident@1(f) [Table@1({nil Number@1(1)})]) "
       "[String@1(\"s\")]))"},
      {"o:m(1)", "CallStmt@1(Call@1(Ident@1(o):m [Number@1(1)]))"},
      {"x = (...)", "Assign@1([Ident@1(x)] [Dots@1(adjust)])"},
      {"x = (f()) + (g)", "Assign@1([Ident@1(x)] [Op@1(+ Call!@1(Ident@1(f) []) Ident@1(g))])"},
      {"x = (f() + 1)", "Assign@1([Ident@1(x)] [Op@1(+ Call@1(Ident@1(f) []) Number@1(1))])"},
      {"(a).b = 1", "Assign@1([Index@1(Ident@1(a) String@1(\"b\"))] [Number@1(1)])"},
      {"local x", "Local@1([x] [])"},
      {"local a, b = 1", "Local@1([a b] [Number@1(1)])"},
      {"local function f() end", "Local@1-1([f] [Function@1-1([] {})])"},
      {"function f() end", "FuncDef@1-1(Ident@1(f) Function@1-1([] {}))"},
      {"function t.a.b:m(x, ...) end",
       "FuncDef@1-1(Index@1(Index@1(Ident@1(t) String@1(\"a\")) String@1(\"b\")):m "
       "Function@1-1([x]... {}))"},
      {"function a.b:c() end",
       "FuncDef@1-1(Index@1(Ident@1(a) String@1(\"b\")):c Function@1-1([] {}))"},
      {"f = function(...) return end",
       "Assign@1([Ident@1(f)] [Function@1-1([]... {Return@1([])})])"},
      {"do end", "Do@1-1({})"},
      {"while x do break end", "While@1-1(Ident@1(x) {Break@1})"},
      {"repeat local x until x", "Repeat@1-1({Local@1([x] [])} Ident@1(x))"},
      {"if a then elseif b then else end", "If@1-1(Ident@1(a) {} {If@1(Ident@1(b) {} {})})"},
      {"if a then x() elseif b then y() elseif c then end",
       "If@1-1(Ident@1(a) {CallStmt@1(Call@1(Ident@1(x) []))} "
       "{If@1(Ident@1(b) {CallStmt@1(Call@1(Ident@1(y) []))} {If@1(Ident@1(c) {} {})})})"},
      {"for i = 1, 2 do end", "NumFor@1-1(i Number@1(1) Number@1(2) nil {})"},
      {"for i = 1, 2, 3 do end", "NumFor@1-1(i Number@1(1) Number@1(2) Number@1(3) {})"},
      {"for k, v in pairs(t) do end", "GenFor@1-1([k v] [Call@1(Ident@1(pairs) [Ident@1(t)])] {})"},
      {"::top:: goto top", "Label@1(top)\nGoto@1(top)"},
      {"t = {1, 2; 3,}",
       "Assign@1([Ident@1(t)] [Table@1({nil Number@1(1)} {nil Number@1(2)} {nil Number@1(3)})])"},
      {"t = {1,,;2;}", "Assign@1([Ident@1(t)] [Table@1({nil Number@1(1)} {nil Number@1(2)})])"},
      {"t = {1, x = 2, [3] = 4}",
       "Assign@1([Ident@1(t)] [Table@1({nil Number@1(1)} {String@1(\"x\") Number@1(2)} "
       "{Number@1(3) Number@1(4)})])"},
      {"t = {x, x.y, x + 1}",
       "Assign@1([Ident@1(t)] [Table@1({nil Ident@1(x)} {nil Index@1(Ident@1(x) String@1(\"y\"))} "
       "{nil Op@1(+ Ident@1(x) Number@1(1))})])"},
      // Precedence and associativity.
      {"x = -a^b", "Assign@1([Ident@1(x)] [Neg@1(Op@1(^ Ident@1(a) Ident@1(b)))])"},
      {"x = 2^3^2", "Assign@1([Ident@1(x)] [Op@1(^ Number@1(2) Op@1(^ Number@1(3) Number@1(2)))])"},
      {"x = a..b..c",
       "Assign@1([Ident@1(x)] [Op@1(.. Ident@1(a) Op@1(.. Ident@1(b) Ident@1(c)))])"},
      {"x = not a == b", "Assign@1([Ident@1(x)] [Op@1(== Not@1(Ident@1(a)) Ident@1(b))])"},
      {"x = 1 < 2 == true",
       "Assign@1([Ident@1(x)] [Op@1(== Op@1(< Number@1(1) Number@1(2)) True@1)])"},
      {"x = a - b - c",
       "Assign@1([Ident@1(x)] [Op@1(- Op@1(- Ident@1(a) Ident@1(b)) Ident@1(c))])"},
      {"x = a or b and c",
       "Assign@1([Ident@1(x)] [Op@1(or Ident@1(a) Op@1(and Ident@1(b) Ident@1(c)))])"},
      {"x = a + b * c ^ d",
       "Assign@1([Ident@1(x)] [Op@1(+ Ident@1(a) Op@1(* Ident@1(b) Op@1(^ Ident@1(c) "
       "Ident@1(d))))])"},
      {"x = a .. b + c",
       "Assign@1([Ident@1(x)] [Op@1(.. Ident@1(a) Op@1(+ Ident@1(b) Ident@1(c)))])"},
      {"x = a + -b * c",
       "Assign@1([Ident@1(x)] [Op@1(+ Ident@1(a) Op@1(* Neg@1(Ident@1(b)) Ident@1(c)))])"},
      {"x = 2^-3^2",
       "Assign@1([Ident@1(x)] [Op@1(^ Number@1(2) Neg@1(Op@1(^ Number@1(3) "
       "Number@1(2))))])"},
      {"x = #t % 2 ~= 0 and a >= b or c <= d",
       "Assign@1([Ident@1(x)] [Op@1(or Op@1(and Op@1(~= Op@1(% Len@1(Ident@1(t)) Number@1(2)) "
       "Number@1(0)) Op@1(>= Ident@1(a) Ident@1(b))) Op@1(<= Ident@1(c) Ident@1(d)))])"},
      {"x = nil, false, true, 'a', 0x1F, 00123, 0123, 1e5",
       "Assign@1([Ident@1(x)] [Nil@1 False@1 True@1 String@1(\"a\") Number@1(0x1F) "
       "Number@1(0123) Number@1(123) Number@1(1e5)])"},
  };
  // The source is printed on a mismatch, and the loop goes on, so one run lists every case that
  // fails.
  for (const auto& c : cases) EXPECT_EQ(Tree(c.src), c.tree) << c.src;
}

// Here the line breaks are the point. A function's line depends on its form: after `x = function`
// it is the line of the keyword, while in `function a...` and `local function f` it is the line of
// the opening parenthesis.
TEST(LuaParser, Lines) {
  const TreeCase cases[] = {
      // The operator takes the left operand's line; the unary one its operand's.
      {"x = a\n+\nb", "Assign@1([Ident@1(x)] [Op@1(+ Ident@1(a) Ident@3(b))])"},
      {"x = -\n\na", "Assign@1([Ident@1(x)] [Neg@3(Ident@3(a))])"},
      // Parentheses move the enclosed node to the line of "(", a parenthesised call keeps its.
      {"x = (\na)", "Assign@1([Ident@1(x)] [Ident@1(a)])"},
      {"x = 1 + (\n\nf())", "Assign@1([Ident@1(x)] [Op@1(+ Number@1(1) Call!@3(Ident@3(f) []))])"},
      {"(\nf)()", "CallStmt@1(Call@1(Ident@1(f) []))"},
      {"a\n.b\n.c = 1",
       "Assign@1([Index@1(Index@1(Ident@1(a) String@2(\"b\")) String@3(\"c\"))] "
       "[Number@3(1)])"},
      {"function a\n.b\n:c(\n)\nend",
       "FuncDef@1-5(Index@2(Ident@1(a) String@2(\"b\")):c Function@3-5([] {}))"},
      {"local function f\n(\n)\nend", "Local@1-4([f] [Function@2-4([] {})])"},
      {"x = function\n(\n)\nend", "Assign@1([Ident@1(x)] [Function@1-4([] {})])"},
      {"t = {\n}", "Assign@1([Ident@1(t)] [Table@1()])"},
      {"while x\ndo\nend", "While@1-3(Ident@1(x) {})"},
      {"repeat\nuntil\nx", "Repeat@1-3({} Ident@3(x))"},
      {"if a then\nelseif b then\nelse\nend", "If@1-4(Ident@1(a) {} {If@2(Ident@2(b) {} {})})"},
      {"for i=1,2 do\n\nend", "NumFor@1-3(i Number@1(1) Number@1(2) nil {})"},
      {"do\n\nend", "Do@1-3({})"},
      {"f\n(\n)", "CallStmt@1(Call@1(Ident@1(f) []))"},
      {"x\n=\n1", "Assign@1([Ident@1(x)] [Number@3(1)])"},
      {"\n\nreturn", "Return@3([])"},
      {"x = [[\na\nb]] y = 1",
       "Assign@1([Ident@1(x)] [String@1(\"a\\x0ab\")])\n"
       "Assign@3([Ident@3(y)] [Number@3(1)])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tree(c.src), c.tree) << c.src;
}

TEST(LuaParser, CallsAndIndexChains) {
  // A call with a bare string argument is still a prefix expression, so `.e` indexes its result.
  // The method name `c` is kept in the call and does not become an index node.
  EXPECT_EQ(Tree("x = a.b:c'd'.e"),
            "Assign@1([Ident@1(x)] [Index@1(Call@1(Index@1(Ident@1(a) String@1(\"b\")):c "
            "[String@1(\"d\")]) String@1(\"e\"))])");
  // Suffixes nest to the left: the innermost node is `f`, and each call or index wraps what was
  // read before it.
  EXPECT_EQ(Tree("f()()[1]:m{}"),
            "CallStmt@1(Call@1(Index@1(Call@1(Call@1(Ident@1(f) []) []) Number@1(1)):m "
            "[Table@1()]))");
  // The "(" on a new line after ")" continues the call.
  EXPECT_EQ(Tree("f()\n(g)()"),
            "CallStmt@1(Call@1(Call@1(Call@1(Ident@1(f) []) [Ident@2(g)]) []))");
}

// The same shape as TreeCase, with the full error text in place of the tree.
struct ErrorCase {
  const char* src;
  const char* text;
};

// The column is the scanner's, after the refused token: in `while x do until` it is 16, the last
// byte of `until`. The two messages separate an expression that cannot stand as a statement (`x
// y`, parse error) from a token that does not fit (`f() = 1`, where `f()` is already a complete
// statement and `=` is refused, syntax error).
TEST(LuaParser, SyntaxErrors) {
  const ErrorCase cases[] = {
      {"x = = 1", "@t line:1(column:5) near '=':   syntax error\n"},
      {"return;;", "@t line:1(column:8) near ';':   syntax error\n"},
      {"if x then", "@t at EOF:   syntax error\n"},
      {"x", "@t at EOF:   parse error\n"},
      {"x y", "@t line:1(column:3) near 'y':   parse error\n"},
      {"(f)", "@t at EOF:   parse error\n"},
      {"a.b", "@t at EOF:   parse error\n"},
      {"x )", "@t line:1(column:3) near ')':   parse error\n"},
      {"(x) = 1", "@t line:1(column:5) near '=':   parse error\n"},
      {"f() = 1", "@t line:1(column:5) near '=':   syntax error\n"},
      {"x, f() = 1", "@t line:1(column:8) near '=':   syntax error\n"},
      {"x, (y) = 1", "@t line:1(column:8) near '=':   syntax error\n"},
      {"x, 1 = 2", "@t line:1(column:4) near '1':   syntax error\n"},
      {"local x <const> = 1", "@t line:1(column:9) near '<':   syntax error\n"},
      {"break x = 1", "@t line:1(column:7) near 'x':   syntax error\n"},
      {"return 1 x = 1", "@t line:1(column:10) near 'x':   syntax error\n"},
      {"goto = 1", "@t line:1(column:6) near '=':   syntax error\n"},
      {"local goto = 1", "@t line:1(column:10) near 'goto':   syntax error\n"},
      {"end", "@t line:1(column:3) near 'end':   syntax error\n"},
      {"while x do until", "@t line:1(column:16) near 'until':   syntax error\n"},
      {"x = 1 +", "@t at EOF:   syntax error\n"},
      {"x = .", "@t line:1(column:5) near '':   syntax error\n"},
      {"x = {,}", "@t line:1(column:6) near ',':   syntax error\n"},
      {"x = {1 2}", "@t line:1(column:8) near '2':   syntax error\n"},
      {"function f(a,) end", "@t line:1(column:14) near ')':   syntax error\n"},
      {"function f(1) end", "@t line:1(column:12) near '1':   syntax error\n"},
      {"for x do end", "@t line:1(column:8) near 'do':   syntax error\n"},
      {"x = 1..2", "@t line:1(column:8) near '.2':   syntax error\n"},
      {"o:m", "@t at EOF:   syntax error\n"},
      {"x =\n\n  'abc' 'def'", "@t line:3(column:13) near 'def':   syntax error\n"},
      {"::a", "@t at EOF:   syntax error\n"},
      {"x = function() end end", "@t line:1(column:22) near 'end':   syntax error\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.src), c.text) << c.src;
}

TEST(LuaParser, ErrorDetail) {
  Error e;
  auto r = Parse("x = = 1", "chunk", &e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(e.message, "syntax error");
  EXPECT_EQ(e.token, "=");
  EXPECT_EQ(e.pos.source, "chunk");
  EXPECT_EQ(e.pos.line, 1);
  EXPECT_EQ(e.pos.column, 5);
  // The message in the result and the structured record describe the same error; neither carries
  // more text than the other.
  EXPECT_EQ(r.error().Message(), e.ToString());
  // At the end of input the token is the last real one.
  ASSERT_FALSE(Parse("if x then", "chunk", &e).ok());
  EXPECT_EQ(e.pos.line, -1);
  EXPECT_EQ(e.token, "then");
}

// Two limits are at work. Brackets, blocks and unary operators run into the syntax levels, while
// operator, index and call chains are read in loops and run into the height of the tree.
TEST(LuaParser, NestingIsBounded) {
  // Deep nesting fails with a clear error instead of exhausting the native stack.
  auto deep = [](const std::string& open, const std::string& mid, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += mid;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // With `do`, the chunk itself takes level 1, so the 200th `do` asks for level 201 and fails.
  // With `a + `, each operator adds one to the height, so the 2000th would make 2001 and fails.
  const std::string tests[] = {
      deep("(", "x = 1", ")", 100000),              // parentheses (error long before the end)
      deep("do ", "", " end", 100000),              // blocks
      "x = " + deep("{", "", "}", 100000),          // tables
      "x = " + deep("- ", "1", "", 100000),         // unary operators
      "x = " + deep("f(", "1", ")", 100000),        // call arguments
      "x = " + deep("a .. ", "b", "", 100000),      // right-associative chain
      "x = " + deep("a + ", "b", "", 100000),       // left-associative chain
      "x = a" + deep(".b", "", "", 100000),         // index chain
      "x = f" + deep("()", "", "", 100000),         // call chain
      deep("x = function() ", "", " end", 100000),  // nested functions
  };
  for (const auto& src : tests) {
    auto r = Parse(src, "@t");
    // Fatal, because the next check reads the error, which a successful result does not have. The
    // source is cut to 40 characters, as these inputs run to hundreds of thousands of bytes.
    ASSERT_FALSE(r.ok()) << src.substr(0, 40);
    EXPECT_THAT(r.error().Message(), testing::HasSubstr("chunk has too many syntax levels"))
        << src.substr(0, 40);
  }
  // Moderate depths are fine.
  EXPECT_TRUE(Parse("x = " + deep("(", "1", ")", 150), "@t").ok());
  // The chunk and 150 nested blocks take 151 of the 200 levels.
  EXPECT_TRUE(Parse(deep("do ", "", " end", 150), "@t").ok());
  // 900 operators give a height of 901, well under 2000. Each right operand gives its level back
  // before the next one is read, so the levels stay at a handful.
  EXPECT_TRUE(Parse("x = " + deep("a + ", "b", "", 900), "@t").ok());
  // Also 901 high: the name counts 1 and each index adds 1.
  EXPECT_TRUE(Parse("x = a" + deep(".b", "", "", 900), "@t").ok());
}

TEST(LuaParser, ParsesFromAStream) {
  std::istringstream in("local x = 1\nreturn x");
  auto r = Parse(in, "@s");
  // Fatal, since the dump below dereferences the result.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ast::Dump(*r), "Local@1([x] [Number@1(1)])\nReturn@2([Ident@2(x)])");
}

}  // namespace
}  // namespace lua::parse
