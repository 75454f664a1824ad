/*
 * Walks a parsed Lua syntax tree once and writes register bytecode straight into a tree of
 * FunctionProto objects. CompileChunk and FunctionTo each put a FuncState on the C++ stack, make
 * it current through fs_, compile the statements inside an outermost block, check the gotos and
 * run Finish. Locals fill the registers from 0 upwards and temporaries sit above them, with
 * freereg as the stack top that each statement resets. Jumps are emitted with a zero offset and
 * patched once their target is known. An error throws CompileError, which ends the whole compile
 * and is turned into an error result by Compile.
 */
#include "lua/compiler.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lua/number.h"
#include "lua/opcodes.h"
#include "lua/state.h"
#include "lua/vmops.h"

namespace lua {
namespace {

using ast::Expr;
using ast::NodeKind;
using ast::Stmt;
using ast::StmtList;

// Thrown by Fail from any depth of the walk and caught in Compile. No state is restored on the way
// out, because the Compiler is discarded with it.
struct CompileError {
  int line;
  std::string msg;
};

// The position of an entry in actvars is also the register of the local, so entries are pushed and
// popped strictly as a stack.
struct LocalVar {
  std::string name;
  // Index into dbg_locals, kept so that RemoveLocals can fill in end_pc when the scope ends.
  int dbg_index;
};

struct Label {
  int target;  // instruction index a jump lands on
  int line;
  // Active locals at the label, or the count at block entry when nothing but labels follows it. A
  // goto with fewer active locals than this would enter a local's scope and is refused.
  int nactvar;
};

struct Goto {
  std::string name;
  int line;
  // The instruction at pc - 1 is the CLOSE emitted together with the jump; LeaveBlock and
  // FindLabel rewrite its operand, so the pair must stay adjacent.
  int pc;  // index of its JMP
  // Starts as the number of locals active at the goto and is lowered by LeaveBlock as enclosing
  // blocks end, so it tells how many locals survive the jump so far.
  int nactvar;
  bool pending = true;
};

// One lexical scope. The object lives in the C++ frame of the code that compiles the scope, and
// callers still read breaks and ref_upvalue after LeaveBlock has taken it off the stack.
struct Block {
  int nactvar_start = 0;
  bool is_loop = false;
  std::vector<int> breaks;
  // Set by MarkCaptured when a nested function uses a local declared directly in this block. It
  // decides whether leaving the block, or breaking out of it, needs a CLOSE.
  bool ref_upvalue = false;
  std::map<std::string, Label> labels;
  // Size of the goto list on entry; entries from this index on were written inside this block or a
  // block nested in it.
  int first_goto = 0;
};

// Everything needed while one function is being compiled. The parent link leads to the enclosing
// function, whose compilation is suspended, and is what FindUpvalue follows to resolve outer
// names.
struct FuncState {
  FuncState* parent = nullptr;
  std::shared_ptr<FunctionProto> f;
  std::vector<LocalVar> actvars;
  // First register not in use. Code that needs temporaries saves it, allocates upwards and puts it
  // back.
  int freereg = 0;
  // The highest register count reached so far. It does not drop when freereg does, and Finish
  // turns it into the frame size.
  int maxreg = 0;
  std::vector<Block*> blocks;
  // Names of the captured outer variables; the position is the upvalue number used by GETUPVAL and
  // SETUPVAL.
  std::vector<std::string> upvals;
  // Number constants keyed by the bits of the double. This lets a NaN find its earlier entry,
  // which a comparison of doubles could not do.
  std::unordered_map<uint64_t, int> knum;
  std::unordered_map<std::string, int> kstr;
  // Pool indexes of nil, true and false, or -1 until first needed.
  int knil = -1, ktrue = -1, kfalse = -1;
  std::vector<Goto> gotos;
  bool is_vararg = false;
};

class Compiler {
 public:
  explicit Compiler(std::string_view name) : source_(name) {}

  std::shared_ptr<FunctionProto> CompileChunk(const StmtList& chunk) {
    FuncState fs;
    fs.f = std::make_shared<FunctionProto>();
    fs.f->source_name = source_;
    fs.f->line_defined = 0;
    fs.f->last_line_defined = chunk.empty() ? 0 : LastLineOf(*chunk.back()) + 1;
    fs.f->is_vararg = kVarArgHasArg | kVarArgNeedsArg | kVarArgIsVarArg;
    fs.is_vararg = true;
    fs_ = &fs;
    Block b;
    EnterBlock(&b, false);
    Statements(chunk, false);
    LeaveBlock(false);
    // Emitted even if the chunk ends in its own return, so control cannot run off the end of the
    // code. B is the value count plus one, so 1 returns nothing.
    Emit(ABC(OP_RETURN, 0, 1, 0), fs.f->last_line_defined);
    CheckGotos();
    Finish(&fs);
    // Done once, after the whole tree exists, because a nested function is compiled before its
    // chunk is complete.
    SetRoot(*fs.f, fs.f.get());
    return fs.f;
  }

 private:
  static void SetRoot(FunctionProto& p, const FunctionProto* root) {
    for (const auto& child : p.protos) {
      child->root = root;
      SetRoot(*child, root);
    }
  }

  // Statements without a recorded last line report 0 or less there, so their first line is used
  // instead.
  static int LastLineOf(const Stmt& s) { return s.LastLine() > 0 ? s.LastLine() : s.Line(); }

  [[noreturn]] void Fail(int line, std::string msg) { throw CompileError{line, std::move(msg)}; }

  // ---------------- emission ----------------
  int Emit(uint32_t ins, int line) {
    // Code and line table grow together, so entry i of dbg_source_positions belongs to instruction
    // i. PatchTo relies on this to report the line of a jump.
    fs_->f->code.push_back(ins);
    fs_->f->dbg_source_positions.push_back(line);
    return static_cast<int>(fs_->f->code.size()) - 1;
  }
  int Pc() const { return static_cast<int>(fs_->f->code.size()); }
  int EmitJmp(int line) { return Emit(AsBx(OP_JMP, 0, 0), line); }
  // The offset counts from the instruction after the jump: a jump at 5 to target 9 stores 9 - 6 =
  // 3, and a jump back to 2 stores -4. An offset of 0 goes to the next instruction, which Finish
  // later replaces by a NOP.
  void PatchTo(int jmp, int target) {
    int off = target - (jmp + 1);
    if (off > kSBxBias + 1 || off < -kSBxBias)
      Fail(fs_->f->dbg_source_positions[jmp], "too long to jump.");
    fs_->f->code[jmp] = SetArgSBx(fs_->f->code[jmp], off);
  }
  // The target is the next instruction to be emitted, so this has to be called before anything
  // that the jumps must not skip.
  void PatchHere(const std::vector<int>& jumps) {
    for (int j : jumps) PatchTo(j, Pc());
  }

  // ---------------- registers ----------------
  int Alloc(int n = 1) {
    // Reserves n consecutive registers and returns the first: with freereg at 4, Alloc(3) returns
    // 4 and leaves freereg at 7. There is no matching free; the caller restores freereg itself.
    int r = fs_->freereg;
    fs_->freereg += n;
    if (fs_->freereg > kRegisterLimit)
      Fail(cur_line_, "register overflow(too many local variables)");
    if (fs_->freereg > fs_->maxreg) fs_->maxreg = fs_->freereg;
    return r;
  }
  // Raises the frame size without reserving anything. It covers registers that an instruction
  // writes at or above freereg, such as the results of a call.
  void Touch(int reg) {
    if (reg + 1 > kRegisterLimit) Fail(cur_line_, "register overflow(too many local variables)");
    if (reg + 1 > fs_->maxreg) fs_->maxreg = reg + 1;
  }
  int NActVar() const { return static_cast<int>(fs_->actvars.size()); }

  // Gives the next register to a new local. Callers usually have its initial value there already
  // and have set freereg back below it, so the Alloc at the end just reserves that register again
  // without emitting code.
  void AddLocal(const std::string& name) {
    if (NActVar() >= kRegisterLimit) Fail(fs_->f->line_defined, "too many local variables");
    DbgLocalInfo info;
    info.name = name;
    // The scope starts at the next instruction, so the code that computed the initial value is
    // outside it.
    info.start_pc = Pc();
    fs_->f->dbg_locals.push_back(info);
    fs_->actvars.push_back(LocalVar{name, static_cast<int>(fs_->f->dbg_locals.size()) - 1});
    if (fs_->freereg < NActVar()) Alloc(NActVar() - fs_->freereg);
  }
  void RemoveLocals(int to) {
    while (NActVar() > to) {
      // end_pc is the last instruction emitted, inclusive. A local that ends before another
      // instruction is emitted gets an end one below its start.
      fs_->f->dbg_locals[fs_->actvars.back().dbg_index].end_pc = Pc() - 1;
      fs_->actvars.pop_back();
    }
    // Dropping to the local count also releases every temporary, so no register above the
    // remaining locals may still be needed here.
    fs_->freereg = NActVar();
  }

