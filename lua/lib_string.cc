// The string library: byte/char, find/match/gmatch/gsub on the pattern matcher, format,
// case mapping, rep, reverse, sub. Its module table is the metatable of every string.
#include <algorithm>
#include <cstring>

#include "lua/charged_buffer.h"
#include "lua/format.h"
#include "lua/lib.h"
#include "lua/number.h"
#include "lua/pm/pm.h"

namespace lua {
namespace {

// Lets a long match stop when the state's context ends.
pm::CheckFn CheckFor(LState* L) {
  // An empty function is returned when the state has no context to watch.
  if (!L->ctx_) return {};
  auto ctx = L->ctx_;
  return [ctx]() -> base::Status {
    if (ctx->Done()) return base::Error(ctx->Err());
    return base::Ok();
  };
}

// Finds the matches with the memory they take (the match list and the backtrack stack)
// charged to `held`, so a pattern over a long subject stops at the state's memory limit.
std::vector<pm::MatchData> FindOrRaise(LState* L, HeldCharge* held, std::string_view pat,
                                       std::string_view s, int64_t offset, int64_t limit) {
  pm::FindOptions options;
  options.check = CheckFor(L);
  // The callback keeps the pointer, so held must outlive the call to Find.
  options.charge = [held](int64_t n) { return held->Charge(n); };
  auto r = pm::Find(pat, s, offset, limit, options);
  // Whatever makes Find fail, be it the context's end or a refused charge, reaches the script as a
  // Lua error here.
  if (!r.ok()) L->RaiseErrorText(r.error().Message());
  return std::move(*r);
}

// The bytes a match list holds.
int64_t MatchListBytes(const std::vector<pm::MatchData>& ms) {
  // Capacity is counted rather than size, since reserved room takes memory too.
  int64_t n = static_cast<int64_t>(ms.capacity() * sizeof(pm::MatchData));
  for (const auto& m : ms) {
    const auto& w = m.Words();
    // A word list with a capacity of up to 6 counts as covered by sizeof(MatchData); one of 8 adds
    // 32 bytes.
    if (w.capacity() > 6) n += static_cast<int64_t>(w.capacity() * sizeof(uint32_t));
  }
  return n;
}

// The string value of bytes whose size is known before they are copied: charged first, so a
// copy too large for the memory limit is never made.
LValue NewChargedCopy(LState* L, std::string_view bytes) {
  if (bytes.size() >= kInterruptCheckBytes) L->CheckInterrupt();
  L->TrackAlloc(static_cast<int64_t>(bytes.size()));
  return LValue::Str(L->NewString(bytes));
}

// Capture k occupies words 2k and 2k + 1, the start and end offsets in s, with pair 0 for the
// whole match; capture 1 is therefore words 2 and 3. A position capture has its number in the
// first word, which is pushed as stored, without the + 1 that StrFind applies to a match's start.
void PushCapture(LState* L, std::string_view s, const pm::MatchData& m, size_t k) {
  size_t w = 2 * k;
  if (m.IsPosCapture(w)) {
    L->PushNumber(m.Capture(w));
    return;
  }
  uint32_t a = m.Capture(w), b = m.Capture(w + 1);
  L->Push(NewChargedCopy(L, s.substr(a, b - a)));
}

// Works like PushCapture but returns the value, for StrGsub to use as a table key or a call
// argument.
LValue CaptureValue(LState* L, std::string_view s, const pm::MatchData& m, size_t k) {
  size_t w = 2 * k;
  if (m.IsPosCapture(w)) return LValue(static_cast<double>(m.Capture(w)));
  uint32_t a = m.Capture(w), b = m.Capture(w + 1);
  return L->Str(s.substr(a, b - a));
}

int StrByte(LState* L) {
  LString* ls = L->CheckLString(1);
  std::string_view s = ls->view();
  int64_t n = static_cast<int64_t>(s.size());
  int64_t i = L->OptInt64(2, 1);
  int64_t j = L->OptInt64(3, -1);
  // Turns a position counted from 1, or from the end when negative, into an offset: in a string of
  // 5 bytes, 2 becomes 1 and -1 becomes 4.
  int64_t start = i >= 1 ? i - 1 : n + i;
  if (L->GetTop() == 2) {
    // Outside the string there are no results at all, not a nil.
    if (start < 0 || start >= n) return 0;
    // Through a plain char, bytes from 0x80 up could come out negative.
    L->PushNumber(static_cast<unsigned char>(s[start]));
    return 1;
  }
  if (start < 0) start = 0;
  // j is inclusive and counts from 1, so as an offset it is already the exclusive end. With 5
  // bytes, -1 gives 5 and -2 gives 4.
  int64_t end = j < 0 ? j + n + 1 : j;
  if (end > n) end = n;
  int cnt = 0;
  for (int64_t k = start; k < end; k++) {
    L->PushNumber(static_cast<unsigned char>(s[k]));
    cnt++;
  }
  return cnt;
}

int StrChar(LState* L) {
  int n = L->GetTop();
  std::string out;
  // Only the low 8 bits are kept: 321 gives 65, the letter A.
  for (int i = 1; i <= n; i++) out.push_back(static_cast<char>(L->CheckInt64(i) & 0xff));
  L->Push(NewCharged(L, std::move(out)));
  return 1;
}

// RaiseErrorText does not come back, so no return statement follows.
int StrDump(LState* L) { L->RaiseErrorText("Zolvex Lua does not support string.dump"); }

int StrFind(LState* L) {
  LString* ls = L->CheckLString(1);
  LString* lp = L->CheckLString(2);
  std::string_view s = ls->view(), p = lp->view();
  if (p.empty()) {
    L->PushNumber(1);
    L->PushNumber(0);
    return 2;
  }
  int64_t n = static_cast<int64_t>(s.size());
  int64_t init = L->OptInt64(3, 1);
  // Position 0 is treated like 1, and -3 in a subject of 5 bytes starts at offset 2. A negative
  // position before the beginning is raised to 0 next.
  int64_t start = init == 0 ? 0 : (init > 0 ? init - 1 : n + init);
  if (start < 0) start = 0;
  bool plain = L->GetTop() == 4 && L->Get(4).Truthy();
  if (plain) {
    if (start > n) {
      L->PushNil();
      return 1;
    }
    size_t k = s.find(p, static_cast<size_t>(start));
    if (k == std::string_view::npos) {
      L->PushNil();
      return 1;
    }
    // k is an offset while scripts count from 1 with an inclusive end: "lo" in "hello" is found at
    // k = 3 and gives 4 and 5.
    L->PushNumber(static_cast<double>(k + 1));
    L->PushNumber(static_cast<double>(k + p.size()));
    return 2;
  }
  HeldCharge held(L);
  auto ms = FindOrRaise(L, &held, p, s, start, 1);
  held.Release();  // the backtrack stack is gone and one match is left
  if (ms.empty()) {
    L->PushNil();
    return 1;
  }
  const auto& m = ms[0];
  // The start moves from an offset to a position by adding 1. The end needs no change, since an
  // exclusive offset equals the inclusive position.
  L->PushNumber(m.Capture(0) + 1);
  L->PushNumber(m.Capture(1));
  size_t nc = m.NumCaptures();
  // Captures follow the two positions, so a pattern with two captures gives four results.
  for (size_t k = 1; k <= nc; k++) PushCapture(L, s, m, k);
  return 2 + static_cast<int>(nc);
}

int StrFormat(LState* L) {
  LString* fmt = L->CheckLString(1);
  // Takes the smaller of what the format asks for and what was passed, so surplus arguments are
  // not read. The format itself is argument 1, so GetTop() - 1 cannot be negative here.
  size_t k = std::min<size_t>(FormatArgCount(fmt->view()), static_cast<size_t>(L->GetTop() - 1));
  // A short result of a plain format (a key, a number's text) is made on the stack.
  constexpr size_t kFewArgs = 8;
  if (k <= kFewArgs) {
    LValue few[kFewArgs];
    // Value i sits at stack index i + 2, after the format.
    for (size_t i = 0; i < k; i++) few[i] = L->Get(static_cast<int>(i) + 2);
    char buf[256];
    size_t len = 0;
    // When this returns false, nothing has been pushed and the general path below formats
    // everything again from the start.
    if (FormatSimple(fmt->view(), few, k, buf, sizeof buf, &len)) {
      L->Push(NewChargedCopy(L, std::string_view(buf, len)));
      return 1;
    }
  }
  std::vector<LValue> args;
  args.reserve(k);
  for (size_t i = 0; i < k; i++) args.push_back(L->Get(static_cast<int>(i) + 2));
  // Each directive's text is charged before it joins the result.
  HeldCharge held(L);
  GrowthCharge growth(L, &held);
  std::string out =
      FormatValues(fmt->view(), args, [&](std::string& o, size_t n) { growth.Before(o, n); });
  // NewCharged accounts for the finished string, so the working charge is given up first;
  // otherwise the same bytes would count twice.
  held.Release();
  L->Push(NewCharged(L, std::move(out)));
  return 1;
}

// The state of one gmatch loop: next is the index of the match to hand out. The matches hold
// offsets into subject, so subject must not change while they are in use.
struct GmatchState {
  std::string subject;
  size_t next = 0;
  std::vector<pm::MatchData> matches;
};

int StrGmatchIter(LState* L) {
  LUserData* u = L->CheckUserData(1);
  auto* st = static_cast<GmatchState*>(u->value.get());
  // StrGmatch sets no metatable on its userdata, so a userdata that has one is refused.
  if (st == nullptr || u->metatable.IsTable()) L->ArgError(1, "gmatch state expected");
  // With no results the loop variable becomes nil, which ends a generic for loop.
  if (st->next >= st->matches.size()) return 0;
  const auto& m = st->matches[st->next++];
  size_t nc = m.NumCaptures();
  // A pattern without captures yields the whole match.
  if (nc == 0) {
    uint32_t a = m.Capture(0), b = m.Capture(1);
    L->Push(NewChargedCopy(L, std::string_view(st->subject).substr(a, b - a)));
    return 1;
  }
  for (size_t k = 1; k <= nc; k++) PushCapture(L, st->subject, m, k);
  return static_cast<int>(nc);
}

// All matches are found here, before the loop begins; the iterator only walks the list. The
// results are the iterator function and its state, which a generic for loop passes back to the
// iterator on each round.
int StrGmatch(LState* L) {
  LString* ls = L->CheckLString(1);
  LString* lp = L->CheckLString(2);
  HeldCharge held(L);
  auto matches = FindOrRaise(L, &held, lp->view(), ls->view(), 0, -1);
  held.Release();
  // The iterator keeps a copy of the subject and the match list for as long as it lives.
  L->TrackAlloc(static_cast<int64_t>(ls->size()) + MatchListBytes(matches));
  auto st = std::make_shared<GmatchState>();
  st->subject = ls->str();
  st->matches = std::move(matches);
  LUserData* u = L->NewUserData();
  u->value = st;
  // This pseudo-index is the closure's first upvalue, the StrGmatchIter function that OpenString
  // bound to it.
  L->Push(L->Get(kGlobalsPseudoIndex - 1));
  L->Push(LValue::Object(u));
  return 2;
}

int StrGsub(LState* L) {
  LString* ls = L->CheckLString(1);
  LString* lp = L->CheckLString(2);
  L->CheckTypes(3, {LValueType::kString, LValueType::kTable, LValueType::kFunction});
  LValue repl = L->Get(3);
  int64_t limit = L->OptInt64(4, -1);
  std::string_view s = ls->view();
  HeldCharge held(L);
  ChargedBuffer out(L, &held);
  size_t count = 0;
  {
    auto ms = FindOrRaise(L, &held, lp->view(), s, 0, limit);
    // Without a match the subject itself is returned: SetTop(1) drops the other arguments and
    // leaves it under the count 0.
    if (ms.empty()) {
      L->SetTop(1);
      L->PushNumber(0);
      return 2;
    }
    // Saved now, because the match list is destroyed at the end of this block and the count is
    // pushed after it.
    count = ms.size();
    out.Reserve(s.size());
    std::string number;
    // The offset in s up to which the subject has been handled. Each round copies the gap since
    // the previous match and then the replacement: "b" to "X" in "abcab" builds "a", "X", "ca",
    // "X", and the tail after the loop is empty.
    size_t last = 0;
    for (const auto& m : ms) {
      uint32_t ms0 = m.Capture(0), me = m.Capture(1);
      out.Append(s.substr(last, ms0 - last));
      last = me;
      std::string_view whole = s.substr(ms0, me - ms0);
      size_t nc = m.NumCaptures();
      if (repl.IsString()) {
        std::string_view r = repl.AsString()->view();
        size_t i = 0;
        while (i < r.size()) {
          size_t pct = r.find('%', i);
          // With no further escape, or with a lone percent sign at the very end, the rest is
          // copied literally: "50%" stays "50%".
          if (pct == std::string_view::npos || pct + 1 >= r.size()) {
            out.Append(r.substr(i));
            break;
          }
          out.Append(r.substr(i, pct - i));
          char d = r[pct + 1];
          i = pct + 2;
          if (d == '%') {
            out.Append("%");
          } else if (d == '0') {
            out.Append(whole);
          } else if (d >= '1' && d <= '9') {
            size_t k = static_cast<size_t>(d - '0');
            // %1 stands for the whole match when the pattern has no captures; higher numbers are
            // an error then.
            if (nc == 0 && k == 1) {
              out.Append(whole);
            } else if (k > nc) {
              L->RaiseErrorText(std::string(pm::kInvalidCaptureIndex));
            } else if (m.IsPosCapture(2 * k)) {
              // A position capture is a number, so its decimal text goes in, not a slice of the
              // subject.
              out.Append(std::to_string(m.Capture(2 * k)));
            } else {
              out.Append(s.substr(m.Capture(2 * k), m.Capture(2 * k + 1) - m.Capture(2 * k)));
            }
          } else {
            // Other escaped characters keep their percent sign, so "%a" is copied as "%a".
            out.Append(r.substr(pct, 2));
          }
        }
        continue;
      }
      LValue v;
      if (repl.IsTable()) {
        // The key is the first capture, or the whole match without one; further captures play no
        // part in a table lookup.
        LValue key = nc == 0 ? L->Str(whole) : CaptureValue(L, s, m, 1);
        v = L->getField(repl, key);
      } else {
        // The height is restored after each call; otherwise the result would stay behind and the
        // stack would grow with every match.
        int top = L->GetTop();
        L->Push(repl);
        if (nc == 0) {
          L->PushString(whole);
        } else {
          for (size_t k = 1; k <= nc; k++) L->Push(CaptureValue(L, s, m, k));
        }
        L->Call(nc == 0 ? 1 : static_cast<int>(nc), 1);
        v = L->Get(-1);
        L->SetTop(top);
      }
      // nil or false leaves the matched text as it was.
      if (!v.Truthy()) {
        out.Append(whole);
      } else if (v.IsString()) {
        out.Append(v.AsString()->view());
      } else if (v.IsNumber()) {
        // The buffer is reused across matches, so the previous number must be cleared out first.
        number.clear();
        AppendNumber(&number, v.AsNumber());
        out.Append(number);
      }
    }
    out.Append(s.substr(last));
  }
  // The match list is freed: the result alone stays, charged as a string.
  held.Release();
  L->Push(NewCharged(L, out.Take()));
  L->PushNumber(static_cast<double>(count));
  return 2;
}

// Counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
int StrLen(LState* L) {
  L->PushNumber(static_cast<double>(L->CheckLString(1)->size()));
  return 1;
}

// Returns the byte length of the character at i, from 1 to 4, and stores its code in cp. On
// malformed input it returns 0 and leaves cp unset. i must be below s.size(). The lead bytes C0,
// C1 and F5 to FF are refused at once, since they can only begin overlong forms or codes above
// 0x10FFFF.
int DecodeUtf8At(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  int n;
  uint32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, c = b & 0x07;
  } else {
    return 0;
  }
  // The string ends before the sequence does.
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; k++) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = c << 6 | (cb & 0x3F);
  }
  // Refuses codes written in more bytes than needed, such as E0 80 80 for 0, codes beyond
  // Unicode's last and the surrogate range.
  if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  *cp = c;
  return n;
}

