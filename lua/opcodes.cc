/*
 * Renders instruction words as one-line listings for people to read. opToString unpacks the fields
 * with the helpers of the header, writes the name and raw operands in the layout that kOpInfo
 * gives for the opcode, then appends a description whose placeholders Fill replaces. The table and
 * the switch are separate, so a change to an opcode's operands has to be made in both. Opcodes
 * outside the table give an empty text.
 */
#include "lua/opcodes.h"

#include <string>
#include <vector>

namespace lua {
namespace {

// Which operand fields a listing shows: A, B and C; A and the unsigned Bx; or A and the signed
// sBx.
enum Format { kABC, kABx, kAsBx };
struct OpInfo {
  const char* name;
  Format format;
};
// Indexed directly by opcode value, so the rows must stay in the order of the OpCode enum. A row
// out of place would give instructions the wrong name and layout without any compile error.
constexpr OpInfo kOpInfo[kNumOpcodes] = {
    {"MOVE", kABC},       {"MOVEN", kABC},     {"LOADK", kABx},     {"LOADBOOL", kABC},
    {"LOADNIL", kABC},    {"GETUPVAL", kABC},  {"GETGLOBAL", kABx}, {"GETTABLE", kABC},
    {"GETTABLEKS", kABC}, {"SETGLOBAL", kABx}, {"SETUPVAL", kABC},  {"SETTABLE", kABC},
    {"SETTABLEKS", kABC}, {"NEWTABLE", kABC},  {"SELF", kABC},      {"ADD", kABC},
    {"SUB", kABC},        {"MUL", kABC},       {"DIV", kABC},       {"MOD", kABC},
    {"POW", kABC},        {"UNM", kABC},       {"NOT", kABC},       {"LEN", kABC},
    {"CONCAT", kABC},     {"JMP", kAsBx},      {"EQ", kABC},        {"LT", kABC},
    {"LE", kABC},         {"TEST", kABC},      {"TESTSET", kABC},   {"CALL", kABC},
    {"TAILCALL", kABC},   {"RETURN", kABC},    {"FORLOOP", kAsBx},  {"FORPREP", kAsBx},
    {"TFORLOOP", kABC},   {"SETLIST", kABC},   {"CLOSE", kABC},     {"CLOSURE", kABx},
    {"VARARG", kABC},     {"NOP", kAsBx},
};

// Fills each "%v" of fmt with the next argument and "%%" with "%".
std::string Fill(const char* fmt, std::initializer_list<int> args) {
  std::string out;
  auto it = args.begin();
  for (const char* p = fmt; *p; p++) {
    if (p[0] == '%' && p[1] == 'v') {
      // Placeholders left over once the arguments run out become empty, and surplus arguments are
      // ignored. A wrong argument count therefore shows up only in the listing, so each list below
      // has to match its format's %v marks in number and order.
      out += it != args.end() ? std::to_string(*it++) : "";
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      p++;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

const char* OpName(uint32_t op) { return op < kNumOpcodes ? kOpInfo[op].name : ""; }

std::string opToString(uint32_t inst) {
  uint32_t op = OpOf(inst);
  if (op >= kNumOpcodes) return "";
  // All fields are decoded up front, although B and C share their bits with Bx and sBx. Only the
  // ones that suit the opcode's format carry meaning; the rest are read and left unused.
  int a = ArgA(inst), b = ArgB(inst), c = ArgC(inst), bx = ArgBx(inst), sbx = ArgSBx(inst);
  const OpInfo& info = kOpInfo[op];
  std::string s = info.name;
  // ABC(OP_ADD, 1, 2, 257) lists as "ADD      |  1, 2, 257; R(1) := RK(2) + RK(257)".
  s += "      |  ";
  switch (info.format) {
    case kABC:
      s += std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c);
      break;
    case kABx:
      s += std::to_string(a) + ", " + std::to_string(bx);
      break;
    case kAsBx:
      s += std::to_string(a) + ", " + std::to_string(sbx);
      break;
  }
  switch (op) {
    case OP_MOVE:
      return s + Fill("; R(%v) := R(%v)", {a, b});
    case OP_MOVEN:
      return s + Fill("; R(%v) := R(%v); followed by %v MOVE ops", {a, b, c});
    case OP_LOADK:
      return s + Fill("; R(%v) := Kst(%v)", {a, bx});
    case OP_LOADBOOL:
      return s + Fill("; R(%v) := (Bool)%v; if (%v) pc++", {a, b, c});
    case OP_LOADNIL:
      return s + Fill("; R(%v) := ... := R(%v) := nil", {a, b});
    case OP_GETUPVAL:
      return s + Fill("; R(%v) := UpValue[%v]", {a, b});
    case OP_GETGLOBAL:
      return s + Fill("; R(%v) := Gbl[Kst(%v)]", {a, bx});
    // RK operands are printed as stored, with kRKConstBit still in them, so a number of 256 or
    // more inside RK() is one for which IsK holds.
    case OP_GETTABLE:
      return s + Fill("; R(%v) := R(%v)[RK(%v)]", {a, b, c});
    case OP_GETTABLEKS:
      return s + Fill("; R(%v) := R(%v)[RK(%v)] ; RK(%v) is constant string", {a, b, c, c});
    // For the stores the target comes first in the text, so the arguments are not in A, B, C
    // order.
    case OP_SETGLOBAL:
      return s + Fill("; Gbl[Kst(%v)] := R(%v)", {bx, a});
    case OP_SETUPVAL:
      return s + Fill("; UpValue[%v] := R(%v)", {b, a});
    case OP_SETTABLE:
      return s + Fill("; R(%v)[RK(%v)] := RK(%v)", {a, b, c});
    case OP_SETTABLEKS:
      return s + Fill("; R(%v)[RK(%v)] := RK(%v) ; RK(%v) is constant string", {a, b, c, b});
    case OP_NEWTABLE:
      return s + Fill("; R(%v) := {} (size = BC)", {a});
    case OP_SELF:
      return s + Fill("; R(%v+1) := R(%v); R(%v) := R(%v)[RK(%v)]", {a, b, a, b, c});
    case OP_ADD:
      return s + Fill("; R(%v) := RK(%v) + RK(%v)", {a, b, c});
    case OP_SUB:
      return s + Fill("; R(%v) := RK(%v) - RK(%v)", {a, b, c});
    case OP_MUL:
      return s + Fill("; R(%v) := RK(%v) * RK(%v)", {a, b, c});
    case OP_DIV:
      return s + Fill("; R(%v) := RK(%v) / RK(%v)", {a, b, c});
    case OP_MOD:
      // "%%" prints a single percent sign; a "%v" here would use up an argument.
      return s + Fill("; R(%v) := RK(%v) %% RK(%v)", {a, b, c});
    case OP_POW:
      return s + Fill("; R(%v) := RK(%v) ^ RK(%v)", {a, b, c});
    case OP_UNM:
      return s + Fill("; R(%v) := -R(%v)", {a, b});
    case OP_NOT:
      return s + Fill("; R(%v) := not R(%v)", {a, b});
    case OP_LEN:
      return s + Fill("; R(%v) := length of R(%v)", {a, b});
    case OP_CONCAT:
      return s + Fill("; R(%v) := R(%v).. ... ..R(%v)", {a, b, c});
    case OP_JMP:
      return s + Fill("; pc+=%v", {sbx});
    // In the three comparisons A is the outcome to compare against, not a register, which is why
    // it is passed last.
    case OP_EQ:
      return s + Fill("; if ((RK(%v) == RK(%v)) ~= %v) then pc++", {b, c, a});
    case OP_LT:
      return s + Fill("; if ((RK(%v) <  RK(%v)) ~= %v) then pc++", {b, c, a});
    case OP_LE:
      return s + Fill("; if ((RK(%v) <= RK(%v)) ~= %v) then pc++", {b, c, a});
    case OP_TEST:
      return s + Fill("; if not (R(%v) <=> %v) then pc++", {a, c});
    case OP_TESTSET:
      return s + Fill("; if (R(%v) <=> %v) then R(%v) := R(%v) else pc++", {b, c, a, b});
    // Sums are left unevaluated in the text. With A=2, B=3 and C=2 it reads "R(2) ... R(2+2-2) :=
    // R(2)(R(2+1) ... R(2+3-1))", which is two arguments in R(3) and R(4) and one result in R(2).
    case OP_CALL:
      return s +
             Fill("; R(%v) ... R(%v+%v-2) := R(%v)(R(%v+1) ... R(%v+%v-1))", {a, a, c, a, a, a, b});
    case OP_TAILCALL:
      return s + Fill("; return R(%v)(R(%v+1) ... R(%v+%v-1))", {a, a, a, b});
    case OP_RETURN:
      return s + Fill("; return R(%v) ... R(%v+%v-2)", {a, a, b});
    // The loop uses registers in a row from A: the index, the limit at A+1, the step at A+2 and
    // the visible copy at A+3.
    case OP_FORLOOP:
      return s + Fill("; R(%v)+=R(%v+2); if R(%v) <?= R(%v+1) then { pc+=%v; R(%v+3)=R(%v) }",
                      {a, a, a, a, sbx, a, a});
    case OP_FORPREP:
      return s + Fill("; R(%v)-=R(%v+2); pc+=%v", {a, a, sbx});
    case OP_TFORLOOP:
      return s + Fill(
                     "; R(%v+3) ... R(%v+3+%v) := R(%v)(R(%v+1) R(%v+2)); if R(%v+3) ~= nil "
                     "then { pc++; R(%v+2)=R(%v+3); }",
                     {a, a, c, a, a, a, a, a, a});
    case OP_SETLIST:
      return s + Fill("; R(%v)[(%v-1)*FPF+i] := R(%v+i) 1 <= i <= %v", {a, c, a, b});
    case OP_CLOSE:
      return s + Fill("; close all variables in the stack up to (>=) R(%v)", {a});
    case OP_CLOSURE:
      return s + Fill("; R(%v) := closure(KPROTO[%v] R(%v) ... R(%v+n))", {a, bx, a, a});
    case OP_VARARG:
      return s + Fill(";  R(%v) R(%v+1) ... R(%v+%v-1) = vararg", {a, a, a, b});
    // Of the valid opcodes only OP_NOP gets here, and it is listed with its operands but no
    // description.
    default:
      return s;
  }
}

}  // namespace lua
