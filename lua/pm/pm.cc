#include "lua/pm/pm.h"

#include <cstring>
#include <memory>
#include <utility>

namespace lua::pm {

std::string Error::ToString() const {
  if (pos == kPosEOS) return message + " at EOS";
  if (pos == kPosNone) return message;
  return message + " at " + std::to_string(pos);
}

namespace {

enum Op : uint8_t {
  kChar = 0,
  kMatch = 1,
  kTailMatch = 2,
  kJump = 3,
  kSplit = 4,
  kSave = 5,
  kPositionSave = 6,
  kBalance = 7,
  kBackReference = 8,
};

// A Split that is the loop of a greedy repetition of one class ("x*", "x+"): `a` is the Char
// of the class, `b` the instruction after the loop. The machine runs the whole repetition in
// one step, with the same nesting it would reach one repetition at a time.
constexpr uint8_t kGreedyLoop = 1;
// A Split whose first way is a few Saves and then a Char, which the machine can test before
// trying that way.
constexpr uint8_t kFirstTestsByte = 2;

// A set of bytes.
struct Bits {
  std::array<uint64_t, 4> w{};
  void Set(int c) { w[c >> 6] |= uint64_t{1} << (c & 63); }
  bool Has(int c) const { return (w[c >> 6] >> (c & 63)) & 1; }
  void Or(const Bits& o) {
    for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
  }
  void Not() {
    for (auto& x : w) x = ~x;
  }
  int Count() const {
    int n = 0;
    for (auto x : w) n += __builtin_popcountll(x);
    return n;
  }
};

bool InClassLetter(int letter, int c) {
  switch (letter) {
    case 'a':
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    case 'c':
      return c < 32 || c == 127;
    case 'd':
      return c >= '0' && c <= '9';
    case 'l':
      return c >= 'a' && c <= 'z';
    case 'p':
      return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
             (c >= 123 && c <= 126);
    case 's':
      return (c >= 9 && c <= 13) || c == 32;
    case 'u':
      return c >= 'A' && c <= 'Z';
    case 'w':
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    case 'x':
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case 'z':
      return c == 0;
  }
  return false;
}

// The sets of the class letters, built once.
struct LetterTable {
  Bits sets[256];
  bool known[256] = {};
  LetterTable() {
    for (int letter : {'a', 'c', 'd', 'l', 'p', 's', 'u', 'w', 'x', 'z'}) {
      int upper = letter - 'a' + 'A';
      known[letter] = known[upper] = true;
      for (int c = 0; c < 256; ++c) {
        if (InClassLetter(letter, c)) {
          sets[letter].Set(c);
        } else {
          sets[upper].Set(c);
        }
      }
    }
  }
};

// The class after "%": a class letter, its upper-case complement, or the byte itself; -1 (a "%"
// that ends the pattern) matches nothing.
Bits SingleClass(int letter) {
  static const LetterTable table;
  Bits b;
  if (letter < 0) return b;
  if (table.known[letter]) return table.sets[letter];
  b.Set(letter);
  return b;
}

// A class as parsed: a plain byte (which a range needs to know) or any other set.
struct Class {
  bool is_char = false;
  int ch = -1;
  Bits bits;
  static Class Char(int c) {
    Class k;
    k.is_char = true;
    k.ch = c;
    k.bits.Set(c);
    return k;
  }
  static Class Of(Bits b) {
    Class k;
    k.bits = b;
    return k;
  }
};

// The pattern tree.
struct Node {
  enum Kind { kSingle, kRepeat, kCap, kPosCap, kNumber, kBrace } kind = kSingle;
  Bits cls;               // kSingle, kRepeat
  char type = 0;          // kRepeat: '*', '+', '-', '?'
  int n = 0;              // kNumber
  int begin = -1;         // kBrace
  int end = -1;           // kBrace
  std::vector<Node> seq;  // kCap
};

struct Seq {
  bool must_head = false;
  bool must_tail = false;
  std::vector<Node> nodes;
};

struct PatternError {
  Error error;
};

class PatternParser {
 public:
  explicit PatternParser(std::string_view p) : p_(p) {}

  Seq ParseTop() {
    Seq s;
    if (Peek() == '^') {
      Next();
      s.must_head = true;
    }
    ParseSeq(true, s);
    return s;
  }