// Appends c in the shortest form without checking it: 0xE9 becomes C3 A9.
void PutUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Simple case mapping for the alphabets in common use (Latin, Greek, Cyrillic, Armenian).
uint32_t MapCase(uint32_t c, bool upper) {
  if (upper) {
    if (c >= 'a' && c <= 'z') return c - 32;
    // 0xF7 is the division sign, which sits in the middle of the letters and has no case.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
    // The capital of this letter lies outside the block, so subtracting 32 would be wrong.
    if (c == 0xFF) return 0x178;
    // Upper and lower case are neighbours in this block; the excluded codes have no partner next
    // to them.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
        c != 0x17F) {
      // In these two runs the capitals are odd, elsewhere in the block even: 0x13A maps to 0x139,
      // while 0x101 maps to 0x100.
      bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
      if (odd_upper ? (c % 2 == 0) : (c % 2 == 1)) return c - 1;
      return c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
    // The word-final sigma shares its capital with the ordinary one; subtracting 32 would give
    // 0x3A2, which is no letter. Lowering 0x3A3 gives 0x3C3, so the final form does not survive a
    // round trip.
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if (c >= 0x460 && c <= 0x4FF && c % 2 == 1) return c - 1;
    if (c >= 0x561 && c <= 0x586) return c - 48;
    return c;
  }
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Must come before the range test below, which would pair this even code with 0x179.
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x460 && c <= 0x4FF && c % 2 == 0) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  return c;
}

