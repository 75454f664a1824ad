// The bit module: 32-bit operations with the normalisation of LuaBitOp (the number plus 2^52 +
// 2^51, low 32 bits of the double's bit pattern), which the service's protobuf decoding relies
// on bit for bit.
#include <cstdint>
#include <cstring>
#include <string>

#include "kv/scripting/modules.h"

namespace kv::scripting {

using lua::LState;
using lua::LValue;

namespace {
// The sum leaves the integer part in the low mantissa bits, so the low 32 bits are the number
// modulo 2^32: 4294967301 gives 5 and 2147483648 gives -2147483648. In the default rounding mode a
// fraction goes to the nearest integer, ties to even, so 2.5 gives 2.
int32_t norm(LState* L, int i) {
  double d = L->CheckNumber(i) + 6755399441055744.0;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

// Results go back as signed numbers: bnot(0) is -1, not 4294967295.
int ret(LState* L, int32_t v) {
  L->PushNumber(static_cast<double>(v));
  return 1;
}

int tobit(LState* L) { return ret(L, norm(L, 1)); }
int bnot(LState* L) { return ret(L, ~norm(L, 1)); }

// The first argument seeds the result, so a call with one argument returns it normalised.
template <typename Op>
int fold(LState* L, Op op) {
  uint32_t v = static_cast<uint32_t>(norm(L, 1));
  int n = L->GetTop();
  for (int i = 2; i <= n; ++i) v = op(v, static_cast<uint32_t>(norm(L, i)));
  return ret(L, static_cast<int32_t>(v));
}
int band(LState* L) {
  return fold(L, [](uint32_t a, uint32_t b) { return a & b; });
}
int bor(LState* L) {
  return fold(L, [](uint32_t a, uint32_t b) { return a | b; });
}
int bxor(LState* L) {
  return fold(L, [](uint32_t a, uint32_t b) { return a ^ b; });
}

int lshift(LState* L) {
  uint32_t x = static_cast<uint32_t>(norm(L, 1));
  // The mask keeps the count within 0 to 31, where the shift is defined: 33 shifts by 1 and -1 by
  // 31.
  uint32_t n = static_cast<uint32_t>(norm(L, 2)) & 31;
  return ret(L, static_cast<int32_t>(x << n));
}
int rshift(LState* L) {
  // An unsigned operand shifts in zeros, so rshift(-1, 28) is 15; arshift keeps the operand
  // signed, so arshift(-16, 2) is -4.
  uint32_t x = static_cast<uint32_t>(norm(L, 1));
  uint32_t n = static_cast<uint32_t>(norm(L, 2)) & 31;
  return ret(L, static_cast<int32_t>(x >> n));
}
int arshift(LState* L) {
  int32_t x = norm(L, 1);
  uint32_t n = static_cast<uint32_t>(norm(L, 2)) & 31;
  return ret(L, x >> n);
}
int rol(LState* L) {
  uint32_t x = static_cast<uint32_t>(norm(L, 1));
  uint32_t s = static_cast<uint32_t>(norm(L, 2)) & 31;
  // With s at 0 the second count would be 32, which is undefined for this width; the mask makes it
  // 0 and x comes back unchanged.
  return ret(L, static_cast<int32_t>((x << s) | (x >> ((32 - s) & 31))));
}
int ror(LState* L) {
  uint32_t x = static_cast<uint32_t>(norm(L, 1));
  uint32_t s = static_cast<uint32_t>(norm(L, 2)) & 31;
  return ret(L, static_cast<int32_t>((x >> s) | (x << ((32 - s) & 31))));
}
int bswap(LState* L) {
  uint32_t x = static_cast<uint32_t>(norm(L, 1));
  // For example, 0x01020304 becomes 0x04030201.
  x = (x >> 24) | ((x >> 8) & 0xff00) | ((x & 0xff00) << 8) | (x << 24);
  return ret(L, static_cast<int32_t>(x));
}
int tohex(LState* L) {
  // The width is held in 64 bits so that negating the lowest 32-bit value can't overflow. Its sign
  // picks the letter case: tohex(43981, -2) keeps the two low digits and gives "CD".
  int64_t n = L->GetTop() >= 2 ? norm(L, 2) : 8;
  uint32_t x = static_cast<uint32_t>(norm(L, 1));
  bool upper = n < 0;
  int64_t w = n < 0 ? -n : n;
  if (w > 8) w = 8;
  if (w == 0) {
    L->PushString("");
    return 1;
  }
  // A width of 8 skips the mask, since a shift by 32 would be undefined.
  if (w < 8) x &= (1u << (4 * w)) - 1;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(static_cast<size_t>(w), '0');
  for (int64_t i = w - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = digits[x & 15];
    x >>= 4;
  }
  L->PushString(out);
  return 1;
}
}  // namespace

void LoadBitModule(LState* L) {
  lua::LTable* t = L->CreateTable(32, 32);
  L->SetFuncs(t, {{"tobit", tobit},
                  {"bnot", bnot},
                  {"band", band},
                  {"bor", bor},
                  {"bxor", bxor},
                  {"lshift", lshift},
                  {"rshift", rshift},
                  {"arshift", arshift},
                  {"rol", rol},
                  {"ror", ror},
                  {"bswap", bswap},
                  {"tohex", tohex}});
  L->SetGlobal("bit", LValue::Object(t));
}

}  // namespace kv::scripting