  // ---------------- constants ----------------
  int CheckK(int idx) {
    // Indexes go into the operand of LOADK, GETGLOBAL and SETGLOBAL, so a pool that outgrows the
    // limit has to stop the compile. The error names the line where the function begins.
    if (idx > 262143) Fail(fs_->f->line_defined, "too many constants");
    return idx;
  }
  int NewK(const LValue& v) {
    fs_->f->constants.push_back(v);
    return CheckK(static_cast<int>(fs_->f->constants.size()) - 1);
  }
  int NumberK(double x) {
    double key = x == 0 ? 0.0 : x;
    uint64_t bits;
    std::memcpy(&bits, &key, 8);
    auto it = fs_->knum.find(bits);
    if (it != fs_->knum.end()) return it->second;
    int k = NewK(LValue(x));
    fs_->knum[bits] = k;
    return k;
  }
  int StringK(const std::string& s) {
    auto it = fs_->kstr.find(s);
    if (it != fs_->kstr.end()) return it->second;
    // The string is made through the function's own proto, and the lookup table belongs to the
    // same function, so indexes are not shared between functions.
    int k = NewK(fs_->f->MakeString(s));
    fs_->kstr[s] = k;
    return k;
  }
  int NilK() { return fs_->knil >= 0 ? fs_->knil : (fs_->knil = NewK(kNil)); }
  int BoolK(bool b) {
    // The reference picks the cache field, so that the new index is written back to the right one
    // of the two.
    int& slot = b ? fs_->ktrue : fs_->kfalse;
    return slot >= 0 ? slot : (slot = NewK(LValue::Bool(b)));
  }

  // ---------------- blocks ----------------
  void EnterBlock(Block* b, bool loop) {
    // Each call needs a matching LeaveBlock before the Block goes out of scope, since only its
    // pointer is kept. Locals declared after this point belong to the block.
    b->nactvar_start = NActVar();
    b->is_loop = loop;
    b->first_goto = static_cast<int>(fs_->gotos.size());
    fs_->blocks.push_back(b);
  }
  // Leaves the current block; emits CLOSE when its locals were captured and `close` is set.
  void LeaveBlock(bool close, int line = 0) {
    Block* b = fs_->blocks.back();
    if (close && b->ref_upvalue && NActVar() > b->nactvar_start) {
      Emit(ABC(OP_CLOSE, b->nactvar_start, 0, 0), line ? line : cur_line_);
    }
    // Move this block's pending gotos out to the enclosing block.
    fs_->blocks.pop_back();
    Block* parent = fs_->blocks.empty() ? nullptr : fs_->blocks.back();
    // Handles the gotos of this block that have not found their label yet. The goto's local count
    // has to be lowered before FindLabel runs, because ResolveGoto compares that count with the
    // label's.
    for (size_t i = b->first_goto; i < fs_->gotos.size(); i++) {
      Goto& g = fs_->gotos[i];
      if (!g.pending) continue;
      if (g.nactvar > b->nactvar_start) {
        if (b->ref_upvalue) {
          // The jump leaves captured locals behind, so the CLOSE in front of it must reach down to
          // this block's first local. If nothing here was captured, the operand can stay as it is.
          uint32_t& cl = fs_->f->code[g.pc - 1];
          cl = SetArgA(cl, b->nactvar_start);
        }
        g.nactvar = b->nactvar_start;
      }
      // This finds labels already passed in the enclosing block. A label that comes later picks up
      // the pending goto when its own statement is compiled.
      if (parent) FindLabel(parent, &g);
    }
    RemoveLocals(b->nactvar_start);
  }

  void ResolveGoto(Goto* g, const Label& l) {
    // Fewer locals at the goto than at the label means a local was declared in between. With 1
    // active at the goto and 2 at the label, the jump would arrive with the second one never
    // initialised.
    if (g->nactvar < l.nactvar) {
      Fail(l.line + 1,
           Sprintf("<goto %s> at line %d jumps into the scope of local '%s'", g->name.c_str(),
                   g->line, fs_->actvars.empty() ? "" : fs_->actvars.back().name.c_str()));
    }
    PatchTo(g->pc, l.target);
    g->pending = false;
  }

  // Looks in block b alone; enclosing blocks get their turn as LeaveBlock moves the goto outwards.
  bool FindLabel(Block* b, Goto* g) {
    auto it = b->labels.find(g->name);
    if (it == b->labels.end()) return false;
    // Jumping back to a label with 1 active local from a place with 3 lowers the operand of CLOSE
    // from 3 to 1, so closures made in this round keep their own copies of the later two.
    if (it->second.nactvar < g->nactvar) {
      uint32_t& cl = fs_->f->code[g->pc - 1];
      cl = SetArgA(cl, it->second.nactvar);
    }
    ResolveGoto(g, it->second);
    return true;
  }

  // Runs after the function's outermost block has been left, when a goto that is still pending can
  // no longer meet a label.
  void CheckGotos() {
    for (const Goto& g : fs_->gotos) {
      if (g.pending) {
        Fail(fs_->f->last_line_defined,
             Sprintf("no visible label '%s' for <goto> at line %d", g.name.c_str(), g.line));
      }
    }
  }

  // ---------------- names ----------------
  int FindLocal(FuncState* fs, const std::string& name) {
    // Searches from the newest entry down so that an inner declaration hides an outer one of the
    // same name. The result is also the register number.
    for (int i = static_cast<int>(fs->actvars.size()) - 1; i >= 0; i--) {
      if (fs->actvars[i].name == name) return i;
    }
    return -1;
  }
  // The innermost block starting at or below reg is the one that declared it: with blocks starting
  // at 0, 2 and 4, register 3 belongs to the one starting at 2. A function's outermost block
  // starts at 0, so the search ends there at the latest.
  void MarkCaptured(FuncState* fs, int reg) {
    for (int i = static_cast<int>(fs->blocks.size()) - 1; i >= 0; i--) {
      if (fs->blocks[i]->nactvar_start <= reg) {
        fs->blocks[i]->ref_upvalue = true;
        return;
      }
    }
  }
  // Upvalue index of name in fs, or -1 when the name is a global.
  int FindUpvalue(FuncState* fs, const std::string& name) {
    for (size_t i = 0; i < fs->upvals.size(); i++) {
      if (fs->upvals[i] == name) return static_cast<int>(i);
    }
    if (fs->parent == nullptr) return -1;
    // A local of the parent is captured directly. Otherwise the recursive call registers the name
    // in the parent too, and so on outwards, so each function in between holds the upvalue that
    // its inner closure will copy.
    int l = FindLocal(fs->parent, name);
    if (l < 0 && FindUpvalue(fs->parent, name) < 0) return -1;
    if (l >= 0) MarkCaptured(fs->parent, l);
    fs->upvals.push_back(name);
    // The count is stored in eight bits by Finish, so 255 is the most a function may have.
    if (fs->upvals.size() > 255) Fail(cur_line_, "too many upvalues");
    return static_cast<int>(fs->upvals.size()) - 1;
  }

  // ---------------- expressions ----------------
  static bool IsMulti(const Expr* e) {
    // adjust_ret marks a call or `...` that is cut to exactly one value; without it the expression
    // may deliver any number of values.
    if (auto* c = e->As<ast::FuncCallExpr>()) return !c->adjust_ret;
    if (auto* v = e->As<ast::Comma3Expr>()) return !v->adjust_ret;
    return false;
  }