// Pure ASCII keeps its length and is mapped byte by byte. Anything else is decoded, mapped and
// encoded again, and malformed bytes are replaced, so the result can be longer than the input.
int CaseMap(LState* L, bool upper) {
  std::string_view s = L->CheckLString(1)->view();
  std::string out;
  HeldCharge held(L);
  GrowthCharge growth(L, &held);
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    growth.Before(out, s.size(), true);
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      if (upper && c >= 'a' && c <= 'z') c -= 32;
      if (!upper && c >= 'A' && c <= 'Z') c += 32;
      out.push_back(c);
      // The mask makes this true once every kInterruptCheckBytes bytes, which works only while
      // that constant is a power of two.
      if ((i & (kInterruptCheckBytes - 1)) == kInterruptCheckBytes - 1) L->CheckInterrupt();
    }
  } else {
    // A byte becomes at most three: room for each slice is charged before it is mapped.
    constexpr size_t kSlice = 64 << 10;
    // Starting at 0 makes the first pass charge for the first slice.
    size_t slice_end = 0;
    for (size_t i = 0; i < s.size();) {
      if (i >= slice_end) {
        growth.After(out);
        // The extra 4 bytes cover a character that starts on the slice's last byte and is written
        // whole.
        growth.Before(out, 3 * std::min(kSlice, s.size() - i) + 4);
        slice_end = i + kSlice;
      }
      uint32_t c;
      int n = DecodeUtf8At(s, i, &c);
      if (n == 0) {
        // A malformed byte becomes U+FFFD and only that byte is skipped, so decoding resumes at
        // the very next one: FF followed by "a" still maps the "a".
        PutUtf8(&out, 0xFFFD);
        i++;
        continue;
      }
      PutUtf8(&out, MapCase(c, upper));
      i += n;
    }
  }
  held.Release();
  L->Push(NewCharged(L, std::move(out)));
  return 1;
}