 private:
  int Next() {
    if (i_ >= p_.size()) {
      pos_ = -1;
      return -1;
    }
    pos_ = static_cast<int>(i_);
    return static_cast<unsigned char>(p_[i_++]);
  }
  int Peek() const { return i_ < p_.size() ? static_cast<unsigned char>(p_[i_]) : -1; }

  [[noreturn]] void Fail(std::string_view msg, int pos) {
    throw PatternError{Error{pos, std::string(msg)}};
  }

  static Node Make(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }
  static Node Single(Bits b) {
    Node n = Make(Node::kSingle);
    n.cls = b;
    return n;
  }

  void ParseSeq(bool top, Seq& s) {
    auto& out = s.nodes;
    for (;;) {
      int c = Peek();
      switch (c) {
        case -1:
          return;
        case '$':
          Next();
          if (top && i_ == p_.size()) {
            s.must_tail = true;
          } else {
            out.push_back(Single(Class::Char('$').bits));
          }
          break;
        case '%': {
          Next();
          int c2 = Peek();
          if (c2 == '0') Fail(kInvalidCaptureIndex, pos_);
          if (c2 >= '1' && c2 <= '9') {
            Next();
            Node n = Make(Node::kNumber);
            n.n = c2 - '0';
            out.push_back(std::move(n));
          } else if (c2 == 'b') {
            Next();
            Node n = Make(Node::kBrace);
            n.begin = Next();
            n.end = Next();
            out.push_back(std::move(n));
          } else {
            out.push_back(Single(SingleClass(Next())));
          }
          break;
        }
        case '(': {
          Next();
          if (Peek() == ')') {
            Next();
            out.push_back(Make(Node::kPosCap));
            break;
          }
          if (++nesting_ > kMaxCaptureNesting) Fail(kCapturesTooDeep, pos_);
          Seq inner;
          ParseSeq(false, inner);
          --nesting_;
          if (Next() != ')') Fail(kUnfinishedCapture, Error::kPosEOS);
          Node n = Make(Node::kCap);
          n.seq = std::move(inner.nodes);
          out.push_back(std::move(n));
          break;
        }
        case ')':
          if (!top) return;
          Fail(kInvalidCloseParen, pos_);
        case '*':
        case '+':
        case '-':
        case '?':
          Next();
          if (!out.empty() && out.back().kind == Node::kSingle) {
            out.back().kind = Node::kRepeat;
            out.back().type = static_cast<char>(c);
          } else {
            out.push_back(Single(Class::Char(c).bits));
          }
          break;
        case '.':
        case '[':
        case ']':
          out.push_back(Single(ParseClass(true).bits));
          break;
        default:
          Next();
          out.push_back(Single(Class::Char(c).bits));
          break;
      }
    }
  }

  Class ParseClass(bool sets) {
    int c = Next();
    if (c == '%') return Class::Of(SingleClass(Next()));
    if (c == '.' && sets) {
      Bits all;
      all.Not();
      return Class::Of(all);
    }
    if (c == '[' && sets) return ParseClassSet();
    return Class::Char(c);
  }

  Class ParseClassSet() {
    bool is_not = false;
    if (Peek() == '^') {
      Next();
      is_not = true;
    }
    std::vector<Class> members;
    bool range = false;
    for (;;) {
      int c = Peek();
      if (c == -1) Fail(kUnexpectedEOS, pos_);
      if (c == ']' && !members.empty()) {
        Next();
        if (range) members.push_back(Class::Char('-'));
        break;
      }
      Class m;
      if (c == ']' || c == '-') {
        if (c == '-' && !members.empty()) {
          Next();
          range = true;
          continue;
        }
        Next();
        m = Class::Char(c);
      } else {
        m = ParseClass(false);
      }
      if (range) {
        Class begin = std::move(members.back());
        members.pop_back();
        Bits b;
        if (begin.is_char && m.is_char) {
          for (int x = begin.ch; x <= m.ch; ++x) b.Set(x);
        }
        members.push_back(Class::Of(b));
        range = false;
      } else {
        members.push_back(std::move(m));
      }
    }
    Bits all;
    for (auto& m : members) all.Or(m.bits);
    if (is_not) all.Not();
    return Class::Of(all);
  }