  // Evaluates an expression made of number literals, unary minus and arithmetic; one operand of
  // another kind makes the result empty. In `2 * 3 + x` the whole does not fold, but the left
  // operand does and becomes the constant 6.
  std::optional<double> Fold(const Expr* e) {
    switch (e->Kind()) {
      case NodeKind::kNumberExpr: {
        auto v = ParseNumber(static_cast<const ast::NumberExpr*>(e)->value);
        return v ? *v : std::nan("");
      }
      case NodeKind::kArithmeticOpExpr: {
        auto* a = static_cast<const ast::ArithmeticOpExpr*>(e);
        auto l = Fold(a->lhs.get());
        if (!l) return std::nullopt;
        auto r = Fold(a->rhs.get());
        if (!r) return std::nullopt;
        const std::string& op = a->op;
        if (op == "+") return *l + *r;
        if (op == "-") return *l - *r;
        if (op == "*") return *l * *r;
        if (op == "/") return *l / *r;
        if (op == "%") return LuaModulo(*l, *r);
        if (op == "^") return std::pow(*l, *r);
        Fail(e->Line(), "unknown binop: " + op);
      }
      case NodeKind::kUnaryMinusOpExpr: {
        auto v = Fold(static_cast<const ast::UnaryMinusOpExpr*>(e)->expr.get());
        if (!v) return std::nullopt;
        return -*v;
      }
      default:
        return std::nullopt;
    }
  }

  // A constant's K index when e is a literal (or folds to a number); -1 otherwise.
  int ConstOf(const Expr* e) {
    // Adds the value to the constant pool as a side effect. IsConstant answers the same question
    // without touching the pool.
    switch (e->Kind()) {
      case NodeKind::kNilExpr:
        return NilK();
      case NodeKind::kTrueExpr:
        return BoolK(true);
      case NodeKind::kFalseExpr:
        return BoolK(false);
      case NodeKind::kStringExpr:
        return StringK(static_cast<const ast::StringExpr*>(e)->value);
      case NodeKind::kNumberExpr:
      case NodeKind::kArithmeticOpExpr:
      case NodeKind::kUnaryMinusOpExpr: {
        auto v = Fold(e);
        if (v) return NumberK(*v);
        return -1;
      }
      default:
        return -1;
    }
  }

  // The register holding e when e is a local, else -1.
  int LocalReg(const Expr* e) {
    if (auto* id = e->As<ast::IdentExpr>()) return FindLocal(fs_, id->value);
    return -1;
  }

  // e into any register: its local register or a new temporary.
  int AnyReg(const Expr* e) {
    // A local is returned in place, without a copy, so the caller must treat the result as
    // read-only. A temporary stays reserved until the caller resets freereg.
    int l = LocalReg(e);
    if (l >= 0) return l;
    int r = Alloc();
    ExprTo(e, r);
    return r;
  }

  // e as an RK operand.
  int RK(const Expr* e) {
    int k = ConstOf(e);
    if (k >= 0) {
      // Indexes up to 255 can be named directly in the operand, with kRKConstBit telling them
      // apart from registers. Constant 255 is used in place, while constant 256 is first loaded
      // into a temporary.
      if (k <= 255) return k | kRKConstBit;
      int r = Alloc();
      Emit(ABx(OP_LOADK, r, k), e->Line());
      return r;
    }
    return AnyReg(e);
  }

  // A string key as the RK operand of the string-keyed opcodes.
  int StringKeyRK(const std::string& s, int line) {
    // Does the job of RK for a bare string, such as a method name that has no expression node of
    // its own.
    int k = StringK(s);
    if (k <= 255) return k | kRKConstBit;
    int r = Alloc();
    Emit(ABx(OP_LOADK, r, k), line);
    return r;
  }

  // Side-effect free: whether RK(e) would give a constant.
  bool IsConstant(const Expr* e) {
    switch (e->Kind()) {
      case NodeKind::kNilExpr:
      case NodeKind::kTrueExpr:
      case NodeKind::kFalseExpr:
      case NodeKind::kStringExpr:
        return true;
      case NodeKind::kNumberExpr:
      case NodeKind::kArithmeticOpExpr:
      case NodeKind::kUnaryMinusOpExpr:
        return Fold(e).has_value();
      default:
        return false;
    }
  }

  // The left operand of a binary operator whose result goes to reg, as an RK operand. When
  // reg is a temporary, the operand is computed in reg itself: a long left-associative chain
  // (`a + b + c + ...`) then needs no register per level. save is the free register on entry
  // to the operator's ExprTo.
  int LeftOperand(const Expr* lhs, int reg, int save) {
    // A local's register cannot hold the intermediate result, because the right operand may still
    // read the local: in `a = (a + 1) * a` the sum must not overwrite a before the multiplication.
    if (reg < NActVar() || IsConstant(lhs) || LocalReg(lhs) >= 0) return RK(lhs);
    // Keeps reg reserved while the left side is computed, even if the caller did not allocate it,
    // so that temporaries land above it.
    fs_->freereg = std::max(save, reg + 1);
    ExprTo(lhs, reg);
    return reg;
  }

