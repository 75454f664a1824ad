/*
 * Runs short sources through the lexer and compares the outcome with literal text. One helper
 * folds a whole token stream, or the error that stopped it, into a single string, so the same kind
 * of table serves good input and failures; another decodes a single string literal. The remaining
 * tests drive a Lexer directly, because the line-break flag, an error raised at a token's own
 * position and a token's printed form do not show up in that string.
 */
#include "lua/parse/lexer.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace lua::parse {
namespace {

// The token stream as "Name:str@line:col" items, or the error text.
std::string Tokens(std::string_view src) {
  Lexer lex(src, "@t");
  std::string out;
  try {
    while (lex.Lex() != 0) {
      const ast::Token& t = lex.Token();
      if (!out.empty()) out += ' ';
      out += std::string(t.name) + ":" + t.str + "@" + std::to_string(t.pos.line) + ":" +
             std::to_string(t.pos.column);
    }
  } catch (ErrorException& e) {
    // Items gathered before the error are dropped: `x = @` yields just the error text, without the
    // tokens for `x` and `=`.
    return e.error.ToString();
  }
  return out;
}

// The decoded text of a single string token.
std::string StringValue(std::string_view src) {
  Lexer lex(src, "@t");
  // EXPECT, since ASSERT works only in functions returning void; after a mismatch the text of the
  // token is still returned.
  EXPECT_EQ(lex.Lex(), TString) << src;
  return lex.Token().str;
}

// Positions are those of a token's first byte, and a tab counts as one column, so `b` after a line
// break and a tab is at column 2.
TEST(LuaLexer, Tokens) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"x = 1", "TIdent:x@1:1 =:=@1:3 TNumber:1@1:5"},
      {"and break goto gotox _a1",
       "TAnd:and@1:1 TBreak:break@1:5 TGoto:goto@1:11 TIdent:gotox@1:16 TIdent:_a1@1:22"},
      {"== ~= <= >= .. ... :: : < > = .",
       "TEqeq:==@1:1 TNeq:~=@1:4 TLte:<=@1:7 TGte:>=@1:10 T2Comma:..@1:13 T3Comma:...@1:16 "
       "T2Colon:::@1:20 :::@1:23 <:<@1:25 >:>@1:27 =:=@1:29 .:@1:31"},
      {"#%()*+,-/;[]^{}",
       "#:#@1:1 %:%@1:2 (:(@1:3 ):)@1:4 *:*@1:5 +:+@1:6 ,:,@1:7 -:-@1:8 /:/@1:9 "
       ";:;@1:10 [:[@1:11 ]:]@1:12 ^:^@1:13 {:{@1:14 }:}@1:15"},
      // Numbers keep their text; one leading zero before a digit is dropped.
      {"00123 0123 0 0.5 00 0x1F 0Xab",
       "TNumber:0123@1:1 TNumber:123@1:7 TNumber:0@1:12 "
       "TNumber:0.5@1:14 TNumber:0@1:18 TNumber:0x1F@1:21 "
       "TNumber:0Xab@1:26"},
      {"0xFFg 12ab .5.5 1.5e+10 3e-2",
       "TNumber:0xFF@1:1 TIdent:g@1:5 TNumber:12@1:7 "
       "TIdent:ab@1:9 TNumber:.5.5@1:12 TNumber:1.5e+10@1:17 "
       "TNumber:3e-2@1:25"},
      {"1e x", "TNumber:1e @1:1 TIdent:x@1:4"},
      {"0x1.5", "TNumber:0x1@1:1 TNumber:.5@1:4"},
      // Comments.
      {"a -- comment\nb", "TIdent:a@1:1 TIdent:b@2:1"},
      {"--[==[ a ]] b ]==] x = 1", "TIdent:x@1:20 =:=@1:22 TNumber:1@1:24"},
      {"--[x\ny", "TIdent:y@2:1"},
      {"--[[\n\n]]y", "TIdent:y@3:3"},
      {"a--", "TIdent:a@1:1"},
      // Each kind of line break counts one line.
      {"a\r\nb\n\rc\rd\ne", "TIdent:a@1:1 TIdent:b@2:1 TIdent:c@3:1 TIdent:d@4:1 TIdent:e@5:1"},
      {"a\n\n\tb", "TIdent:a@1:1 TIdent:b@3:2"},
      // Strings.
      {"'a\\'b' \"c\\\"d\"", "TString:a'b@1:1 TString:c\"d@1:8"},
      {"[[x]] [=[y]=]", "TString:x@1:1 TString:y@1:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.src), c.want) << c.src;
}