  std::string_view p_;
  size_t i_ = 0;
  int pos_ = 0;
  int nesting_ = 0;
};

}  // namespace

// Turns the pattern tree into the instruction list.
class Compiler {
 public:
  explicit Compiler(Pattern& p) : p_(p) {}

  void Compile(const Seq& s) {
    p_.must_head_ = s.must_head;
    Emit(kSave, 0, 0, -1);
    Sequence(s.nodes);
    Emit(kSave, 0, 1, -1);
    Emit(s.must_tail ? kTailMatch : kMatch, 0, -1, -1);
    for (auto& in : p_.code_) {
      if (in.op != kSplit || (in.flags & kGreedyLoop)) continue;
      int32_t pc = in.a;
      while (p_.code_[pc].op == kSave) ++pc;
      if (p_.code_[pc].op == kChar) in.flags |= kFirstTestsByte;
    }
    if (p_.code_.size() > 1 && p_.code_[1].op == kChar) {
      p_.first_class_ = p_.code_[1].a;
      Bits b;
      b.w = p_.classes_[p_.first_class_];
      if (b.Count() == 1) {
        for (int c = 0; c < 256; ++c) {
          if (b.Has(c)) p_.first_byte_ = c;
        }
      }
    }
  }

 private:
  int Pc() const { return static_cast<int>(p_.code_.size()); }
  void Emit(uint8_t op, uint8_t flags, int a, int b) { p_.code_.push_back({op, flags, a, b}); }
  int ClassIndex(const Bits& b) {
    for (size_t i = 0; i < p_.classes_.size(); ++i) {
      if (p_.classes_[i] == b.w) return static_cast<int>(i);
    }
    p_.classes_.push_back(b.w);
    return static_cast<int>(p_.classes_.size() - 1);
  }

  void Sequence(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      int l = Pc();
      switch (n.kind) {
        case Node::kSingle:
          Emit(kChar, 0, ClassIndex(n.cls), -1);
          break;
        case Node::kRepeat: {
          int k = ClassIndex(n.cls);
          switch (n.type) {
            case '*':
              Emit(kSplit, kGreedyLoop, l + 1, l + 3);
              Emit(kChar, 0, k, -1);
              Emit(kJump, 0, l, -1);
              break;
            case '+':
              Emit(kChar, 0, k, -1);
              Emit(kSplit, kGreedyLoop, l, l + 2);
              break;
            case '-':
              Emit(kSplit, 0, l + 3, l + 1);
              Emit(kChar, 0, k, -1);
              Emit(kJump, 0, l, -1);
              break;
            default:  // '?'
              Emit(kSplit, 0, l + 1, l + 2);
              Emit(kChar, 0, k, -1);
              break;
          }
          break;
        }
        case Node::kCap: {
          int c = p_.captures_;
          p_.captures_ += 2;
          Emit(kSave, 0, c, -1);
          Sequence(n.seq);
          Emit(kSave, 0, c + 1, -1);
          break;
        }
        case Node::kPosCap: {
          int c = p_.captures_;
          p_.captures_ += 2;
          Emit(kPositionSave, 0, c, -1);
          break;
        }
        case Node::kNumber:
          Emit(kBackReference, 0, n.n, -1);
          break;
        case Node::kBrace:
          Emit(kBalance, 0, n.begin, n.end);
          break;
      }
    }
  }

  Pattern& p_;
};

// The backtracking machine. It behaves as a recursive matcher that nests one level for every
// Split and Save taken (and fails past kMaxDepth levels), but keeps its backtrack points in a
// heap vector.
class Machine {
 public:
  Machine(const Pattern& p, std::string_view s, const FindOptions& options)
      : p_(p),
        s_(reinterpret_cast<const unsigned char*>(s.data())),
        n_(static_cast<int32_t>(s.size())),
        check_(options.check),
        charge_(options.charge),
        words_(p.captures_ + 2, 0) {}