  // Compiles e into reg, which is a temporary at or above the locals or a local's register.
  void ExprTo(const Expr* e, int reg) {
    // The caller need not have reserved reg, so it is counted here. Apart from that, freereg is
    // the same after the call as before it.
    Touch(reg);
    int line = e->Line();
    cur_line_ = line;
    if (reg < NActVar()) {
      // Targets that would clobber the local before reading it go through a temporary.
      NodeKind k = e->Kind();
      // These two write the target before they have read all their operands. In `a = b and a` the
      // first operand would replace a, and in `t = {t}` the new table would replace the old one.
      if (k == NodeKind::kLogicalOpExpr || k == NodeKind::kTableExpr) {
        int save = fs_->freereg;
        int t = Alloc();
        ExprTo(e, t);
        Emit(ABC(OP_MOVE, reg, t, 0), line);
        fs_->freereg = save;
        return;
      }
    }
    int save = fs_->freereg;
    switch (e->Kind()) {
      case NodeKind::kTrueExpr:
        Emit(ABC(OP_LOADBOOL, reg, 1, 0), line);
        break;
      case NodeKind::kFalseExpr:
        Emit(ABC(OP_LOADBOOL, reg, 0, 0), line);
        break;
      case NodeKind::kNilExpr:
        Emit(ABC(OP_LOADNIL, reg, reg, 0), line);
        break;
      case NodeKind::kNumberExpr:
      case NodeKind::kStringExpr:
        Emit(ABx(OP_LOADK, reg, ConstOf(e)), line);
        break;
      case NodeKind::kComma3Expr:
        CheckVararg(line);
        // The operand is the number of values plus one, so 2 asks for exactly one value.
        Emit(ABC(OP_VARARG, reg, 2, 0), line);
        break;
      case NodeKind::kIdentExpr: {
        const std::string& name = static_cast<const ast::IdentExpr*>(e)->value;
        int l = FindLocal(fs_, name);
        if (l >= 0) {
          if (l != reg) Emit(ABC(OP_MOVE, reg, l, 0), line);
          break;
        }
        int u = FindUpvalue(fs_, name);
        if (u >= 0) {
          Emit(ABC(OP_GETUPVAL, reg, u, 0), line);
        } else {
          Emit(ABx(OP_GETGLOBAL, reg, StringK(name)), line);
        }
        break;
      }
      case NodeKind::kAttrGetExpr: {
        auto* a = static_cast<const ast::AttrGetExpr*>(e);
        // The object and key go to other registers or are read in place, and reg is written by the
        // last instruction alone. That lets `t = t.next` use the local t as both source and
        // target.
        int obj = AnyReg(a->object.get());
        if (auto* s = a->key->As<ast::StringExpr>()) {
          int k = StringKeyRK(s->value, line);
          Emit(ABC(OP_GETTABLEKS, reg, obj, k), line);
        } else {
          int k = RK(a->key.get());
          Emit(ABC(OP_GETTABLE, reg, obj, k), line);
        }
        break;
      }
      case NodeKind::kTableExpr:
        TableTo(static_cast<const ast::TableExpr*>(e), reg);
        break;
      case NodeKind::kFuncCallExpr: {
        // A call needs the function and its arguments in consecutive registers at the top. If reg
        // is the topmost reserved register, it is given back so that CallAt takes it as its base
        // and the result needs no move; otherwise the call runs above and its result is copied.
        if (reg == fs_->freereg - 1 && reg >= NActVar()) {
          fs_->freereg = reg;
          CallAt(static_cast<const ast::FuncCallExpr*>(e), reg, 1);
        } else {
          int b = fs_->freereg;
          CallAt(static_cast<const ast::FuncCallExpr*>(e), b, 1);
          Emit(ABC(OP_MOVE, reg, b, 0), line);
        }
        break;
      }
      case NodeKind::kLogicalOpExpr: {
        auto* l = static_cast<const ast::LogicalOpExpr*>(e);
        ExprTo(l->lhs.get(), reg);
        fs_->freereg = std::max(save, reg + 1);
        // The jump is taken for `and` when the left value is false and for `or` when it is true.
        // That value then stays in reg as the result, because the code for the right operand is
        // skipped.
        Emit(ABC(OP_TEST, reg, 0, l->op == "and" ? 0 : 1), line);
        int j = EmitJmp(line);
        ExprTo(l->rhs.get(), reg);
        PatchTo(j, Pc());
        break;
      }
      case NodeKind::kRelationalOpExpr: {
        auto* r = static_cast<const ast::RelationalOpExpr*>(e);
        // Builds a boolean from a comparison in five instructions. If it is true, the JMP with
        // offset 1 passes the first LOADBOOL and the second stores true. If it is false, the first
        // LOADBOOL stores false, and its last operand of 1 skips the second.
        EmitCompare(r, true, LeftOperand(r->lhs.get(), reg, save));
        Emit(AsBx(OP_JMP, 0, 1), line);
        Emit(ABC(OP_LOADBOOL, reg, 0, 1), line);
        Emit(ABC(OP_LOADBOOL, reg, 1, 0), line);
        break;
      }
      case NodeKind::kStringConcatOpExpr: {
        std::vector<const Expr*> ops;
        const Expr* cur = e;
        // Concatenation nests to the right, so following rhs turns `a .. b .. c` into the flat
        // list a, b, c, which one CONCAT can join.
        while (auto* c = cur->As<ast::StringConcatOpExpr>()) {
          ops.push_back(c->lhs.get());
          cur = c->rhs.get();
        }
        ops.push_back(cur);
        int room = kRegisterLimit - fs_->freereg;
        if (static_cast<int>(ops.size()) <= room) {
          int base = Alloc(static_cast<int>(ops.size()));
          for (size_t i = 0; i < ops.size(); i++) {
            // Restoring freereg after each operand drops its temporaries, while the slots for all
            // operands stay reserved.
            int s2 = fs_->freereg;
            ExprTo(ops[i], base + static_cast<int>(i));
            fs_->freereg = s2;
          }
          Emit(ABC(OP_CONCAT, reg, base, base + static_cast<int>(ops.size()) - 1), line);
          break;
        }
        // A chain longer than the registers allow is joined in groups from the left: the
        // first group's result stays in the base register and each further group is joined
        // onto it. The operands are still evaluated left to right and strings and numbers join
        // to the same text; only `__concat` metamethods see a different grouping, for chains
        // no single instruction could hold.
        const int group = std::max(2, std::min(64, room - 8));
        int base = Alloc(group);
        size_t i = 0;
        while (i < ops.size()) {
          int first = i == 0 ? 0 : 1;  // slot 0 holds the joined text after the first group
          int n = first;
          while (n < group && i < ops.size()) {
            int s2 = fs_->freereg;
            ExprTo(ops[i++], base + n);
            fs_->freereg = s2;
            n++;
          }
          // The last group writes straight to reg; earlier ones write to base, where the next
          // round expects the text so far.
          Emit(ABC(OP_CONCAT, i == ops.size() ? reg : base, base, base + n - 1), line);
        }
        break;
      }
      case NodeKind::kArithmeticOpExpr: {
        auto v = Fold(e);
        if (v) {
          Emit(ABx(OP_LOADK, reg, NumberK(*v)), line);
          break;
        }
        auto* a = static_cast<const ast::ArithmeticOpExpr*>(e);
        int b = LeftOperand(a->lhs.get(), reg, save);
        int c = RK(a->rhs.get());
        uint32_t op = a->op == "+"   ? OP_ADD
                      : a->op == "-" ? OP_SUB
                      : a->op == "*" ? OP_MUL
                      : a->op == "/" ? OP_DIV
                      : a->op == "%" ? OP_MOD
                      : a->op == "^" ? OP_POW
                                     : (Fail(line, "unknown binop: " + a->op), OP_ADD);
        Emit(ABC(op, reg, b, c), line);
        break;
      }
      case NodeKind::kUnaryMinusOpExpr: {
        auto v = Fold(e);
        if (v) {
          Emit(ABx(OP_LOADK, reg, NumberK(*v)), line);
          break;
        }
        // A constant can still turn up here, since a string literal does not fold: the operand of
        // `-"2"` is passed as a constant and negated at run time.
        int b = RK(static_cast<const ast::UnaryMinusOpExpr*>(e)->expr.get());
        Emit(ABC(OP_UNM, reg, b, 0), line);
        break;
      }
      case NodeKind::kUnaryNotOpExpr: {
        const Expr* x = static_cast<const ast::UnaryNotOpExpr*>(e)->expr.get();
        // Only these literals are decided while compiling. Other operands, numbers and strings
        // included, are loaded into a register for NOT.
        if (x->Is<ast::TrueExpr>()) {
          Emit(ABC(OP_LOADBOOL, reg, 0, 0), line);
        } else if (x->Is<ast::FalseExpr>() || x->Is<ast::NilExpr>()) {
          Emit(ABC(OP_LOADBOOL, reg, 1, 0), line);
        } else {
          int b = AnyReg(x);
          Emit(ABC(OP_NOT, reg, b, 0), line);
        }
        break;
      }
      case NodeKind::kUnaryLenOpExpr: {
        int b = RK(static_cast<const ast::UnaryLenOpExpr*>(e)->expr.get());
        Emit(ABC(OP_LEN, reg, b, 0), line);
        break;
      }
      case NodeKind::kFunctionExpr:
        FunctionTo(static_cast<const ast::FunctionExpr*>(e), reg, false);
        break;
      default:
        Fail(line,
             Sprintf("expr %s not implemented.", std::string(ast::KindName(e->Kind())).c_str()));
    }
    fs_->freereg = save;
  }

  void CheckVararg(int line) {
    if (!fs_->is_vararg) Fail(line, "cannot use '...' outside a vararg function");
    // Using `...` clears the flag that asks for the old-style `arg` table, so that table is kept
    // for vararg functions that do not use `...` themselves.
    fs_->f->is_vararg &= static_cast<uint8_t>(~kVarArgNeedsArg);
  }

  // Emits the comparison of r so that the following JMP runs when (r is true) == when.
  // lhs_rk: the left operand's RK when the caller has already compiled it.
  void EmitCompare(const ast::RelationalOpExpr* r, bool when, int lhs_rk = -1) {
    // EQ, LT and LE cover all six operators: `~=` inverts the expected outcome, and `>` and `>=`
    // swap the operands after both were compiled in source order. Inverting the outcome rather
    // than turning < into >= keeps comparisons with NaN correct.
    int save = fs_->freereg;
    int b = lhs_rk >= 0 ? lhs_rk : RK(r->lhs.get());
    int c = RK(r->rhs.get());
    int line = r->Line();
    int w = when ? 1 : 0;
    const std::string& op = r->op;
    if (op == "==") {
      Emit(ABC(OP_EQ, w, b, c), line);
    } else if (op == "~=") {
      Emit(ABC(OP_EQ, 1 - w, b, c), line);
    } else if (op == "<") {
      Emit(ABC(OP_LT, w, b, c), line);
    } else if (op == ">") {
      Emit(ABC(OP_LT, w, c, b), line);
    } else if (op == "<=") {
      Emit(ABC(OP_LE, w, b, c), line);
    } else if (op == ">=") {
      Emit(ABC(OP_LE, w, c, b), line);
    } else {
      Fail(line, "unknown binop: " + op);
    }
    // The operands are no longer needed once the comparison is emitted, so a jump can follow with
    // no registers held.
    fs_->freereg = save;
  }