int StrLower(LState* L) { return CaseMap(L, false); }
int StrUpper(LState* L) { return CaseMap(L, true); }

int StrMatch(LState* L) {
  LString* ls = L->CheckLString(1);
  LString* lp = L->CheckLString(2);
  std::string_view s = ls->view();
  int64_t n = static_cast<int64_t>(s.size());
  int64_t init = L->OptInt64(3, 1);
  // In a subject of 5 bytes, -1 gives -1 + 6 - 1 = 4, the last byte. Position 0 gives -1 and is
  // raised to 0.
  int64_t start = (init < 0 ? init + n + 1 : init) - 1;
  if (start < 0) start = 0;
  HeldCharge held(L);
  auto ms = FindOrRaise(L, &held, lp->view(), s, start, 1);
  held.Release();  // the backtrack stack is gone and one match is left
  if (ms.empty()) {
    L->PushNil();
    return 1;
  }
  const auto& m = ms[0];
  size_t nc = m.NumCaptures();
  if (nc == 0) {
    L->Push(NewChargedCopy(L, s.substr(m.Capture(0), m.Capture(1) - m.Capture(0))));
    return 1;
  }
  for (size_t k = 1; k <= nc; k++) PushCapture(L, s, m, k);
  return static_cast<int>(nc);
}

