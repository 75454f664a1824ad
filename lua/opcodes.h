// The instruction word shared by the compiler and the virtual machine: opcode in bits 26-31,
// A in 18-25, C in 9-17, B in 0-8 (Bx and sBx in 0-17). Pure data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lua {

// The values are stored in the 6-bit opcode field and also index kOpInfo, so a new opcode needs a
// table row at the same place and a higher kNumOpcodes, and must stay below 64.
enum OpCode : uint32_t {
  OP_MOVE = 0,
  OP_MOVEN,
  OP_LOADK,
  OP_LOADBOOL,
  OP_LOADNIL,
  OP_GETUPVAL,
  OP_GETGLOBAL,
  OP_GETTABLE,
  OP_GETTABLEKS,
  OP_SETGLOBAL,
  OP_SETUPVAL,
  OP_SETTABLE,
  OP_SETTABLEKS,
  OP_NEWTABLE,
  OP_SELF,
  OP_ADD,
  OP_SUB,
  OP_MUL,
  OP_DIV,
  OP_MOD,
  OP_POW,
  OP_UNM,
  OP_NOT,
  OP_LEN,
  OP_CONCAT,
  OP_JMP,
  OP_EQ,
  OP_LT,
  OP_LE,
  OP_TEST,
  OP_TESTSET,
  OP_CALL,
  OP_TAILCALL,
  OP_RETURN,
  OP_FORLOOP,
  OP_FORPREP,
  OP_TFORLOOP,
  OP_SETLIST,
  OP_CLOSE,
  OP_CLOSURE,
  OP_VARARG,
  OP_NOP,
};
inline constexpr int kNumOpcodes = 42;
// Stored sBx is the signed value plus this bias: -1 is kept as 131070 and 0 as 131071. The 18 bits
// thus cover -131071 to 131072.
inline constexpr int kSBxBias = 131071;
// The top bit of the 9-bit B and C fields, which leaves 0 to 255 for the index itself.
inline constexpr int kRKConstBit = 256;

inline uint32_t OpOf(uint32_t i) { return i >> 26; }
inline int ArgA(uint32_t i) { return static_cast<int>((i >> 18) & 0xff); }
inline int ArgC(uint32_t i) { return static_cast<int>((i >> 9) & 0x1ff); }
inline int ArgB(uint32_t i) { return static_cast<int>(i & 0x1ff); }
inline int ArgBx(uint32_t i) { return static_cast<int>(i & 0x3ffff); }
inline int ArgSBx(uint32_t i) { return static_cast<int>(i & 0x3ffff) - kSBxBias; }

// Operands are masked, not checked: an A of 256 is stored as 0, so callers must keep values within
// their fields.
inline uint32_t ABC(uint32_t op, int a, int b, int c) {
  return op << 26 | (static_cast<uint32_t>(a) & 0xff) << 18 |
         (static_cast<uint32_t>(c) & 0x1ff) << 9 | (static_cast<uint32_t>(b) & 0x1ff);
}
inline uint32_t ABx(uint32_t op, int a, int bx) {
  return op << 26 | (static_cast<uint32_t>(a) & 0xff) << 18 | (static_cast<uint32_t>(bx) & 0x3ffff);
}
inline uint32_t AsBx(uint32_t op, int a, int sbx) { return ABx(op, a, sbx + kSBxBias); }
// The Set functions return a changed copy; the caller has to store it back.
inline uint32_t SetArgA(uint32_t i, int a) {
  return (i & ~(0xffu << 18)) | (static_cast<uint32_t>(a) & 0xff) << 18;
}
inline uint32_t SetArgB(uint32_t i, int b) {
  return (i & ~0x1ffu) | (static_cast<uint32_t>(b) & 0x1ff);
}
inline uint32_t SetArgC(uint32_t i, int c) {
  return (i & ~(0x1ffu << 9)) | (static_cast<uint32_t>(c) & 0x1ff) << 9;
}
// Overwrites B and C too, as sBx lies over both.
inline uint32_t SetArgSBx(uint32_t i, int sbx) {
  return (i & ~0x3ffffu) | (static_cast<uint32_t>(sbx + kSBxBias) & 0x3ffff);
}
inline uint32_t SetOp(uint32_t i, uint32_t op) { return (i & 0x3ffffff) | op << 26; }
inline bool IsK(int x) { return (x & kRKConstBit) != 0; }

const char* OpName(uint32_t op);
// The one-line listing of an instruction ("" for an opcode above 41).
std::string opToString(uint32_t inst);

}  // namespace lua