  // Emits code that jumps (entries added to jumps) when the truth of e equals `when`, and
  // falls through otherwise.
  void CondJump(const Expr* e, bool when, std::vector<int>* jumps) {
    // Tests a condition without building a boolean in a register. It recurses through not, and and
    // or, so one condition may add several jumps, which the caller patches to a common target.
    int line = e->Line();
    switch (e->Kind()) {
      case NodeKind::kRelationalOpExpr:
        EmitCompare(static_cast<const ast::RelationalOpExpr*>(e), when);
        jumps->push_back(EmitJmp(line));
        return;
      case NodeKind::kUnaryNotOpExpr:
        CondJump(static_cast<const ast::UnaryNotOpExpr*>(e)->expr.get(), !when, jumps);
        return;
      case NodeKind::kLogicalOpExpr: {
        auto* l = static_cast<const ast::LogicalOpExpr*>(e);
        bool is_and = l->op == "and";
        // For `a and b` with when false, either operand being false is enough, so both add to the
        // caller's list.
        if (is_and != when) {
          // and, jump when false / or, jump when true: either operand decides.
          CondJump(l->lhs.get(), when, jumps);
          CondJump(l->rhs.get(), when, jumps);
        } else {
          std::vector<int> skip;
          // For `a and b` with when true, a false a must not reach the test of b. It jumps to the
          // end, where execution falls through, and b alone decides the caller's jump.
          CondJump(l->lhs.get(), !when, &skip);
          CondJump(l->rhs.get(), when, jumps);
          PatchHere(skip);
        }
        return;
      }
      case NodeKind::kTrueExpr:
      case NodeKind::kStringExpr:
      case NodeKind::kNumberExpr:
        // Strings and numbers, 0 included, are true in Lua. A loop such as `while true` asks for a
        // jump on false, so no test is emitted at all.
        if (when) jumps->push_back(EmitJmp(line));
        return;
      case NodeKind::kFalseExpr:
      case NodeKind::kNilExpr:
        if (!when) jumps->push_back(EmitJmp(line));
        return;
      default: {
        int save = fs_->freereg;
        int r = AnyReg(e);
        Emit(ABC(OP_TEST, r, 0, when ? 1 : 0), line);
        jumps->push_back(EmitJmp(line));
        fs_->freereg = save;
      }
    }
  }

  // Gives the call a name for the debug records: the identifier or the last string key, as `write`
  // for `io.write`. Other callees are recorded as a question mark.
  static std::string ExprName(const Expr* e) {
    if (auto* id = e->As<ast::IdentExpr>()) return id->value;
    if (auto* a = e->As<ast::AttrGetExpr>()) {
      if (auto* s = a->key->As<ast::StringExpr>()) return s->value;
    }
    return "?";
  }

  // Calls at base (== freereg): leaves `want` results (-1: all) at base; freereg = base.
  void CallAt(const ast::FuncCallExpr* c, int base, int want) {
    int line = c->Line();
    Alloc();  // base
    std::string name;
    if (c->receiver) {
      ExprTo(c->receiver.get(), base);
      Alloc();  // base + 1
      int k = StringKeyRK(c->method, line);
      // SELF puts the function in base and the object in base + 1 as first argument. The reset
      // below frees the register a key may have needed.
      Emit(ABC(OP_SELF, base, base, k), line);
      fs_->freereg = base + 2;
      name = c->method;
    } else {
      ExprTo(c->func.get(), base);
      name = ExprName(c->func.get());
    }
    // This is 1 when SELF has already placed the object and 0 for a plain call.
    int nargs_fixed = fs_->freereg - base - 1;
    int b = ListTo(c->args, fs_->freereg, -1);
    // B is the argument count plus one, and 0 means everything up to the last value delivered. So
    // `obj:m(x, y)` gives 1 + 2 + 1 = 4, while `f(g())` gives 0.
    int B = b < 0 ? 0 : nargs_fixed + b + 1;
    // CALL must remain the last instruction emitted here, because Return rewrites the end of the
    // code into a tail call.
    int pc = Emit(ABC(OP_CALL, base, B, want + 1), line);
    fs_->f->dbg_calls.push_back(DbgCall{name, pc});
    fs_->freereg = base;
    // The results are counted in the frame size but not reserved. A caller that keeps them must
    // raise freereg itself.
    if (want > 0) Touch(base + want - 1);
  }

  // Compiles a list into consecutive registers from base (== freereg). With want -1 a
  // multi-value last expression delivers all its values: returns -1 then, else the number of
  // registers filled. With want >= 0 exactly want registers are filled.
  int ListTo(const ast::ExprList& list, int base, int want) {
    int n = static_cast<int>(list.size());
    // An empty list still has to fill its targets: `local a, b` becomes one LOADNIL over both
    // registers.
    if (n == 0) {
      if (want > 0) {
        Alloc(want);
        Emit(ABC(OP_LOADNIL, base, base + want - 1, 0), cur_line_);
      }
      return want < 0 ? 0 : want;
    }
    for (int i = 0; i < n; i++) {
      const Expr* e = list[i].get();
      bool last = i == n - 1;
      if (last && IsMulti(e)) {
        // The last expression supplies whatever is still missing. In `local a, b, c = x, f()` it
        // has index 1 and is asked for 3 - 1 = 2 values; with none missing it still runs, and its
        // results are dropped.
        int rest = want < 0 ? -1 : std::max(want - i, 0);
        MultiAt(e, base + i, rest);
        fs_->freereg = base + i + (rest < 0 ? 0 : rest);
        if (rest < 0) return -1;
        return std::max(want, i);
      }
      int r = Alloc();
      ExprTo(e, r);
    }
    // With three wanted and one given, LOADNIL fills base + 1 to base + 2.
    if (want >= 0 && want > n) {
      Alloc(want - n);
      Emit(ABC(OP_LOADNIL, base + n, base + want - 1, 0), cur_line_);
    }
    // Surplus expressions have been evaluated for their side effects, and their registers are
    // released here.
    if (want >= 0 && n > want) fs_->freereg = base + want;
    return want < 0 ? n : want;
  }

  // A call or "..." delivering want values (-1: all) at reg (== freereg).
  void MultiAt(const Expr* e, int reg, int want) {
    if (auto* c = e->As<ast::FuncCallExpr>()) {
      CallAt(c, reg, want);
      return;
    }
    CheckVararg(e->Line());
    if (want > 0) Touch(reg + want - 1);
    // As with calls, the operand is the count plus one, so a want of -1 gives 0 and delivers all
    // values.
    Emit(ABC(OP_VARARG, reg, want + 1, 0), e->Line());
  }

  void TableTo(const ast::TableExpr* t, int reg) {
    int line = t->Line();
    if (reg != fs_->freereg - 1) {
      // The items must follow the table's register.
      int save0 = fs_->freereg;
      int tmp = Alloc();
      TableTo(t, tmp);
      Emit(ABC(OP_MOVE, reg, tmp, 0), line);
      fs_->freereg = save0;
      return;
    }
    int narr = 0, nhash = 0;
    for (const auto& f : t->fields) (f.key ? nhash : narr)++;
    // These counts describe the expected size only. They are capped to fit the operands, and the
    // stores that follow do not depend on them.
    int pc_new = Emit(ABC(OP_NEWTABLE, reg, std::min(narr, 511), std::min(nhash, 511)), line);
    (void)pc_new;
    int save = fs_->freereg;
    if (reg >= fs_->freereg) fs_->freereg = reg + 1;
    // pending counts the positional items waiting in registers from base on, and batch is the
    // number of the next SETLIST, starting at 1.
    int pending = 0, batch = 1;
    int base = fs_->freereg;
    size_t nf = t->fields.size();
    for (size_t i = 0; i < nf; i++) {
      const auto& f = t->fields[i];
      if (f.key) {
        // Keyed items are stored at once and may come between positional ones, so only their own
        // temporaries are released and waiting items keep their registers.
        int s2 = fs_->freereg;
        int v;
        if (auto* s = f.key->As<ast::StringExpr>()) {
          int k = StringKeyRK(s->value, line);
          v = RK(f.value.get());
          Emit(ABC(OP_SETTABLEKS, reg, k, v), f.value->Line());
        } else {
          int k = RK(f.key.get());
          v = RK(f.value.get());
          Emit(ABC(OP_SETTABLE, reg, k, v), f.value->Line());
        }
        fs_->freereg = s2;
        continue;
      }
      bool last_positional = true;
      for (size_t j = i + 1; j < nf; j++) {
        if (!t->fields[j].key) {
          last_positional = false;
          break;
        }
      }
      if (last_positional && IsMulti(f.value.get())) {
        MultiAt(f.value.get(), base + pending, -1);
        EmitSetList(reg, 0, batch, line);
        pending = 0;
        fs_->freereg = base;
        continue;
      }
      int r = Alloc();
      ExprTo(f.value.get(), r);
      pending++;
      // Flushing after a fixed number of items keeps a long list from using one register per item.
      // The registers from base on are then reused for the next batch.
      if (pending == kSetListBatchSize) {
        EmitSetList(reg, pending, batch++, line);
        pending = 0;
        fs_->freereg = base;
      }
    }
    if (pending > 0) EmitSetList(reg, pending, batch, line);
    fs_->freereg = save;
  }