  // Runs the program at sp. Returns true with words_ filled on a match.
  base::Result<bool> Run(int32_t start) {
    nwords_ = 0;
    top_ = 0;
    int32_t pc = 0;
    int32_t sp = start;
    int32_t depth = 1;
    const Pattern::Inst* code = p_.code_.data();
    for (;;) {
      if (++steps_ >= next_check_) ZV_RETURN_IF_ERROR(Check());
      const Pattern::Inst& in = code[pc];
      switch (in.op) {
        case kChar:
          if (sp < n_ && Has(in.a, s_[sp])) {
            ++sp;
            ++pc;
            continue;
          }
          break;
        case kMatch:
          return true;
        case kTailMatch:
          if (sp == n_) return true;
          break;
        case kJump:
          pc = in.a;
          continue;
        case kSplit:
          if (in.flags & kGreedyLoop) {
            int cls = code[in.a].a;
            int32_t k = 0;
            while (sp + k < n_ && Has(cls, s_[sp + k])) ++k;
            steps_ += k;
            // One repetition at a time, the last (failing) try of the class runs k + 1
            // levels deeper than here.
            if (static_cast<int64_t>(depth) + k + 1 > kMaxDepth) return TooComplex();
            int32_t i = Viable(in.b, sp, k, depth);
            if (i < 0) break;
            if (!Push({kStar, in.b, sp, i, depth})) return grow_error_;
            sp += i;
            depth += i;
            pc = in.b;
            continue;
          }
          // When the first way is a few Saves and a Char that fails here, trying it would only
          // fail (undoing the Saves): go the second way at once, unless the try would nest
          // past the limit.
          if ((in.flags & kFirstTestsByte) && Viable(in.a, sp, 0, depth + 1) < 0) {
            pc = in.b;
            continue;
          }
          if (!Push({kSplitFrame, in.b, sp, 0, depth})) return grow_error_;
          if (++depth > kMaxDepth) return TooComplex();
          pc = in.a;
          continue;
        case kSave: {
          Extend(in.a + 1);
          // Words 0 and 1 (the whole match) are read only once the match has succeeded, so
          // their old values need no restoring on the way back; the nesting still counts.
          if (in.a >= 2) {
            uint32_t old = words_[in.a];
            if (!Push({kSaveFrame, in.a, 0, static_cast<int32_t>(old), depth})) return grow_error_;
          }
          words_[in.a] = static_cast<uint32_t>(sp) << 1;
          if (++depth > kMaxDepth) return TooComplex();
          ++pc;
          continue;
        }
        case kPositionSave:
          Extend(in.a + 2);
          words_[in.a] = words_[in.a + 1] = (static_cast<uint32_t>(sp + 1) << 1) | 1;
          ++pc;
          continue;
        case kBalance: {
          if (sp >= n_ || s_[sp] != in.a) break;
          int b = in.a, e = in.b;
          int level = 1;
          int32_t i = sp + 1;
          bool ok = false;
          for (; i < n_; ++i) {
            int c = s_[i];
            if (c == e && level == 1) {
              ok = true;
              break;
            }
            if (c == b) {
              ++level;
            } else if (c == e) {
              --level;
            }
          }
          steps_ += i - sp;
          if (!ok) break;
          sp = i + 1;
          ++pc;
          continue;
        }
        case kBackReference: {
          size_t w = static_cast<size_t>(in.a) * 2;
          if (nwords_ < 2 || w >= nwords_ - 1) {
            return base::Error(
                Error{Error::kPosNone, std::string(kInvalidCaptureIndex)}.ToString());
          }
          int64_t from = words_[w] >> 1;
          int64_t to = words_[w + 1] >> 1;
          int64_t len = to - from;
          // A position capture has two equal words: length 0, whatever its position.
          if (len < 0 || sp + len > n_ ||
              (len > 0 && (from + len > n_ ||
                           std::memcmp(s_ + from, s_ + sp, static_cast<size_t>(len)) != 0))) {
            break;
          }
          steps_ += len;
          sp += static_cast<int32_t>(len);
          ++pc;
          continue;
        }
      }
      // Failure: back to the latest point that has another way to go.
      for (;;) {
        if (top_ == 0) return false;
        Frame& f = stack_[top_ - 1];
        if (f.kind == kSplitFrame) {
          pc = f.pc;
          sp = f.sp;
          depth = f.depth;
          --top_;
          break;
        }
        if (f.kind == kSaveFrame) {
          words_[f.pc] = static_cast<uint32_t>(f.count);
          --top_;
          continue;
        }
        // kStar: give back repetitions, up to the next count the rest of the pattern could
        // start from.
        int32_t i = f.count > 0 ? Viable(f.pc, f.sp, f.count - 1, f.depth) : -1;
        if (i < 0) {
          --top_;
          continue;
        }
        f.count = i;
        pc = f.pc;
        sp = f.sp + f.count;
        depth = f.depth + f.count;
        break;
      }
    }
  }