TEST(LuaLexer, StringEscapes) {
  // A decimal escape takes at most three digits, so `\0067` is byte 6 followed by the character 7.
  // The expected literal is split because C++ would read `\x067` as one escape.
  EXPECT_EQ(StringValue(R"("\65\066\0067")"), std::string("AB\x06"
                                                          "7"));
  // Values above 255 wrap to a byte: 300 - 256 = 44.
  EXPECT_EQ(StringValue(R"("\300")"), std::string(1, 44));
  EXPECT_EQ(StringValue(R"("\z")"), "z");
  EXPECT_EQ(StringValue(R"("\q\\")"), "q\\");
  EXPECT_EQ(StringValue(R"("\a\b\f\n\r\t\v")"), "\a\b\f\n\r\t\v");
  EXPECT_EQ(StringValue(R"("\0")"), std::string(1, '\0'));
  // A backslash before CR LF swallows the pair as one line break and leaves one line feed in the
  // string.
  EXPECT_EQ(StringValue("'a\\\r\nb'"), "a\nb");
  // The line break right after the opening bracket is not part of the string, and `]=]` does not
  // close level two.
  EXPECT_EQ(StringValue("[==[\nabc]=]def]==]"), "abc]=]def");
  EXPECT_EQ(StringValue("[[\r\na\r\nb]]"), "a\nb");
  EXPECT_EQ(StringValue("[[a]]]]"), "a");
  // The first `]` fails to close the string and becomes text; the second one must still be tried
  // as the start of `]=]`.
  EXPECT_EQ(StringValue("[=[a]]=]"), "a]");
}

// The column is where the scanner stopped, not where the token began: `0x` fails at column 2, with
// both bytes read.
TEST(LuaLexer, Errors) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"\"abc\nx", "@t line:2(column:0) near 'abc':   unterminated string\n"},
      {"'abc", "@t at EOF:   unterminated string\n"},
      {"x = [[abc", "@t at EOF:   unterminated multiline string\n"},
      {"x = [=x", "@t line:1(column:7) near 'x':   invalid multiline string\n"},
      {"--[=x", "@t line:1(column:5) near '':   invalid multiline comment\n"},
      {"--[[abc", "@t at EOF:   invalid multiline comment\n"},
      {"a ~ b", "@t line:1(column:3) near '~':   Invalid '~' token\n"},
      {"x = @", "@t line:1(column:5) near '@':   Invalid token\n"},
      {"x = \f1", "@t line:1(column:5) near '\f':   Invalid token\n"},
      {"0x", "@t line:1(column:2) near '0x':   illegal hexadecimal number\n"},
      {"y = 0Xg", "@t line:1(column:6) near '0X':   illegal hexadecimal number\n"},
      {"'a\\", "@t at EOF:   unterminated string\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.src), c.want) << c.src;
  // Lexical errors come out of Parse unchanged.
  auto r = Parse("x = 1\ny = 'abc\n", "@t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "@t line:3(column:0) near 'abc':   unterminated string\n");
}

TEST(LuaLexer, PNewLine) {
  Lexer lex("f()\n(g)", "@t");
  std::vector<bool> flags;
  while (lex.Lex() != 0) flags.push_back(lex.PNewLine());
  // The six tokens are `f ( ) ( g )`. The fourth sets the flag and the next one clears it.
  EXPECT_THAT(flags, testing::ElementsAre(false, false, false, true, false, false));
  Lexer same_line("f() (g)", "@t");
  flags.clear();
  while (same_line.Lex() != 0) flags.push_back(same_line.PNewLine());
  EXPECT_THAT(flags, testing::ElementsAre(false, false, false, false, false, false));
}

TEST(LuaLexer, TokenError) {
  Lexer lex("x\n  local", "@t");
  ASSERT_EQ(lex.Lex(), TIdent);
  ASSERT_EQ(lex.Lex(), TLocal);
  try {
    lex.TokenError(lex.Token(), "unexpected");
    FAIL();
  } catch (ErrorException& e) {
    EXPECT_EQ(e.error.ToString(), "@t line:2(column:3) near 'local':   unexpected\n");
  }
}

TEST(LuaLexer, TokenString) {
  Lexer lex("while", "@t");
  ASSERT_EQ(lex.Lex(), TWhile);
  EXPECT_EQ(lex.Token().String(), "<type:TWhile, str:while>");
  EXPECT_EQ(TokenName('('), "(");
  EXPECT_EQ(TokenName(TString), "TString");
}

}  // namespace
}  // namespace lua::parse