  // A batch number above 511 does not fit the operand, so 0 is stored there and the number follows
  // as a raw word. Finish must recognise that word, because it is not an instruction. An n of 0 is
  // passed when the last item delivers an open number of values.
  void EmitSetList(int reg, int n, int batch, int line) {
    if (batch <= 511) {
      Emit(ABC(OP_SETLIST, reg, n, batch), line);
    } else {
      Emit(ABC(OP_SETLIST, reg, n, 0), line);
      Emit(static_cast<uint32_t>(batch), line);
    }
  }

  // Compiles the nested function completely with fs_ switched to the child, then emits CLOSURE
  // into the enclosing function's code. cur_line_ is restored as well, because the body has moved
  // it on.
  void FunctionTo(const ast::FunctionExpr* fe, int reg, bool method) {
    FuncState child;
    child.parent = fs_;
    child.f = std::make_shared<FunctionProto>();
    child.f->source_name = source_;
    child.f->line_defined = fe->Line();
    child.f->last_line_defined = fe->LastLine();
    FuncState* outer = fs_;
    int outer_line = cur_line_;
    fs_ = &child;
    Block b;
    EnterBlock(&b, false);
    const auto& pl = fe->par_list;
    if (static_cast<int>(pl.names.size()) + (method ? 1 : 0) > kRegisterLimit) {
      Fail(child.f->line_defined, "register overflow");
    }
    // The hidden parameter comes first, so it takes register 0 and the written parameters follow
    // from 1.
    if (method) AddLocal("self");
    for (const auto& n : pl.names) AddLocal(n);
    // Taken before `arg` is added, so that local is not counted as a parameter.
    child.f->num_parameters = static_cast<uint8_t>(NActVar());
    if (pl.has_vargs) {
      child.f->is_vararg = kVarArgHasArg | kVarArgNeedsArg;
      AddLocal("arg");
      child.f->is_vararg |= kVarArgIsVarArg;
      child.is_vararg = true;
    }
    Statements(fe->stmts, false);
    LeaveBlock(false);
    Emit(ABC(OP_RETURN, 0, 1, 0), fe->LastLine());
    CheckGotos();
    // Has to run before the enclosing function's Finish, which reads num_upvalues of this proto to
    // know how many words follow its CLOSURE.
    Finish(&child);
    fs_ = outer;
    cur_line_ = outer_line;
    int idx = static_cast<int>(fs_->f->protos.size());
    fs_->f->protos.push_back(child.f);
    Emit(ABx(OP_CLOSURE, reg, idx), fe->Line());
    // One word per upvalue follows CLOSURE, in the order of the child's upvalue numbers. MOVE
    // names a register of the enclosing function and GETUPVAL one of its own upvalues; they
    // describe where to capture from rather than being run as instructions.
    for (const auto& name : child.upvals) {
      int l = FindLocal(fs_, name);
      if (l >= 0) {
        MarkCaptured(fs_, l);
        Emit(ABC(OP_MOVE, 0, l, 0), fe->Line());
      } else {
        int u = FindUpvalue(fs_, name);
        Emit(ABC(OP_GETUPVAL, 0, u, 0), fe->Line());
      }
    }
  }

  // The final pass over a function: jumps to the next instruction become NOP, runs of MOVE
  // become MOVEN, registers are counted.
  void Finish(FuncState* fs) {
    FunctionProto* f = fs->f.get();
    auto& code = f->code;
    size_t n = code.size();
    // Marks words that must not be treated as ordinary instructions: the capture words after
    // CLOSURE and the raw batch number after SETLIST. Without the marks, a capture MOVE could be
    // merged into a run and the closure would bind wrongly.
    std::vector<bool> pseudo(n, false);
    for (size_t i = 0; i < n; i++) {
      uint32_t op = OpOf(code[i]);
      if (op == OP_CLOSURE) {
        int nup = f->protos[ArgBx(code[i])]->num_upvalues;
        for (int k = 1; k <= nup && i + k < n; k++) pseudo[i + k] = true;
      } else if (op == OP_SETLIST && ArgC(code[i]) == 0 && i + 1 < n) {
        pseudo[i + 1] = true;
      }
    }
    for (size_t i = 0; i < n; i++) {
      if (pseudo[i]) continue;
      uint32_t op = OpOf(code[i]);
      // The jump is replaced rather than removed, so no other offset or line entry has to move.
      if (op == OP_JMP && ArgSBx(code[i]) == 0) code[i] = SetOp(code[i], OP_NOP);
    }
    for (size_t i = 0; i < n; i++) {
      if (pseudo[i] || OpOf(code[i]) != OP_MOVE) continue;
      size_t j = i + 1;
      while (j < n && !pseudo[j] && OpOf(code[j]) == OP_MOVE && j - i - 1 < 511) j++;
      if (j - i > 1) {
        // Three MOVEs in a row become a MOVEN with count 2, followed by the two unchanged words.
        // Since those keep their MOVE opcode, a jump into the middle of the run still lands on a
        // working instruction.
        code[i] = SetArgC(SetOp(code[i], OP_MOVEN), static_cast<int>(j - i - 1));
        for (size_t k = i + 1; k < j; k++) pseudo[k] = true;
        i = j - 1;
      }
    }
    f->num_upvalues = static_cast<uint8_t>(fs->upvals.size());
    f->dbg_upvalues = fs->upvals;
    // The frame has room for the parameters and one more register, and for at least two registers
    // even if the code touches none.
    int used = std::max(fs->maxreg, f->num_parameters + 1);
    if (used < 2) used = 2;
    if (used > kRegisterLimit + 1)
      Fail(f->line_defined, "register overflow(too many local variables)");
    f->num_used_registers = static_cast<uint8_t>(used);
  }

  // ---------------- statements ----------------
  void Statements(const StmtList& list, bool until_follows) {
    size_t n = list.size();
    for (size_t i = 0; i < n; i++) {
      // A statement counts as last if nothing but labels follows it. Before an until this is not
      // allowed, since the condition can still see the body's locals.
      bool last = !until_follows;
      if (last) {
        for (size_t j = i + 1; j < n; j++) {
          if (!list[j]->Is<ast::LabelStmt>()) {
            last = false;
            break;
          }
        }
      }
      Statement(list[i].get(), last);
      // Temporaries do not outlive a statement, which is why many statement cases do not restore
      // freereg themselves.
      fs_->freereg = NActVar();
    }
  }

  void BlockOf(const StmtList& list) {
    if (list.empty()) return;
    Block b;
    EnterBlock(&b, false);
    Statements(list, false);
    LeaveBlock(true, LastLineOf(*list.back()));
  }

