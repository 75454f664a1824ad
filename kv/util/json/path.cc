/*
 * Reads JSONPath text into a list of fragments, with filters turned into predicate trees, and
 * writes fragments back as text. ParseJsonPathString takes ordinary path text and BytesToPath the
 * byte form that PathToBytes makes. Each rewrites its input before the same Parser runs, because a
 * dot before a bracket is dropped in the first and stands for an empty member name in the second.
 * The parser moves one cursor through the text, and the predicates it builds are later asked
 * through Holds about one value at a time.
 */
#include "kv/util/json/path.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/json_escape.h"
#include "base/utf8.h"
#include "kv/util/json/writer.h"

namespace kv::util::json {

namespace {

// The bytes a member name may hold after a dot; every other byte forces the bracket form.
constexpr bool IsPlainByte(uint8_t c) {
  // Bytes of multi-byte UTF-8 characters count as plain, so such names need no brackets. The
  // parser and IsPlainKey share this test, which keeps dotted names that are written readable
  // again; a change here affects both.
  if (c >= 0x80) return true;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '#':
    case '%':
    case ':':
    case ';':
    case '?':
    case '^':
    case '_':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// Filter nesting (parentheses, "!") beyond this is refused: the filter parser recurses.
constexpr int kMaxFilterNesting = 64;

bool StrictEquals(const Value* a, const Value* b);

// Numbers compare by value across integer and float; everything else by kind and content.
bool FilterEquals(const Value* a, const Value* b) {
  // A null pointer means the path led nowhere, which differs from a JSON null: with "x" missing,
  // @.x == null is false, while two missing paths are equal.
  if (a == nullptr || b == nullptr) return a == b;
  if ((a->is_int64() || a->is_double()) && (b->is_int64() || b->is_double())) {
    // Integers are compared as integers because a double cannot tell 9007199254740993 from
    // 9007199254740992. A mixed pair goes through double, so 1 equals 1.0.
    if (a->is_int64() && b->is_int64()) return a->get_int64() == b->get_int64();
    return a->to_number<double>() == b->to_number<double>();
  }
  return StrictEquals(a, b);
}

// Both pointers must be non-null; FilterEquals deals with missing values first.
bool StrictEquals(const Value* a, const Value* b) { return *a == *b; }

// One operand of a comparison: a literal, or a path below "@".
struct Operand {
  // Chooses which of the two fields below counts: steps when true, literal when false.
  bool is_path = false;
  Value literal;
  std::vector<PathFragment> steps;  // members and indexes

  // Returns a pointer into this operand or into the tested value without copying, so it lasts as
  // long as both do. Null means that a step found the wrong kind of container, no such member or
  // no such index. A bare "@" has no steps and gives the tested value itself.
  const Value* Resolve(const Value& current) const {
    if (!is_path) return &literal;
    const Value* v = &current;
    for (const auto& s : steps) {
      if (s.kind == PathFragment::Kind::kMember) {
        const auto* o = v->if_object();
        if (o == nullptr) return nullptr;
        auto it = o->find(s.key);
        if (it == o->end()) return nullptr;
        v = &it->value();
      } else {
        const auto* a = v->if_array();
        if (a == nullptr) return nullptr;
        int64_t j = s.index < 0 ? s.index + static_cast<int64_t>(a->size()) : s.index;
        if (j < 0 || j >= static_cast<int64_t>(a->size())) return nullptr;
        v = &(*a)[static_cast<size_t>(j)];
      }
    }
    return v;
  }
  std::string ToString() const {
    if (!is_path) return WriteCompact(literal);
    std::string out = "@";
    for (const auto& s : steps) out += s.ToString();
    return out;
  }
};

// A path holds when it leads to a value, whatever that value is: {"a":false} satisfies ?(@.a). A
// literal is judged by truth instead, where null and false fail but 0 and "" hold.
class ExistsPredicate : public Predicate {
 public:
  explicit ExistsPredicate(Operand o) : o_(std::move(o)) {}
  bool Holds(const Value& current) const override {
    const Value* v = o_.Resolve(current);
    if (v == nullptr) return false;
    if (o_.is_path) return true;
    return !(v->is_null() || (v->is_bool() && !v->get_bool()));
  }
  std::string ToString() const override { return o_.ToString(); }

 private:
  Operand o_;
};

// The order must match the operator texts in ComparePredicate::ToString, which uses the enumerator
// as an array index.
enum class CmpOp { kEq, kNe, kLt, kLe, kGt, kGe };

class ComparePredicate : public Predicate {
 public:
  ComparePredicate(Operand l, CmpOp op, Operand r) : l_(std::move(l)), op_(op), r_(std::move(r)) {}
  bool Holds(const Value& current) const override {
    const Value* a = l_.Resolve(current);
    const Value* b = r_.Resolve(current);
    // Equality is settled first because it is defined for missing values and mixed kinds too. As a
    // result @.x != 1 holds for an object without "x", whereas the orderings below fail when
    // either side is missing.
    switch (op_) {
      case CmpOp::kEq:
        return FilterEquals(a, b);
      case CmpOp::kNe:
        return !FilterEquals(a, b);
      default:
        break;
    }
    if (a == nullptr || b == nullptr) return false;
    int c;
    if ((a->is_int64() || a->is_double()) && (b->is_int64() || b->is_double())) {
      if (a->is_int64() && b->is_int64()) {
        c = a->get_int64() < b->get_int64() ? -1 : (a->get_int64() > b->get_int64() ? 1 : 0);
      } else {
        const double x = a->to_number<double>(), y = b->to_number<double>();
        // NaN has no order, so even "<=" and ">=" fail with it.
        if (x != x || y != y) return false;
        c = x < y ? -1 : (x > y ? 1 : 0);
      }
    } else if (a->is_string() && b->is_string()) {
      // Strings are ordered by their bytes, not by numeric value: "10" comes before "9".
      const std::string_view x = a->get_string(), y = b->get_string();
      c = x.compare(y);
    } else {
      // Different kinds have no order, so both "5" < 3 and "5" >= 3 are false.
      return false;
    }
    switch (op_) {
      case CmpOp::kLt:
        return c < 0;
      case CmpOp::kLe:
        return c <= 0;
      case CmpOp::kGt:
        return c > 0;
      // This can be ">=" alone, as equality and inequality returned above.
      default:
        return c >= 0;
    }
  }
  std::string ToString() const override {
    static constexpr const char* kOps[] = {"==", "!=", "<", "<=", ">", ">="};
    return internal::Cat(l_.ToString(), " ", kOps[static_cast<int>(op_)], " ", r_.ToString());
  }

 private:
  Operand l_;
  CmpOp op_;
  Operand r_;
};

class LogicPredicate : public Predicate {
 public:
  enum class Op { kAnd, kOr, kNot };
  // For kNot the operand is a and b is null; the branches for kNot below therefore leave b_ alone.
  LogicPredicate(Op op, std::shared_ptr<const Predicate> a, std::shared_ptr<const Predicate> b)
      : op_(op), a_(std::move(a)), b_(std::move(b)) {}
  bool Holds(const Value& current) const override {
    switch (op_) {
      case Op::kAnd:
        return a_->Holds(current) && b_->Holds(current);
      case Op::kOr:
        return a_->Holds(current) || b_->Holds(current);
      default:
        return !a_->Holds(current);
    }
  }
  // Each pair gets its own parentheses, so the text shows the grouping: "@.a && @.b || @.c" is
  // written as "((@.a && @.b) || @.c)".
  std::string ToString() const override {
    switch (op_) {
      case Op::kAnd:
        return internal::Cat("(", a_->ToString(), " && ", b_->ToString(), ")");
      case Op::kOr:
        return internal::Cat("(", a_->ToString(), " || ", b_->ToString(), ")");
      default:
        return internal::Cat("!(", a_->ToString(), ")");
    }
  }

 private:
  Op op_;
  std::shared_ptr<const Predicate> a_, b_;
};

// A recursive-descent parser for a single use. Its methods share pos_ and leave it just after what
// they read, so the order of calls is the grammar. It holds a view, so the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Reads the root and then one segment per round. "$.a[0]" becomes root, member "a", index 0, and
  // "$..a" becomes root, descendant, member "a".
  base::Result<PathExpression> Run() {
    PathExpression out;
    if (!Eat('$')) return Fail("expected '$'");
    out.push_back(PathFragment::Root());
    while (pos_ < s_.size()) {
      if (out.size() >= kMaxPathFragments) {
        return Fail(internal::Cat("more than ", kMaxPathFragments, " path segments"));
      }
      const char c = s_[pos_];
      if (c == '.') {
        ++pos_;
        if (Eat('.')) {
          out.push_back(PathFragment::Of(PathFragment::Kind::kDescendant));
          // A path may end in ".."; the expression then ends with a descendant fragment.
          if (pos_ >= s_.size()) break;
          if (Peek('[')) continue;  // the bracket is read by the next round
          auto f = DotChild();
          if (!f) return std::move(f).error();
          out.push_back(std::move(*f));
          continue;
        }
        auto f = DotChild();
        if (!f) return std::move(f).error();
        out.push_back(std::move(*f));
      } else if (c == '[') {
        ++pos_;
        auto f = Bracket();
        if (!f) return std::move(f).error();
        out.push_back(std::move(*f));
      } else {
        return Fail(internal::Cat("unexpected character '", std::string(1, c), "'"));
      }
    }
    return out;
  }

 private:
  // The offset comes from pos_ at the time of the call, so a method that has read past the faulty
  // spot moves pos_ back first.
  base::Error Fail(std::string_view why) const {
    return base::Error(internal::Cat("JSONPath syntax error at offset ", pos_, ": ", why));
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // Consumes the character just when it matches; at the end of the text it returns false.
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // Expects the dot to be consumed already. A name cannot be empty here, so an empty member has to
  // be written as [""]. Digits are a name too: "$.1" is member "1", not index 1.
  base::Result<PathFragment> DotChild() {
    if (Eat('*')) return PathFragment::Of(PathFragment::Kind::kWildcard);
    const size_t start = pos_;
    while (pos_ < s_.size() && IsPlainByte(static_cast<uint8_t>(s_[pos_]))) ++pos_;
    if (pos_ == start) return Fail("expected a member name");
    return PathFragment::Member(std::string(s_.substr(start, pos_ - start)));
  }

  // Starts on the opening quote, whose kind decides what closes the string; the other kind is
  // ordinary text inside it. The result holds the decoded characters without quotes.
  base::Result<std::string> Quoted() {
    const char q = s_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      const char c = s_[pos_++];
      if (c == q) return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return Fail("unterminated string");
      const char e = s_[pos_++];
      if (e == '\'') {  // JSONPath strings may be in single quotes
        out.push_back(e);
        continue;
      }
      if (const int b = base::UnescapeJsonByte(e); b >= 0) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      switch (e) {
        case 'u': {
          char32_t cp;
          const base::UnicodeEscape r = base::ReadUnicodeEscape(s_, pos_, &cp);
          if (r == base::UnicodeEscape::kBadHex) {
            // The error points at the first byte that is not a hex digit.
            while (std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
          }
          if (r != base::UnicodeEscape::kOk) return Fail("invalid \\u escape");
          base::AppendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so that the error points at the character after the backslash.
          --pos_;
          return Fail("invalid escape in string");
      }
    }
  }

  base::Result<int64_t> Int() {
    const size_t start = pos_;
    if (Peek('-') || Peek('+')) ++pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    std::string_view t = s_.substr(start, pos_ - start);
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is removed. A sign on
    // its own leaves no digits and fails below.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Also catches numbers outside int64, such as 9223372036854775808, which from_chars reports
    // through ec.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      pos_ = start;
      return Fail("expected an integer");
    }
    return v;
  }
  bool AtIntStart() const {
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
  }

  // Called after "[" is consumed; the first character other than space selects the form. The
  // closing bracket is read here for all of the forms, so the methods below stop in front of it.
  base::Result<PathFragment> Bracket() {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unterminated bracket");
    PathFragment f;
    const char c = s_[pos_];
    if (c == '*') {
      ++pos_;
      f = PathFragment::Of(PathFragment::Kind::kWildcard);
    } else if (c == '?') {
      ++pos_;
      SkipSpace();
      auto p = Filter();
      if (!p) return std::move(p).error();
      f = PathFragment::Of(PathFragment::Kind::kFilter);
      f.predicate = std::move(*p);
    } else if (c == ':' || AtIntStart() || c == '\'' || c == '"') {
      auto r = UnionOrSlice();
      if (!r) return std::move(r).error();
      f = std::move(*r);
    } else {
      return Fail("unexpected character in brackets");
    }
    SkipSpace();
    if (!Eat(']')) return Fail("expected ']'");
    return f;
  }

  // An integer may open either form, so it is read first and the character after it decides. With
  // ":" it is the start of a slice; otherwise the cursor goes back to save and the integer is read
  // again as a union entry.
  base::Result<PathFragment> UnionOrSlice() {
    // A slice: [start?:end?(:step?)?]
    const size_t save = pos_;
    int64_t first = 0;
    bool has_first = false;
    if (AtIntStart()) {
      auto v = Int();
      if (!v) return std::move(v).error();
      first = *v;
      has_first = true;
      SkipSpace();
    }
    if (Peek(':')) {
      PathFragment f = PathFragment::Of(PathFragment::Kind::kSlice);
      f.slice.push_back(has_first ? first : 0);
      ++pos_;
      SkipSpace();
      // A missing end keeps this marker, which ToString prints as nothing. "[::2]" gives {0,
      // kSliceEndOpen, 2}. A missing step is left out of the list, so "[1:]" gives two entries.
      int64_t end = kSliceEndOpen;
      if (AtIntStart()) {
        auto v = Int();
        if (!v) return std::move(v).error();
        end = *v;
        SkipSpace();
      }
      f.slice.push_back(end);
      if (Eat(':')) {
        SkipSpace();
        if (AtIntStart()) {
          auto v = Int();
          if (!v) return std::move(v).error();
          f.slice.push_back(*v);
        }
      }
      return f;
    }
    pos_ = save;
    std::vector<PathFragment::UnionEntry> entries;
    while (true) {
      SkipSpace();
      if (Peek('\'') || Peek('"')) {
        auto k = Quoted();
        if (!k) return std::move(k).error();
        entries.emplace_back(std::move(*k));
      } else if (AtIntStart()) {
        auto v = Int();
        if (!v) return std::move(v).error();
        entries.emplace_back(*v);
      } else {
        return Fail("expected a name or an index");
      }
      SkipSpace();
      if (!Eat(',')) break;
      if (entries.size() >= kMaxPathFragments) return Fail("too many union entries");
    }
    // A single entry is reduced to a plain member or index, so ['a'] and .a give the same
    // fragment. This matters to PathToBytes, which aborts on a union.
    if (entries.size() == 1) {
      if (auto* k = std::get_if<std::string>(&entries[0])) return PathFragment::Member(*k);
      return PathFragment::Index(std::get<int64_t>(entries[0]));
    }
    PathFragment f = PathFragment::Of(PathFragment::Kind::kUnion);
    f.entries = std::move(entries);
    return f;
  }

  // Filters: ?(expr) with ||, &&, !, parentheses, comparisons == != < <= > >= between paths
  // below "@" and literals (numbers, strings, true, false, null); a lone operand tests
  // existence (a path) or truth (a literal).
  base::Result<std::shared_ptr<const Predicate>> Filter() {
    if (!Eat('(')) return Fail("expected '(' after '?'");
    // Precedence comes from the call chain Or, And, Unary: "@.a || @.b && @.c" groups as "@.a ||
    // (@.b && @.c)". The depth starts at 1 and grows with each "!" or parenthesis, not with the
    // length of a chain.
    auto p = Or(1);
    if (!p) return p;
    SkipSpace();
    if (!Eat(')')) return Fail("expected ')'");
    return p;
  }

  base::Result<std::shared_ptr<const Predicate>> Or(int depth) {
    auto a = And(depth);
    if (!a) return a;
    std::shared_ptr<const Predicate> left = std::move(*a);
    while (true) {
      SkipSpace();
      // At the end of the text substr gives an empty view, which differs from the operator and
      // ends the loop.
      if (s_.substr(pos_, 2) != "||") return left;
      pos_ += 2;
      auto b = And(depth);
      if (!b) return b;
      // The tree grows to the left, so operands are tested in the order written and a later one is
      // skipped once the result is known.
      left = std::make_shared<LogicPredicate>(LogicPredicate::Op::kOr, left, std::move(*b));
    }
  }

  base::Result<std::shared_ptr<const Predicate>> And(int depth) {
    auto a = Unary(depth);
    if (!a) return a;
    std::shared_ptr<const Predicate> left = std::move(*a);
    while (true) {
      SkipSpace();
      if (s_.substr(pos_, 2) != "&&") return left;
      pos_ += 2;
      auto b = Unary(depth);
      if (!b) return b;
      left = std::make_shared<LogicPredicate>(LogicPredicate::Op::kAnd, left, std::move(*b));
    }
  }

  base::Result<std::shared_ptr<const Predicate>> Unary(int depth) {
    // Checked before going further down, since each level of nesting takes several calls on the
    // stack.
    if (depth > kMaxFilterNesting) return Fail("filter nested too deeply");
    SkipSpace();
    // "!" covers the whole comparison after it, as the recursion reads both operands: "!@.a == 1"
    // means "!(@.a == 1)".
    if (Peek('!') && s_.substr(pos_, 2) != "!=") {
      ++pos_;
      auto a = Unary(depth + 1);
      if (!a) return a;
      return std::shared_ptr<const Predicate>(
          std::make_shared<LogicPredicate>(LogicPredicate::Op::kNot, std::move(*a), nullptr));
    }
    // Parentheses hold a complete condition, not an operand, so "(@.a) == 1" is refused at the
    // "==".
    if (Eat('(')) {
      auto a = Or(depth + 1);
      if (!a) return a;
      SkipSpace();
      if (!Eat(')')) return Fail("expected ')'");
      return a;
    }
    auto l = ReadOperand();
    if (!l) return std::move(l).error();
    SkipSpace();
    // The first match wins, so "<=" and ">=" must stand before "<" and ">". Otherwise "<" would
    // match first and leave "=" to be read as an operand.
    static constexpr std::pair<std::string_view, CmpOp> kOps[] = {
        {"==", CmpOp::kEq}, {"!=", CmpOp::kNe}, {"<=", CmpOp::kLe},
        {">=", CmpOp::kGe}, {"<", CmpOp::kLt},  {">", CmpOp::kGt}};
    for (const auto& [text, op] : kOps) {
      if (s_.substr(pos_, text.size()) == text) {
        pos_ += text.size();
        SkipSpace();
        auto r = ReadOperand();
        if (!r) return std::move(r).error();
        return std::shared_ptr<const Predicate>(
            std::make_shared<ComparePredicate>(std::move(*l), op, std::move(*r)));
      }
    }
    return std::shared_ptr<const Predicate>(std::make_shared<ExistsPredicate>(std::move(*l)));
  }

  // The first character decides between a path, a string, a word and a number. Spaces in front
  // must be skipped by the caller.
  base::Result<Operand> ReadOperand() {
    Operand o;
    if (pos_ >= s_.size()) return Fail("expected an operand");
    const char c = s_[pos_];
    if (c == '@') {
      ++pos_;
      o.is_path = true;
      while (pos_ < s_.size()) {
        if (o.steps.size() >= kMaxPathFragments) return Fail("filter path too long");
        if (Peek('.')) {
          ++pos_;
          auto f = DotChild();
          if (!f) return std::move(f).error();
          // Wildcards are refused because an operand stands for one value at most. Resolve relies
          // on this: it treats each step that is not a member as an index.
          if (f->kind != PathFragment::Kind::kMember) return Fail("unsupported filter path");
          o.steps.push_back(std::move(*f));
        } else if (Peek('[')) {
          ++pos_;
          SkipSpace();
          if (Peek('\'') || Peek('"')) {
            auto k = Quoted();
            if (!k) return std::move(k).error();
            o.steps.push_back(PathFragment::Member(std::move(*k)));
          } else {
            auto v = Int();
            if (!v) return std::move(v).error();
            o.steps.push_back(PathFragment::Index(*v));
          }
          SkipSpace();
          if (!Eat(']')) return Fail("expected ']'");
        } else {
          break;
        }
      }
      return o;
    }
    if (c == '\'' || c == '"') {
      auto k = Quoted();
      if (!k) return std::move(k).error();
      o.literal = Value(std::string_view(*k));
      return o;
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (word == "null") {
          o.literal = nullptr;
        } else {
          o.literal = word == "true";
        }
        return o;
      }
    }
    // Collects a rough run of number characters, taking a sign just after an exponent letter, and
    // leaves the exact check to the conversions below.
    if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = pos_;
      ++pos_;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if ((d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' ||
            ((d == '+' || d == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))) {
          ++pos_;
        } else {
          break;
        }
      }
      // strtod needs a terminated string, which a view into the path does not provide.
      const std::string text(s_.substr(start, pos_ - start));
      int64_t i = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      // A literal stays an integer when all of it fits int64. "5.0", "1e3" and 9223372036854775808
      // fail here and become doubles.
      if (ec == std::errc() && p == text.data() + text.size()) {
        o.literal = i;
        return o;
      }
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      // The run may hold more than one number can use: in "1.2.3" strtod stops after "1.2", and
      // the whole literal is refused.
      if (end != text.c_str() + text.size()) {
        pos_ = start;
        return Fail("invalid number");
      }
      o.literal = d;
      return o;
    }
    if (c == '$') return Fail("filter paths must start with '@'");
    return Fail("expected an operand");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// The switch has no default, so compilers that check enum switches can point out a kind added
// later; the last line is for values outside the enum.
std::string_view PathFragment::KindName() const {
  switch (kind) {
    case Kind::kRoot:
      return "root";
    case Kind::kMember:
      return "member";
    case Kind::kIndex:
      return "index";
    case Kind::kWildcard:
      return "wildcard";
    case Kind::kDescendant:
      return "descendant";
    case Kind::kSlice:
      return "slice";
    case Kind::kUnion:
      return "union";
    case Kind::kFilter:
      return "filter";
    case Kind::kBracket:
      return "bracket";
    case Kind::kCurrent:
      return "current node";
  }
  return "fragment";
}

std::string PathFragment::ToString() const {
  std::string out;
  switch (kind) {
    case Kind::kRoot:
      return "$";
    case Kind::kMember:
    case Kind::kIndex:
      // Members and indexes share the byte form. AppendFragmentBytes calls back into ToString for
      // the other selectors, so moving one of these two kinds out of its cases would make the
      // functions call each other without end.
      AppendFragmentBytes(out, *this);
      return out;
    case Kind::kWildcard:
      return "[*]";
    case Kind::kDescendant:
      return "..";
    case Kind::kSlice:
      out = "[";
      for (size_t i = 0; i < slice.size(); ++i) {
        if (i > 0) out += ":";
        // The open end is left blank, so {0, kSliceEndOpen, 2} prints as "[0::2]" and reads back
        // as the same slice.
        if (!(i == 1 && slice[i] == kSliceEndOpen)) out += std::to_string(slice[i]);
      }
      return out + "]";
    case Kind::kUnion:
      out = "[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ",";
        if (const auto* k = std::get_if<std::string>(&entries[i])) {
          out += "\"";
          AppendStringEscaped(out, *k);
          out += "\"";
        } else {
          out += std::to_string(std::get<int64_t>(entries[i]));
        }
      }
      return out + "]";
    case Kind::kFilter:
      return internal::Cat("[?(", predicate ? predicate->ToString() : "", ")]");
    case Kind::kBracket:
    case Kind::kCurrent:
      return "";
  }
  return out;
}

// Accepts fragments of every kind, unlike PathToBytes, which uses it to describe an expression it
// cannot write.
std::string ExpressionToString(const PathExpression& expr) {
  std::string out;
  for (const auto& f : expr) out += f.ToString();
  return out;
}

// An empty key passes, as the loop finds nothing to object to. AppendFragmentBytes then writes it
// as a lone dot, which BytesToPath knows how to read.
bool IsPlainKey(std::string_view key) {
  for (char c : key) {
    if (!IsPlainByte(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

// Writes the escaped content without quotes; the callers put them around it.
void AppendStringEscaped(std::string& out, std::string_view s) {
  base::AppendJsonBody(out, s, base::kJsonDocument);
}

void AppendFragmentBytes(std::string& out, const PathFragment& f) {
  switch (f.kind) {
    case PathFragment::Kind::kRoot:
      out.push_back('$');
      return;
    case PathFragment::Kind::kMember:
      if (IsPlainKey(f.key)) {
        out.push_back('.');
        out += f.key;
      } else {
        out += "[\"";
        AppendStringEscaped(out, f.key);
        out += "\"]";
      }
      return;
    case PathFragment::Kind::kIndex: {
      // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, f.index);
      out.push_back('[');
      out.append(buf, r.ptr);
      out.push_back(']');
      return;
    }
    default:
      break;
  }
  // Selectors such as wildcards and slices have no byte form, and asking for one ends the process.
  // Callers must pass concrete positions.
  std::fprintf(stderr, "unexpected frag type %s on expr %s\n", f.ToString().c_str(), out.c_str());
  std::abort();
}

// Members "a" and "", index 3 and member "x y" below the root give $.a.[3]["x y"], where the dot
// before [3] is the empty name. The kind is checked here before appending so that the message can
// show the whole expression.
std::string PathToBytes(const PathExpression& expr) {
  std::string out;
  for (const auto& f : expr) {
    if (f.kind != PathFragment::Kind::kRoot && f.kind != PathFragment::Kind::kMember &&
        f.kind != PathFragment::Kind::kIndex) {
      std::fprintf(stderr, "unexpected frag type %s on expr %s\n", f.ToString().c_str(),
                   ExpressionToString(expr).c_str());
      std::abort();
    }
    AppendFragmentBytes(out, f);
  }
  return out;
}

// Turns "$.a.[0]" into "$.a[0]". A dot that follows another dot stays, because "$..[0]" is a
// descent. Do not use this on the byte form, where such a dot is an empty member and would be
// lost.
std::string CleanupDotBeforeBracket(std::string_view text) {
  if (text.find(".[") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '[' &&
        !(i > 0 && text[i - 1] == '.')) {
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Spells out the empty names of the byte form for the parser: "$." becomes $[""] and "$..a"
// becomes $[""].a, since two dots are not a descent there. Without this the parser would refuse
// the first and read the second as a recursive search.
std::string ConvertEmptyChildToBracket(std::string_view name) {
  std::string out;
  bool replaced = false;
  bool quoted = false;
  bool escaped = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Text inside ["..."] is copied as it is, so dots in a quoted name stay. An escaped quote does
    // not end the name, hence the memory of the last backslash.
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      out.push_back(c);
      continue;
    }
    if (c == '"' && i > 0 && name[i - 1] == '[') {
      quoted = true;
    } else if (c == '.' && (i + 1 == name.size() || name[i + 1] == '.' || name[i + 1] == '[')) {
      out += "[\"\"]";
      replaced = true;
      continue;
    }
    out.push_back(c);
  }
  if (!replaced) return std::string(name);
  return out;
}

base::Result<PathExpression> ParseJsonPath(std::string_view text) { return Parser(text).Run(); }

// The check for empty text comes first because the next line reads text[0]. Text without "$" gets
// its own error instead of a syntax error from the parser.
base::Result<PathExpression> ParseJsonPathString(std::string_view text) {
  if (text.empty()) return base::Error(std::string(kErrEmptyPath));
  if (text[0] != '$') return base::Error(std::string(kErrLegacyPath));
  return ParseJsonPath(CleanupDotBeforeBracket(text));
}

// The counterpart of PathToBytes. Ordinary path text belongs in ParseJsonPathString, because ".."
// and ".[" mean something else here.
base::Result<PathExpression> BytesToPath(std::string_view bytes) {
  if (bytes.empty()) return base::Error(std::string(kErrEmptyPath));
  if (bytes[0] != '$') return base::Error(std::string(kErrLegacyPath));
  return ParseJsonPath(ConvertEmptyChildToBracket(bytes));
}

}  // namespace kv::util::json