int StrRep(LState* L) {
  LString* ls = L->CheckLString(1);
  int64_t n = L->CheckInt64(2);
  // Leaving early for an empty string also avoids looping n times to append nothing.
  if (n <= 0 || ls->size() == 0) {
    L->PushString("");
    return 1;
  }
  // The product can exceed 64 bits: 4 bytes repeated 2^62 times is 2^64, which would wrap to 0 and
  // pass the size test.
  __int128 total = static_cast<__int128>(ls->size()) * n;
  if (total > (static_cast<__int128>(1) << 40)) L->RaiseErrorText("resulting string too large");
  // Charged before the reserve, so a result over the memory limit is refused before its buffer
  // exists.
  L->TrackAlloc(static_cast<int64_t>(total));
  std::string out;
  out.reserve(static_cast<size_t>(total));
  L->CheckInterrupt();
  size_t since_check = 0;
  for (int64_t i = 0; i < n; i++) {
    out.append(ls->view());
    since_check += ls->size();
    // Counted in bytes rather than rounds, so short and long pieces both give a check about once
    // per MiB.
    if (since_check >= (1 << 20)) {
      since_check = 0;
      L->CheckInterrupt();
    }
  }
  L->Push(LValue::Str(L->NewString(std::move(out))));
  return 1;
}