  void Statement(const Stmt* s, bool is_last) {
    cur_line_ = s->Line();
    switch (s->Kind()) {
      case NodeKind::kAssignStmt:
        Assign(static_cast<const ast::AssignStmt*>(s));
        break;
      case NodeKind::kLocalAssignStmt:
        LocalAssign(static_cast<const ast::LocalAssignStmt*>(s));
        break;
      case NodeKind::kFuncCallStmt: {
        int base = fs_->freereg;
        CallAt(static_cast<const ast::FuncCallExpr*>(
                   static_cast<const ast::FuncCallStmt*>(s)->expr.get()),
               base, 0);
        break;
      }
      case NodeKind::kDoBlockStmt:
        BlockOf(static_cast<const ast::DoBlockStmt*>(s)->stmts);
        break;
      case NodeKind::kWhileStmt: {
        auto* w = static_cast<const ast::WhileStmt*>(s);
        int start = Pc();
        std::vector<int> exits;
        // The condition is compiled before the block is entered, so it cannot see the body's
        // locals.
        CondJump(w->condition.get(), false, &exits);
        Block b;
        EnterBlock(&b, true);
        Statements(w->stmts, false);
        // The CLOSE this may emit comes before the jump back, so a closure made in one round keeps
        // that round's locals.
        LeaveBlock(true, s->LastLine());
        int j = EmitJmp(s->LastLine());
        PatchTo(j, start);
        PatchHere(exits);
        PatchHere(b.breaks);
        break;
      }
      case NodeKind::kRepeatStmt: {
        auto* r = static_cast<const ast::RepeatStmt*>(s);
        int start = Pc();
        Block b;
        EnterBlock(&b, true);
        Statements(r->stmts, true);
        // The condition may read the body's locals, so it is compiled before the block is left.
        // With captured locals both outcomes need a CLOSE: the false path gets the one emitted
        // here before jumping back, the true path the one from LeaveBlock.
        if (b.ref_upvalue && NActVar() > b.nactvar_start) {
          std::vector<int> exits;
          CondJump(r->condition.get(), true, &exits);
          Emit(ABC(OP_CLOSE, b.nactvar_start, 0, 0), s->LastLine());
          int j = EmitJmp(s->LastLine());
          PatchTo(j, start);
          PatchHere(exits);
          LeaveBlock(true, s->LastLine());
        } else {
          std::vector<int> back;
          CondJump(r->condition.get(), false, &back);
          // With nothing to close, a false condition jumps straight back to the start.
          for (int j : back) PatchTo(j, start);
          LeaveBlock(false);
        }
        PatchHere(b.breaks);
        break;
      }
      case NodeKind::kIfStmt: {
        auto* st = static_cast<const ast::IfStmt*>(s);
        std::vector<int> to_end;
        while (true) {
          std::vector<int> to_else;
          cur_line_ = st->Line();
          CondJump(st->condition.get(), false, &to_else);
          BlockOf(st->then_stmts);
          if (st->else_stmts.empty()) {
            PatchHere(to_else);
            break;
          }
          to_end.push_back(EmitJmp(st->Line()));
          PatchHere(to_else);
          // A lone nested if whose last line is 0 continues in this loop instead of opening a
          // block, so a long chain does not recurse. Every branch that has something after it adds
          // its jump to the same to_end list.
          if (st->else_stmts.size() == 1 && st->else_stmts[0]->Is<ast::IfStmt>() &&
              st->else_stmts[0]->LastLine() == 0) {
            st = static_cast<const ast::IfStmt*>(st->else_stmts[0].get());
            continue;
          }
          BlockOf(st->else_stmts);
          break;
        }
        PatchHere(to_end);
        break;
      }
      case NodeKind::kNumberForStmt:
        NumberFor(static_cast<const ast::NumberForStmt*>(s));
        break;
      case NodeKind::kGenericForStmt:
        GenericFor(static_cast<const ast::GenericForStmt*>(s));
        break;
      case NodeKind::kFuncDefStmt:
        FuncDef(static_cast<const ast::FuncDefStmt*>(s));
        break;
      case NodeKind::kReturnStmt:
        Return(static_cast<const ast::ReturnStmt*>(s));
        break;
      case NodeKind::kBreakStmt: {
        bool close = false;
        Block* loop = nullptr;
        // Walks outwards to the nearest loop and notes whether any block on the way, the loop's
        // own included, has captured locals. A single CLOSE at the loop's first local then covers
        // them all.
        for (int i = static_cast<int>(fs_->blocks.size()) - 1; i >= 0; i--) {
          Block* b = fs_->blocks[i];
          if (b->ref_upvalue) close = true;
          if (b->is_loop) {
            loop = b;
            break;
          }
        }
        if (loop == nullptr) Fail(s->Line(), "no loop to break");
        if (close) Emit(ABC(OP_CLOSE, loop->nactvar_start, 0, 0), s->Line());
        loop->breaks.push_back(EmitJmp(s->Line()));
        break;
      }
      case NodeKind::kLabelStmt: {
        auto* l = static_cast<const ast::LabelStmt*>(s);
        Block* b = fs_->blocks.back();
        auto it = b->labels.find(l->name);
        if (it != b->labels.end()) {
          Fail(s->Line() + 1,
               Sprintf("label '%s' already defined on line %d", l->name.c_str(), it->second.line));
        }
        // A trailing label is treated as lying outside the block's locals. That permits `goto
        // continue`, then `local x`, then `::continue::` at the end of a loop body.
        Label lab{Pc(), s->Line(), is_last ? b->nactvar_start : NActVar()};
        b->labels[l->name] = lab;
        // Settles the forward gotos, including those from nested blocks that LeaveBlock has
        // already brought down to this level.
        for (size_t i = b->first_goto; i < fs_->gotos.size(); i++) {
          Goto& g = fs_->gotos[i];
          if (g.pending && g.name == l->name) ResolveGoto(&g, lab);
        }
        break;
      }
      case NodeKind::kGotoStmt: {
        auto* g = static_cast<const ast::GotoStmt*>(s);
        int n = NActVar();
        // Emitted for every goto, because the target may be unknown. At first it names the first
        // register above the active locals and so closes none of them; the operand is lowered once
        // the jump is found to leave a scope.
        Emit(ABC(OP_CLOSE, n, 0, 0), s->Line());
        int j = EmitJmp(s->Line());
        fs_->gotos.push_back(Goto{g->label, s->Line(), j, n});
        FindLabel(fs_->blocks.back(), &fs_->gotos.back());
        break;
      }
      default:
        Fail(s->Line(), "unknown statement");
    }
  }

  void Assign(const ast::AssignStmt* s) {
    int line = s->Line();
    if (s->lhs.size() == 1 && s->rhs.size() == 1) {
      const Expr* target = s->lhs[0].get();
      const Expr* value = s->rhs[0].get();
      if (auto* id = target->As<ast::IdentExpr>()) {
        int l = FindLocal(fs_, id->value);
        if (l >= 0) {
          if (IsMulti(value)) {
            // A call or `...` delivers into fresh registers at the top, so its single value is
            // fetched there and then moved into the local.
            int r = fs_->freereg;
            MultiAt(value, r, 1);
            Emit(ABC(OP_MOVE, l, r, 0), line);
          } else {
            // Evaluated straight into the local's register; ExprTo takes care of the expressions
            // that would overwrite it too early.
            ExprTo(value, l);
          }
          return;
        }
        int u = FindUpvalue(fs_, id->value);
        int r = AnyReg(value);
        if (u >= 0) {
          Emit(ABC(OP_SETUPVAL, r, u, 0), line);
        } else {
          Emit(ABx(OP_SETGLOBAL, r, StringK(id->value)), line);
        }
        return;
      }
      if (auto* a = target->As<ast::AttrGetExpr>()) {
        int obj = AnyReg(a->object.get());
        if (auto* ks = a->key->As<ast::StringExpr>()) {
          int k = StringKeyRK(ks->value, line);
          int v = RK(value);
          Emit(ABC(OP_SETTABLEKS, obj, k, v), line);
        } else {
          int k = RK(a->key.get());
          int v = RK(value);
          Emit(ABC(OP_SETTABLE, obj, k, v), line);
        }
        return;
      }
      Fail(line, "invalid left expression.");
    }
    // General case: evaluate the targets' objects and keys, then the values, then store from
    // the last target to the first.
    struct Target {
      int kind;  // 0 local, 1 upvalue, 2 global, 3 field
      int a, b;  // local reg / upvalue / K; object reg and key RK
      bool string_key;
    };
    std::vector<Target> targets;
    for (const auto& t : s->lhs) {
      if (auto* id = t->As<ast::IdentExpr>()) {
        int l = FindLocal(fs_, id->value);
        if (l >= 0) {
          targets.push_back({0, l, 0, false});
          continue;
        }
        int u = FindUpvalue(fs_, id->value);
        if (u >= 0) {
          targets.push_back({1, u, 0, false});
        } else {
          targets.push_back({2, StringK(id->value), 0, false});
        }
      } else if (auto* a = t->As<ast::AttrGetExpr>()) {
        // The object is copied even if it is a local, and so is a key that is not a small
        // constant. In `a[i], i = 20, i + 1` the store to i comes first, and a[i] must still use
        // the old value.
        int obj = Alloc();
        ExprTo(a->object.get(), obj);
        int k;
        bool sk = false;
        if (auto* ks = a->key->As<ast::StringExpr>()) {
          k = StringKeyRK(ks->value, line);
          sk = true;
        } else {
          k = ConstOf(a->key.get());
          if (k < 0 || k > 255) {
            int r = Alloc();
            ExprTo(a->key.get(), r);
            k = r;
          } else {
            k |= kRKConstBit;
          }
        }
        targets.push_back({3, obj, k, sk});
      } else {
        Fail(line, "invalid left expression.");
      }
    }
    int base = fs_->freereg;
    int n = static_cast<int>(targets.size());
    // Delivers exactly one value per target, in registers base to base + n - 1. For `a, b = b, a`
    // both old values are saved there before either local changes.
    ListTo(s->rhs, base, n);
    for (int i = n - 1; i >= 0; i--) {
      const Target& t = targets[i];
      int v = base + i;
      switch (t.kind) {
        case 0:
          Emit(ABC(OP_MOVE, t.a, v, 0), line);
          break;
        case 1:
          Emit(ABC(OP_SETUPVAL, v, t.a, 0), line);
          break;
        case 2:
          Emit(ABx(OP_SETGLOBAL, v, t.a), line);
          break;
        default:
          Emit(ABC(t.string_key ? OP_SETTABLEKS : OP_SETTABLE, t.a, t.b, v), line);
      }
    }
  }