  const uint32_t* Words() const { return words_.data(); }
  size_t NumWords() const { return nwords_; }
  int32_t MatchEnd() const { return static_cast<int32_t>(words_[1] >> 1); }

  base::Status Check() {
    next_check_ = steps_ + kCheckInterval;
    if (check_) return check_();
    return base::Ok();
  }

 private:
  enum FrameKind : uint8_t { kSplitFrame, kSaveFrame, kStar };
  struct Frame {
    FrameKind kind;
    int32_t pc;     // kSplitFrame, kStar: where to go on; kSaveFrame: the word
    int32_t sp;     // kSplitFrame: the position to retry; kStar: where the repetition began
    int32_t count;  // kStar: repetitions still held; kSaveFrame: the old word
    int32_t depth;  // the nesting level of the frame's owner
  };

  // For a greedy repetition whose rest begins at `cont`: the largest count i <= `count` at
  // which the rest could get past its first byte test, or -1. When the rest is a few Saves and
  // then a Char, a count whose next byte fails that Char is skipped: trying it would only run
  // the Saves (leaving nothing behind once they are undone) and fail. A count at which those
  // Saves would nest past the limit is not skipped, so the error still comes.
  int32_t Viable(int32_t cont, int32_t base, int32_t count, int32_t depth) const {
    const Pattern::Inst* code = p_.code_.data();
    int32_t saves = 0;
    while (code[cont + saves].op == kSave) ++saves;
    const Pattern::Inst& first = code[cont + saves];
    if (first.op != kChar) return count;
    for (int32_t i = count; i >= 0; --i) {
      if (static_cast<int64_t>(depth) + i + saves > kMaxDepth) return i;
      int32_t p = base + i;
      if (p < n_ && Has(first.a, s_[p])) return i;
    }
    return -1;
  }

  void Extend(size_t n) {
    while (nwords_ < n) words_[nwords_++] = 0;
  }

  bool Push(const Frame& f) {
    if (top_ == stack_.size() && !Grow()) return false;
    stack_[top_++] = f;
    return true;
  }

  // Doubles the backtrack stack, charging the growth first.
  bool Grow() {
    size_t n = stack_.empty() ? 64 : stack_.size() * 2;
    if (charge_) {
      auto st = charge_(static_cast<int64_t>((n - stack_.size()) * sizeof(Frame)));
      if (!st.ok()) {
        grow_error_ = st.error();
        return false;
      }
    }
    stack_.resize(n);
    return true;
  }

  bool Has(int cls, unsigned char c) const { return (p_.classes_[cls][c >> 6] >> (c & 63)) & 1; }

  base::Error TooComplex() const {
    return base::Error(Error{Error::kPosNone, std::string(kTooComplex)}.ToString());
  }

  const Pattern& p_;
  const unsigned char* s_;
  int32_t n_;
  const CheckFn& check_;
  const ChargeFn& charge_;
  base::Error grow_error_{""};
  // The capture words of the current attempt: words_[0, nwords_). The list only grows during
  // an attempt, as a capture's first Save reaches it.
  std::vector<uint32_t> words_;
  size_t nwords_ = 0;
  std::vector<Frame> stack_;  // backtrack points: stack_[0, top_)
  size_t top_ = 0;
  int64_t steps_ = 0;
  int64_t next_check_ = kCheckInterval;
};

base::Result<Pattern> Pattern::Compile(std::string_view pattern) {
  Seq seq;
  try {
    seq = PatternParser(pattern).ParseTop();
  } catch (PatternError& e) {
    return base::Error(e.error.ToString());
  }
  Pattern p;
  Compiler(p).Compile(seq);
  return p;
}

// The instructions read literally, as a recursive function: one nested call per Split and Save.
class PlainMachine {
 public:
  PlainMachine(const Pattern& p, std::string_view s)
      : p_(p),
        s_(reinterpret_cast<const unsigned char*>(s.data())),
        n_(static_cast<int32_t>(s.size())) {}

