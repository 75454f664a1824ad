/*
 * Interns fixed strings for function prototypes and provides debug views of compiled functions.
 * One process-wide pool, guarded by a mutex, maps text to a weak reference, while the prototypes
 * hold the strong ones through MakeString. The rest reads a prototype's debug tables, to print a
 * listing or to find a local variable's name.
 */
#include "lua/function.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "lua/opcodes.h"

namespace lua {

namespace {

// A fixed string of the pool, counted when it goes.
class PooledString final : public LString {
 public:
  using LString::LString;
  ~PooledString() override {
    internal::fixed_strings_freed.fetch_add(1, std::memory_order_release);
  }
};

// Fixed strings shared by the prototypes of the whole process; an entry lives while a
// prototype holds it.
class ConstPool {
 public:
  std::shared_ptr<LString> Get(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(s);
    if (it != map_.end()) {
      // An entry whose string has died falls through, and the assignment further down replaces it.
      if (auto sp = it->second.lock()) return sp;
    }
    std::shared_ptr<LString> sp = std::make_shared<PooledString>(std::move(s));
    sp->fixed = true;
    sp->hash();
    map_[sp->str()] = sp;
    // Sweeps out dead entries, whose weak references still hold the memory that make_shared
    // allocated. The next sweep waits until the map has doubled, which spreads the cost: if 900
    // entries survive, the limit becomes 1800.
    if (map_.size() > purge_at_) {
      for (auto i = map_.begin(); i != map_.end();) {
        i = i->second.expired() ? map_.erase(i) : std::next(i);
      }
      purge_at_ = std::max<size_t>(1024, map_.size() * 2);
    }
    return sp;
  }

  std::shared_ptr<LString> Share(const LString* s) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(s->str());
    if (it == map_.end()) return nullptr;
    auto sp = it->second.lock();
    // Equal text is not enough: the entry must be this very object, or the caller would get an
    // owner for a different string. s must be alive during the call, since its text is read.
    return sp.get() == s ? sp : nullptr;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<LString>> map_;
  size_t purge_at_ = 1024;
};

ConstPool& Pool() {
  // The pool is never deleted, so it can still be used while static objects are destroyed at exit.
  static ConstPool* pool = new ConstPool();
  return *pool;
}

}  // namespace

std::shared_ptr<LString> FixedString(std::string s) { return Pool().Get(std::move(s)); }

std::shared_ptr<LString> ShareFixedString(const LString* s) { return Pool().Share(s); }

LValue FunctionProto::MakeString(std::string s) {
  auto str = Pool().Get(std::move(s));
  // The pointer is taken before the move below, which leaves str empty. owned_strings then keeps
  // the string alive for the prototype.
  LValue v = LValue::Str(str.get());
  owned_strings.push_back(std::move(str));
  return v;
}

std::string FunctionProto::Str(int level, int number) const {
  std::string indent;
  for (int i = 0; i < level - 1; i++) indent += "  ";
  std::string out;
  char buf[64];
  out += indent + "; function [" + std::to_string(number) + "] definition (level " +
         std::to_string(level) + ")\n";
  out += indent + "; " + std::to_string(num_upvalues) + " upvalues, " +
         std::to_string(num_parameters) + " params, " + std::to_string(num_used_registers) +
         " stacks\n";
  for (size_t i = 0; i < dbg_locals.size(); i++) {
    out += indent + ".local " + dbg_locals[i].name + " ; " + std::to_string(i) + "\n";
  }
  for (size_t i = 0; i < dbg_upvalues.size(); i++) {
    out += indent + ".upvalue " + dbg_upvalues[i] + " ; " + std::to_string(i) + "\n";
  }
  for (size_t i = 0; i < constants.size(); i++) {
    out += indent + ".const " + constants[i].String() + " ; " + std::to_string(i) + "\n";
  }
  out += "\n";
  int k = 0;
  for (size_t no = 0; no < code.size(); no++) {
    // Nested functions are printed just before the CLOSURE instruction that makes them, matched by
    // order of appearance: the k-th CLOSURE goes with protos[k].
    if (OpOf(code[no]) == OP_CLOSURE && k < static_cast<int>(protos.size())) {
      out += "\n" + protos[k]->Str(level + 1, k) + "\n";
      k++;
    }
    std::snprintf(buf, sizeof buf, "[%03d] ", static_cast<int>(no + 1));
    out += indent + buf + opToString(code[no]) + " (line:" +
           std::to_string(no < dbg_source_positions.size() ? dbg_source_positions[no] : 0) + ")\n";
  }
  out += indent + "; end of function\n";
  return out;
}

// Finds the n-th local, counted from 1, that is live at pc. With a over [0, 10), b over [2, 5) and
// c over [6, 10), pc 7 and n = 2 skip b and give c. If none is found, *name is left unchanged.
bool LFunction::LocalName(int n, int pc, std::string* name) const {
  if (is_g || proto == nullptr) return false;
  int count = 0;
  for (const auto& l : proto->dbg_locals) {
    // Stopping here relies on dbg_locals being ordered by start_pc.
    if (l.start_pc >= pc) break;
    if (pc < l.end_pc) {
      count++;
      if (count == n) {
        *name = l.name;
        return true;
      }
    }
  }
  return false;
}

}  // namespace lua
