// The register compiler: turns a parsed chunk (lua/ast) into a FunctionProto tree of 32-bit
// instructions (lua/opcodes.h) with constant folding, goto and labels. A compilation shares
// nothing mutable with others and may run on any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "lua/ast/ast.h"
#include "lua/function.h"

namespace lua {

inline constexpr int kRegisterLimit = 200;

// Compiles the statements of a chunk under the chunk name. A failure's text is
// "compile error near line(%d) %s: %s" (line, chunk name, message).
base::Result<std::shared_ptr<FunctionProto>> Compile(const ast::StmtList& chunk,
                                                     std::string_view name);

}  // namespace lua