  // 1 for a match (ending at *end), 0 for none, or an error.
  base::Result<bool> Run(int32_t pc, int32_t sp, int depth, int32_t* end) {
    if (++depth > kMaxDepth) return base::Error(std::string(kTooComplex));
    for (;;) {
      const Pattern::Inst& in = p_.code_[pc];
      switch (in.op) {
        case kChar: {
          const auto& c = p_.classes_[in.a];
          if (sp < n_ && ((c[s_[sp] >> 6] >> (s_[sp] & 63)) & 1)) {
            ++sp;
            ++pc;
            continue;
          }
          return false;
        }
        case kMatch:
          *end = sp;
          return true;
        case kTailMatch:
          *end = sp;
          return sp == n_;
        case kJump:
          pc = in.a;
          continue;
        case kSplit: {
          ZV_ASSIGN_OR_RETURN(bool ok, Run(in.a, sp, depth, end));
          if (ok) return true;
          pc = in.b;
          continue;
        }
        case kSave: {
          if (words.size() <= static_cast<size_t>(in.a)) words.resize(in.a + 1, 0);
          uint32_t old = words[in.a];
          words[in.a] = static_cast<uint32_t>(sp) << 1;
          ZV_ASSIGN_OR_RETURN(bool ok, Run(pc + 1, sp, depth, end));
          if (ok) return true;
          words[in.a] = old;
          return false;
        }
        case kPositionSave:
          if (words.size() <= static_cast<size_t>(in.a + 1)) words.resize(in.a + 2, 0);
          words[in.a] = words[in.a + 1] = (static_cast<uint32_t>(sp + 1) << 1) | 1;
          ++pc;
          continue;
        case kBalance: {
          if (sp >= n_ || s_[sp] != in.a) return false;
          int level = 1;
          int32_t i = sp + 1;
          for (;; ++i) {
            if (i >= n_) return false;
            if (s_[i] == in.b && level == 1) break;
            if (s_[i] == in.a) {
              ++level;
            } else if (s_[i] == in.b) {
              --level;
            }
          }
          sp = i + 1;
          ++pc;
          continue;
        }
        case kBackReference: {
          size_t w = static_cast<size_t>(in.a) * 2;
          if (words.size() < 2 || w >= words.size() - 1) {
            return base::Error(std::string(kInvalidCaptureIndex));
          }
          int64_t from = words[w] >> 1, len = (words[w + 1] >> 1) - from;
          if (len < 0 || sp + len > n_ || std::memcmp(s_ + from, s_ + sp, len) != 0) return false;
          sp += static_cast<int32_t>(len);
          ++pc;
          continue;
        }
      }
    }
  }

  std::vector<uint32_t> words;

 private:
  const Pattern& p_;
  const unsigned char* s_;
  int32_t n_;
};

namespace internal {

base::Result<std::vector<MatchData>> FindPlain(std::string_view pattern, std::string_view subject,
                                               int64_t offset, int64_t limit) {
  ZV_ASSIGN_OR_RETURN(Pattern p, Pattern::Compile(pattern));
  std::vector<MatchData> out;
  const int64_t n = static_cast<int64_t>(subject.size());
  for (int64_t sp = offset < 0 ? 0 : offset;
       sp <= n && (limit < 0 || static_cast<int64_t>(out.size()) < limit);) {
    PlainMachine m(p, subject);
    int32_t end = 0;
    ZV_ASSIGN_OR_RETURN(bool ok, m.Run(0, static_cast<int32_t>(sp), 0, &end));
    int64_t next = sp + 1;
    if (ok) {
      MatchData md;
      md.MutableWords().assign(m.words.begin(), m.words.end());
      out.push_back(std::move(md));
      if (end > next) next = end;
    }
    if (p.MustHead()) break;
    sp = next;
  }
  return out;
}

}  // namespace internal

base::Result<std::vector<MatchData>> Pattern::Find(std::string_view subject, int64_t offset,
                                                   int64_t limit, const CheckFn& check) const {
  FindOptions options;
  options.check = check;
  return Find(subject, offset, limit, options);
}