  void LocalAssign(const ast::LocalAssignStmt* s) {
    int base = fs_->freereg;
    if (s->names.size() == 1 && s->exprs.size() == 1 && s->exprs[0]->Is<ast::FunctionExpr>()) {
      AddLocal(s->names[0]);
      FunctionTo(static_cast<const ast::FunctionExpr*>(s->exprs[0].get()), base, false);
      return;
    }
    int n = static_cast<int>(s->names.size());
    if (NActVar() + n > kRegisterLimit) Fail(fs_->f->line_defined, "too many local variables");
    // The names are added after the values are compiled, so `local x = x` reads the outer x.
    ListTo(s->exprs, base, n);
    fs_->freereg = base;
    for (const auto& name : s->names) AddLocal(name);
  }

  void Return(const ast::ReturnStmt* s) {
    int line = s->Line();
    size_t n = s->exprs.size();
    if (n == 1) {
      const Expr* e = s->exprs[0].get();
      if (auto* c = e->As<ast::FuncCallExpr>(); c && !c->adjust_ret) {
        int base = fs_->freereg;
        CallAt(c, base, -1);
        // The instruction just emitted is the CALL. Its operands already ask for all results, so
        // changing the opcode is enough, and the RETURN with 0 after it passes them on.
        uint32_t& call = fs_->f->code.back();
        call = SetOp(call, OP_TAILCALL);
        Emit(ABC(OP_RETURN, base, 0, 0), line);
        return;
      }
      // A single local is returned from its own register without a copy.
      int l = LocalReg(e);
      if (l >= 0) {
        Emit(ABC(OP_RETURN, l, 2, 0), line);
        return;
      }
    }
    int base = fs_->freereg;
    int r = ListTo(s->exprs, base, -1);
    // The operand is the count plus one: 1 for a plain `return`, 3 for two values, and 0 when the
    // last expression delivers an open number.
    Emit(ABC(OP_RETURN, base, r < 0 ? 0 : r + 1, 0), line);
  }

  void FuncDef(const ast::FuncDefStmt* s) {
    int line = s->Line();
    if (s->name.func) {
      const Expr* target = s->name.func.get();
      if (auto* id = target->As<ast::IdentExpr>()) {
        int l = FindLocal(fs_, id->value);
        if (l >= 0) {
          FunctionTo(s->func.get(), l, false);
          return;
        }
        int r = Alloc();
        FunctionTo(s->func.get(), r, false);
        int u = FindUpvalue(fs_, id->value);
        if (u >= 0) {
          Emit(ABC(OP_SETUPVAL, r, u, 0), line);
        } else {
          Emit(ABx(OP_SETGLOBAL, r, StringK(id->value)), line);
        }
        return;
      }
      auto* a = target->As<ast::AttrGetExpr>();
      if (!a) Fail(line, "invalid left expression.");
      // The object and key are evaluated before the function is created and stay reserved below
      // its register until the store.
      int obj = AnyReg(a->object.get());
      int k = a->key->Is<ast::StringExpr>()
                  ? StringKeyRK(static_cast<const ast::StringExpr*>(a->key.get())->value, line)
                  : RK(a->key.get());
      int r = Alloc();
      FunctionTo(s->func.get(), r, false);
      Emit(ABC(a->key->Is<ast::StringExpr>() ? OP_SETTABLEKS : OP_SETTABLE, obj, k, r), line);
      return;
    }
    int reg = fs_->freereg;
    int t = AnyReg(s->name.receiver.get());
    int k = StringKeyRK(s->name.method, line);
    int r = Alloc();
    (void)reg;
    // The flag makes FunctionTo declare `self` in front of the written parameters.
    FunctionTo(s->func.get(), r, true);
    Emit(ABC(OP_SETTABLE, t, k, r), s->name.receiver->Line());
  }

  void NumberFor(const ast::NumberForStmt* s) {
    int line = s->Line();
    Block b;
    EnterBlock(&b, true);
    // ra holds the index, ra + 1 the limit, ra + 2 the step and ra + 3 the variable the body sees.
    // FORPREP and FORLOOP name ra alone, so this layout must stay consecutive.
    int ra = fs_->freereg;
    Alloc(3);
    ExprTo(s->init.get(), ra);
    ExprTo(s->limit.get(), ra + 1);
    if (s->step) {
      ExprTo(s->step.get(), ra + 2);
    } else {
      Emit(ABx(OP_LOADK, ra + 2, NumberK(1)), s->init->Line());
    }
    fs_->freereg = ra;
    // The parentheses keep these names out of reach of Lua code, while they still occupy registers
    // as locals.
    AddLocal("(for index)");
    AddLocal("(for limit)");
    AddLocal("(for step)");
    int prep = Emit(AsBx(OP_FORPREP, ra, 0), line);
    AddLocal(s->name);
    int body = Pc();
    Block inner;
    EnterBlock(&inner, false);
    Statements(s->stmts, false);
    LeaveBlock(true, s->LastLine());
    // The loop variable was declared before the inner block was entered, so leaving that block
    // does not close it. Closing it here, ahead of FORLOOP, gives each round's closures their own
    // variable.
    if (b.ref_upvalue) Emit(ABC(OP_CLOSE, ra + 3, 0, 0), s->LastLine());
    int loop = Emit(AsBx(OP_FORLOOP, ra, 0), line);
    // FORPREP jumps forward to FORLOOP, so the limit is tested before the first round. With
    // FORPREP at 10 and FORLOOP at 20, the offsets are 20 - 11 = 9 and 11 - 21 = -10.
    fs_->f->code[prep] = SetArgSBx(fs_->f->code[prep], loop - (prep + 1));
    fs_->f->code[loop] = SetArgSBx(fs_->f->code[loop], body - (loop + 1));
    LeaveBlock(false);
    PatchHere(b.breaks);
  }

  void GenericFor(const ast::GenericForStmt* s) {
    int line = s->Line();
    Block b;
    EnterBlock(&b, true);
    int ra = fs_->freereg;
    // Exactly three values are kept for generator, state and control, with missing ones set to
    // nil.
    ListTo(s->exprs, ra, 3);
    fs_->freereg = ra;
    AddLocal("(for generator)");
    AddLocal("(for state)");
    AddLocal("(for control)");
    // Enters the loop at TFORLOOP, so the generator is called once before the body can run.
    int j = EmitJmp(line);
    for (const auto& n : s->names) AddLocal(n);
    int body = Pc();
    Block inner;
    EnterBlock(&inner, false);
    Statements(s->stmts, false);
    LeaveBlock(true, s->LastLine());
    // As in the numeric loop, the visible variables belong to the outer block and need their own
    // CLOSE before the next round overwrites them.
    if (b.ref_upvalue && NActVar() > ra + 3) Emit(ABC(OP_CLOSE, ra + 3, 0, 0), s->LastLine());
    PatchTo(j, Pc());
    int nv = static_cast<int>(s->names.size());
    // TFORLOOP works in the registers from ra + 3 on; this counts the loop variables and some room
    // above them in the frame.
    Touch(ra + 3 + nv + 2);
    Emit(ABC(OP_TFORLOOP, ra, 0, nv), line);
    // The JMP right after TFORLOOP leads back to the body and is passed over when the generator
    // returns nil.
    int back = EmitJmp(line);
    PatchTo(back, body);
    LeaveBlock(false);
    PatchHere(b.breaks);
  }

  std::string source_;
  // The function being compiled. It points to an object in the frame of CompileChunk or
  // FunctionTo, so it is meaningful only while those run.
  FuncState* fs_ = nullptr;
  // Line of the node compiled last, used for errors and instructions raised where no node is at
  // hand.
  int cur_line_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<FunctionProto>> Compile(const ast::StmtList& chunk,
                                                     std::string_view name) {
  // A fresh Compiler serves each call, so a failed compile leaves nothing behind for the next.
  // Only CompileError becomes an error result; other exceptions, such as a failed allocation, pass
  // through to the caller.
  Compiler c(name);
  try {
    return c.CompileChunk(chunk);
  } catch (const CompileError& e) {
    return base::Error(Sprintf("compile error near line(%d) %s: %s", e.line,
                               std::string(name).c_str(), e.msg.c_str()));
  }
}

}  // namespace lua
