// Closures of nested prototypes hold no share of their prototype: the heap holds the main
// chunk's prototype for them. A closure that outlives the chunk's own closure (and the host's
// share) still runs, and the prototype goes once no closure of it is left.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lua/function.h"
#include "lua/state.h"

namespace lua {
namespace {

TEST(NestedClosures, OutliveTheirChunkAndLetItGoWhenCollected) {
  auto L = LState::NewState();
  // Two levels of nesting (a closure made by a closure without a share), and a second chunk.
  const char* kChunk = R"(
    local prefix = "made:"
    local function maker(n)
      return function(x) return prefix .. n .. ":" .. x end
    end
    return maker
  )";
  std::weak_ptr<FunctionProto> protos[2];
  for (int c = 0; c < 2; c++) {
    auto fn = L->Load(kChunk, "chunk");
    ASSERT_TRUE(fn.ok()) << fn.error().ToString();
    protos[c] = (*fn)->proto_ref;
    L->Push(LValue::Object(*fn));
    ASSERT_FALSE(L->PCall(0, 1).has_value());
    L->SetGlobal(c == 0 ? "m0" : "m1", L->Get(-1));
    L->SetTop(0);
  }
  // Only the heap's holds keep the chunks' prototypes now.
  L->CollectGarbage();
  ASSERT_FALSE(protos[0].expired());
  ASSERT_FALSE(protos[1].expired());
  auto run = [&](const char* code) {
    auto fn = L->Load(code, "run");
    if (!fn.ok()) return fn.error().ToString();
    L->Push(LValue::Object(*fn));
    if (auto e = L->PCall(0, 1)) return "ERR:" + e->Error();
    std::string out = L->Get(-1).String();
    L->SetTop(0);
    return out;
  };
  EXPECT_EQ(run("f0 = m0(1) m0 = nil return f0('a')"), "made:1:a");
  L->CollectGarbage();
  EXPECT_EQ(run("return f0('b') .. ' ' .. m1(2)('c')"), "made:1:b made:2:c");
  EXPECT_FALSE(protos[0].expired());
  EXPECT_EQ(run("f0 = nil m1 = nil return 'dropped'"), "dropped");
  L->CollectGarbage();
  EXPECT_TRUE(protos[0].expired());
  EXPECT_TRUE(protos[1].expired());
}

TEST(NestedClosures, ASealedOneKeepsItsChunkForGood) {
  auto L = LState::NewState();
  auto fn = L->Load("local k = 'kept' sealed_fn = function() return k end", "chunk");
  ASSERT_TRUE(fn.ok()) << fn.error().ToString();
  std::weak_ptr<FunctionProto> proto = (*fn)->proto_ref;
  L->Push(LValue::Object(*fn));
  ASSERT_FALSE(L->PCall(0, 0).has_value());
  L->SealHeap();
  // Sealed, the closure is never marked again: no collection may let its chunk go.
  for (int i = 0; i < 3; i++) L->CollectGarbage();
  ASSERT_FALSE(proto.expired());
  L->Push(L->GetGlobal("sealed_fn"));
  ASSERT_FALSE(L->PCall(0, 1).has_value());
  EXPECT_EQ(L->Get(-1).String(), "kept");
}

}  // namespace
}  // namespace lua
