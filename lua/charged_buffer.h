// Strings that host code builds for a state under its limits. Room for a result is charged to
// the state's memory account before it is made, so a result too large for the memory limit
// fails with the limit error before it takes the memory; and every MiB appended polls the
// state's context, so one long build (a concatenation, table.concat, string.format, an encoder)
// stops near the time limit instead of running to its end. Used on the state's own thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "lua/state.h"

namespace lua {

// Bytes appended between two polls of the context.
inline constexpr size_t kInterruptCheckBytes = size_t{1} << 20;

// Charges the room of a std::string that the caller appends to. Before(s, n) charges room for
// n more bytes, reserves it and polls the context once per MiB appended; After(s) charges what
// the string took beyond that (appends whose length is not known ahead). The charges stay in
// `held` until the caller releases it, usually to charge the finished result at its real size.
class GrowthCharge {
 public:
  GrowthCharge(LState* L, HeldCharge* held) : L_(L), held_(held) {}
  GrowthCharge(const GrowthCharge&) = delete;
  GrowthCharge& operator=(const GrowthCharge&) = delete;

  // `exact`: the caller expects no more than this for now, so no room ahead is taken.
  void Before(std::string& s, size_t extra, bool exact = false) {
    const size_t need = s.size() + extra;
    if (need > charged_) {
      ChargeTo(need);
      // Room ahead, so that many short appends do not each move the string; only as much as
      // the limit leaves, so that a result that fits is never refused for its room.
      size_t slack = exact ? 0 : need / 2;
      if (L_->GetMemoryLimit() > 0) {
        const int64_t left = L_->GetMemoryLimit() - L_->GetAllocatedBytes();
        slack = left <= 0 ? 0 : std::min(slack, static_cast<size_t>(left));
      }
      if (slack > 0) ChargeTo(need + slack);
    }
    if (charged_ > s.capacity()) {
      // A fresh string of exactly the charged room: growing in place may double it instead.
      std::string bigger;
      bigger.reserve(charged_);
      bigger.append(s);
      s.swap(bigger);
    }
    Poll(extra);
  }
  void After(const std::string& s) {
    if (s.capacity() > charged_) ChargeTo(s.capacity());
  }
  void Poll(size_t appended) {
    since_check_ += appended;
    if (since_check_ >= kInterruptCheckBytes) {
      since_check_ = 0;
      L_->CheckInterrupt();
    }
  }

 private:
  void ChargeTo(size_t cap) {
    auto st = held_->Charge(static_cast<int64_t>(cap - charged_));
    charged_ = cap;
    if (!st.ok()) L_->RaiseErrorText(st.error().Message());
  }

  LState* L_;
  HeldCharge* held_;
  size_t charged_ = 0;
  size_t since_check_ = 0;
};

// A string being built whose growth is charged to `held` before it is made. A long piece is
// copied in slices of a MiB with a poll of the context between them.
class ChargedBuffer {
 public:
  ChargedBuffer(LState* L, HeldCharge* held) : growth_(L, held) {}

  // Room for a result known to hold at most n bytes.
  void Reserve(size_t n) {
    if (n > out_.size()) growth_.Before(out_, n - out_.size(), true);
  }
  void Append(std::string_view piece) {
    while (piece.size() > kInterruptCheckBytes) {
      Append(piece.substr(0, kInterruptCheckBytes));
      piece.remove_prefix(kInterruptCheckBytes);
    }
    growth_.Before(out_, piece.size());
    out_.append(piece);
  }
  size_t size() const { return out_.size(); }
  std::string Take() { return std::move(out_); }

 private:
  GrowthCharge growth_;
  std::string out_;
};

// The string value of `s`, charged at its size (which may raise the memory-limit error).
inline LValue NewCharged(LState* L, std::string&& s) {
  L->TrackAlloc(static_cast<int64_t>(s.size()));
  return LValue::Str(L->NewString(std::move(s)));
}

}  // namespace lua
