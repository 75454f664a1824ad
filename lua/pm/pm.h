// The Lua pattern matcher behind string.find, string.match, string.gmatch and string.gsub.
//
// Find(pattern, subject, offset, limit) returns every match found from `offset` on (at most
// `limit`, none when 0, no bound when negative), or the first error. A pattern works on bytes:
// a class matches one byte and positions are byte offsets. The pattern language is Lua's,
// without frontier patterns ("%f" is the byte "f"); "^" anchors only at the start of the whole
// pattern and "$" only as its last byte.
//
// Matching backtracks on a heap stack, never the native one: it nests one level for every
// greedy repetition and capture taken, and fails with "pattern/input too complex" past
// kMaxDepth levels (so `a*` over a million "a" bytes fails; the backtrack stack then holds up
// to kMaxDepth 20-byte entries). A long match can be stopped from outside: the `check` callable is
// called every kCheckInterval steps, and an error it returns ends Find with that very error (the
// state's "context deadline exceeded", say).
//
// Error texts (base::Error::Message()): "<message> at <offset>", "<message> at EOS" or the
// message alone, as Error::ToString() formats them.
//
// Pattern is immutable once compiled and may be shared between threads. Find keeps the last
// few short patterns it compiled in a per-thread cache, so it is safe from any thread and
// repeated patterns are compiled once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/result.h"

namespace lua::pm {

inline constexpr int kMaxDepth = 1'000'000;
inline constexpr int kCheckInterval = 4096;

inline constexpr std::string_view kInvalidCaptureIndex = "invalid capture index";
inline constexpr std::string_view kUnfinishedCapture = "unfinished capture";
inline constexpr std::string_view kInvalidCloseParen = "invalid ')'";
inline constexpr std::string_view kUnexpectedEOS = "unexpected EOS";
inline constexpr std::string_view kTooComplex = "pattern/input too complex";
inline constexpr std::string_view kCapturesTooDeep = "captures nested too deeply";

// Captures may nest this deep. Parsing, compiling and freeing a pattern recurse once per
// level on the caller's native stack, which may be a coroutine's small one.
inline constexpr int kMaxCaptureNesting = 100;

// A pattern error. `pos` is a 0-based offset into the pattern, kPosEOS (the end of the pattern
// was reached) or kPosNone.
struct Error {
  static constexpr int kPosEOS = -1;
  static constexpr int kPosNone = -2;
  int pos = kPosNone;
  std::string message;

  // "%s at EOS" for kPosEOS, the message alone for kPosNone, else "%s at %d".
  std::string ToString() const;
};

// One successful match: words 0 and 1 are the start and end of the whole match, words 2k and
// 2k+1 the start and end of capture k (k from 1, in the order of their "("). Each word holds a
// position shifted left by one bit; the low bit is 0 for a byte offset (start inclusive, end
// exclusive) and 1 for a position capture, whose two words both hold the 1-based position.
class MatchData {
 public:
  size_t CaptureLength() const { return words_.size(); }
  bool IsPosCapture(size_t i) const { return (words_[i] & 1) != 0; }
  uint32_t Capture(size_t i) const { return words_[i] >> 1; }
  // The number of captures (pairs of words after the whole match).
  size_t NumCaptures() const { return words_.size() / 2 - 1; }

  // The raw words.
  const absl::InlinedVector<uint32_t, 6>& Words() const { return words_; }
  absl::InlinedVector<uint32_t, 6>& MutableWords() { return words_; }

 private:
  absl::InlinedVector<uint32_t, 6> words_;
};

// Called now and then during a match; an error stops the match and Find returns it.
using CheckFn = std::function<base::Status()>;

// Called with a number of bytes before the matcher allocates them for a match list or its
// backtrack stack (a state's memory account, say); an error stops the match and Find returns
// it. Matches are charged in batches of kChargeBatch, ahead of use.
using ChargeFn = std::function<base::Status(int64_t bytes)>;
inline constexpr size_t kChargeBatch = 256;

struct FindOptions {
  CheckFn check;
  ChargeFn charge;
};

// A compiled pattern, for callers that match one pattern many times.
class Pattern {
 public:
  // Parses and compiles `pattern`; fails with the pattern's syntax errors.
  static base::Result<Pattern> Compile(std::string_view pattern);

  // Matches at successive start positions from `offset` (see the file comment). Subjects of
  // 2 GiB or more are refused (positions are 31-bit).
  base::Result<std::vector<MatchData>> Find(std::string_view subject, int64_t offset, int64_t limit,
                                            const CheckFn& check = {}) const;
  base::Result<std::vector<MatchData>> Find(std::string_view subject, int64_t offset, int64_t limit,
                                            const FindOptions& options) const;

  // True when the pattern starts with "^".
  bool MustHead() const { return must_head_; }

  struct Inst {
    uint8_t op;
    uint8_t flags;
    int32_t a;  // operand 1, or the class index for Char
    int32_t b;  // operand 2
  };

 private:
  friend class Compiler;
  friend class Machine;
  friend class PlainMachine;
  std::vector<Inst> code_;
  std::vector<std::array<uint64_t, 4>> classes_;
  int captures_ = 2;  // the next free capture word
  bool must_head_ = false;
  int first_class_ = -1;  // the class every match must start with, or -1
  int first_byte_ = -1;   // the one byte of that class, or -1
};

// Compile + Find in one call.
base::Result<std::vector<MatchData>> Find(std::string_view pattern, std::string_view subject,
                                          int64_t offset, int64_t limit, const CheckFn& check = {});
base::Result<std::vector<MatchData>> Find(std::string_view pattern, std::string_view subject,
                                          int64_t offset, int64_t limit,
                                          const FindOptions& options);

namespace internal {

// The same matching by a plain recursive reading of the instructions, one nested call per
// Split and Save taken and no shortcuts: the reference the optimised machine is tested
// against. It recurses on the native stack, so it is only for small inputs in tests.
base::Result<std::vector<MatchData>> FindPlain(std::string_view pattern, std::string_view subject,
                                               int64_t offset, int64_t limit);

}  // namespace internal
}  // namespace lua::pm