int StrReverse(LState* L) {
  std::string_view v = L->CheckLString(1)->view();
  if (v.size() >= kInterruptCheckBytes) L->CheckInterrupt();
  L->TrackAlloc(static_cast<int64_t>(v.size()));
  // Bytes are reversed, not characters, so multi-byte UTF-8 sequences come out broken up.
  std::string s(v.rbegin(), v.rend());
  L->Push(LValue::Str(L->NewString(std::move(s))));
  return 1;
}

int StrSub(LState* L) {
  LString* ls = L->CheckLString(1);
  std::string_view s = ls->view();
  int64_t n = static_cast<int64_t>(s.size());
  int64_t i = L->CheckInt64(2);
  int64_t j = L->OptInt64(3, -1);
  // start is an inclusive offset and end an exclusive one: positions 2 and -2 in "hello" give 1
  // and -2 + 5 + 1 = 4, which is "ell".
  int64_t start = i == 0 ? 0 : (i > 0 ? i - 1 : n + i);
  if (start < 0) start = 0;
  // This also covers the empty subject, where n is 0.
  if (start >= n) {
    L->PushString("");
    return 1;
  }
  int64_t end = j < 0 ? j + n + 1 : j;
  if (end < 0) end = 0;
  if (end > n) end = n;
  if (end <= start) {
    L->PushString("");
    return 1;
  }
  // The full range returns the same string object without a copy, yet its n bytes are charged all
  // the same.
  if (start == 0 && end == n) {
    L->Push(LValue::Str(ls));
    L->TrackAlloc(n);
    return 1;
  }
  L->Push(NewChargedCopy(L, s.substr(start, end - start)));
  return 1;
}

}  // namespace

int OpenString(LState* L) {
  LValue m = L->RegisterModule("string", {{"byte", StrByte},
                                          {"char", StrChar},
                                          {"dump", StrDump},
                                          {"find", StrFind},
                                          {"format", StrFormat},
                                          {"gsub", StrGsub},
                                          {"len", StrLen},
                                          {"lower", StrLower},
                                          {"match", StrMatch},
                                          {"rep", StrRep},
                                          {"reverse", StrReverse},
                                          {"sub", StrSub},
                                          {"upper", StrUpper}});
  LTable* t = m.AsTable();
  LValue iter = LValue::Object(L->NewFunction(StrGmatchIter));
  // gmatch is left out of the list above because it needs the iterator as an upvalue, which
  // StrGmatch pushes as its first result.
  LValue gm = LValue::Object(L->NewClosure(StrGmatch, {iter}));
  t->rawSetString(L->NewString("gmatch"), gm);
  // The same closure under a second name.
  t->rawSetString(L->NewString("gfind"), gm);
  // The table is its own __index and, through builtin_mts, the metatable of string values, so
  // s:upper() finds upper here.
  t->rawSetString(L->NewString("__index"), m);
  L->G->builtin_mts[static_cast<int>(LValueType::kString)] = m;
  L->Push(m);
  return 1;
}

}  // namespace lua
