// lua_parse_dump: reads sources from standard input, each one ended by a zero byte, and prints one
// line per source: "ok " and the tree (ast::Dump with "|" between top-level statements), or the
// error's message and line. Used by the parser's differential test (lalr_oracle.py).
#include <iostream>
#include <iterator>
#include <string>

#include "lua/ast/ast.h"
#include "lua/parse/parse.h"

int main() {
  std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    lua::parse::Error e;
    auto r = lua::parse::Parse(std::string_view(all).substr(start, end - start), "@t", &e);
    if (r.ok()) {
      std::string d = lua::ast::Dump(*r);
      for (char& c : d) {
        if (c == '\n') c = '|';
      }
      std::cout << "ok " << d << "\n";
    } else {
      std::cout << e.message << " " << e.pos.line << "\n";
    }
  }
  return 0;
}