base::Result<std::vector<MatchData>> Pattern::Find(std::string_view subject, int64_t offset,
                                                   int64_t limit,
                                                   const FindOptions& options) const {
  std::vector<MatchData> out;
  if (subject.size() >= (size_t{1} << 31)) {
    return base::Error(Error{Error::kPosNone, std::string(kTooComplex)}.ToString());
  }
  const int64_t n = static_cast<int64_t>(subject.size());
  int64_t sp = offset < 0 ? 0 : offset;
  Machine m(*this, subject, options);
  const char* data = subject.data();
  // Matches are collected flat (start index of each match's words), then handed out in one
  // allocation: cheaper than growing a vector of small vectors one match at a time.
  std::vector<uint32_t> flat;
  std::vector<uint32_t> starts;
  while (sp <= n && (limit < 0 || static_cast<int64_t>(starts.size()) < limit)) {
    // Every match starts with a byte of the first class: skip the positions that cannot (an
    // attempt there would fail at its first step).
    if (first_byte_ >= 0 && !must_head_) {
      const void* hit = sp < n ? std::memchr(data + sp, first_byte_, n - sp) : nullptr;
      if (hit == nullptr) break;
      sp = static_cast<const char*>(hit) - data;
    } else if (first_class_ >= 0 && !must_head_) {
      const auto& cls = classes_[first_class_];
      while (sp < n) {
        unsigned char c = static_cast<unsigned char>(data[sp]);
        if ((cls[c >> 6] >> (c & 63)) & 1) break;
        ++sp;
      }
      if (sp == n) break;
    }
    ZV_ASSIGN_OR_RETURN(bool matched, m.Run(static_cast<int32_t>(sp)));
    int64_t next = sp + 1;
    if (matched) {
      if (options.charge && starts.size() % kChargeBatch == 0) {
        // The next batch of matches: their MatchData and their words.
        ZV_RETURN_IF_ERROR(options.charge(static_cast<int64_t>(
            kChargeBatch * (sizeof(MatchData) + sizeof(uint32_t) * (2 + m.NumWords())))));
      }
      starts.push_back(static_cast<uint32_t>(flat.size()));
      flat.insert(flat.end(), m.Words(), m.Words() + m.NumWords());
      if (m.MatchEnd() > next) next = m.MatchEnd();
    }
    if (must_head_) break;
    sp = next;
  }
  out.resize(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : flat.size();
    out[i].MutableWords().assign(flat.begin() + starts[i], flat.begin() + end);
  }
  return out;
}

namespace {

// A few recently compiled short patterns per thread: scripts call string.find, match and gsub
// with the same few patterns over and over.
class PatternCache {
 public:
  static constexpr size_t kEntries = 16;
  static constexpr size_t kMaxPatternSize = 256;

  const Pattern* Get(std::string_view pattern) {
    for (auto& e : entries_) {
      if (e.pattern && e.text == pattern) {
        e.used = ++clock_;
        return e.pattern.get();
      }
    }
    return nullptr;
  }

  const Pattern* Put(std::string_view pattern, Pattern p) {
    Entry* victim = &entries_[0];
    for (auto& e : entries_) {
      if (!e.pattern) {
        victim = &e;
        break;
      }
      if (e.used < victim->used) victim = &e;
    }
    victim->text.assign(pattern);
    victim->pattern = std::make_unique<Pattern>(std::move(p));
    victim->used = ++clock_;
    return victim->pattern.get();
  }

 private:
  struct Entry {
    std::string text;
    std::unique_ptr<Pattern> pattern;
    uint64_t used = 0;
  };
  Entry entries_[kEntries];
  uint64_t clock_ = 0;
};

}  // namespace

base::Result<std::vector<MatchData>> Find(std::string_view pattern, std::string_view subject,
                                          int64_t offset, int64_t limit, const CheckFn& check) {
  FindOptions options;
  options.check = check;
  return Find(pattern, subject, offset, limit, options);
}

base::Result<std::vector<MatchData>> Find(std::string_view pattern, std::string_view subject,
                                          int64_t offset, int64_t limit,
                                          const FindOptions& options) {
  if (pattern.size() > PatternCache::kMaxPatternSize) {
    ZV_ASSIGN_OR_RETURN(Pattern p, Pattern::Compile(pattern));
    return p.Find(subject, offset, limit, options);
  }
  thread_local PatternCache cache;
  const Pattern* p = cache.Get(pattern);
  if (p == nullptr) {
    ZV_ASSIGN_OR_RETURN(Pattern compiled, Pattern::Compile(pattern));
    p = cache.Put(pattern, std::move(compiled));
  }
  return p->Find(subject, offset, limit, options);
}

}  // namespace lua::pm
