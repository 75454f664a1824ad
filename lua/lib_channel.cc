// The channel library: make, select and the methods receive, send, close.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "lua/channel.h"
#include "lua/lib.h"

namespace lua {
namespace {

constexpr const char* kCantSend =
    "can not send a function, userdata, thread or table that has a metatable";

// Tells whether ToPortable can copy the value for another state. The depth limit also refuses a
// table that contains itself, so this test must come before ToPortable, which has no limit and
// would recurse without end.
bool IsThreadSafe(const LValue& v, int depth = 0) {
  switch (v.Type()) {
    case LValueType::kNil:
    case LValueType::kBool:
    case LValueType::kNumber:
    case LValueType::kString:
    case LValueType::kChannel:
      return true;
    case LValueType::kTable: {
      LTable* t = v.AsTable();
      if (!t->metatable.IsNil() || depth > 100) return false;
      bool ok = true;
      t->ForEach([&](const LValue& k, const LValue& x) {
        if (ok) ok = IsThreadSafe(k, depth + 1) && IsThreadSafe(x, depth + 1);
      });
      return ok;
    }
    default:
      return false;
  }
}

// Makes a deep copy that points to no object of the sending state. A channel's queue is shared and
// not copied, so that both sides talk through the same one. A table reached twice is copied twice.
PortableValue ToPortable(const LValue& v) {
  PortableValue p;
  p.type = v.Type();
  switch (v.Type()) {
    case LValueType::kBool:
      p.b = v.AsBool();
      break;
    case LValueType::kNumber:
      p.n = v.AsNumber();
      break;
    case LValueType::kString:
      p.s = v.AsString()->str();
      break;
    case LValueType::kChannel:
      p.channel = v.AsChannel()->queue;
      break;
    case LValueType::kTable:
      v.AsTable()->ForEach([&](const LValue& k, const LValue& x) {
        p.keys.push_back(ToPortable(k));
        p.values.push_back(ToPortable(x));
      });
      break;
    default:
      break;
  }
  return p;
}

LValue NewChannelValue(LState* L, std::shared_ptr<ChannelQueue> q) {
  auto* c = new LChannelObj(std::move(q));
  L->Link(c, sizeof(LChannelObj));
  return LValue::Object(c);
}

LValue FromPortable(LState* L, const PortableValue& p) {
  switch (p.type) {
    case LValueType::kBool:
      return LValue::Bool(p.b);
    case LValueType::kNumber:
      return LValue(p.n);
    case LValueType::kString:
      return L->Str(p.s);
    case LValueType::kChannel:
      return NewChannelValue(L, p.channel);
    case LValueType::kTable: {
      LTable* t = L->newLTable(0, static_cast<int64_t>(p.keys.size()));
      LValue tv = LValue::Object(t);
      // Kept on the stack while the entries are built, as the nested calls create objects and the
      // collector must be able to reach the table. The Pop below restores the height.
      L->Push(tv);
      for (size_t i = 0; i < p.keys.size(); i++) {
        LValue k = FromPortable(L, p.keys[i]);
        t->rawSet(k, FromPortable(L, p.values[i]));
      }
      L->Pop(1);
      return tv;
    }
    default:
      return kNil;
  }
}

// The pointer is borrowed from the channel value, which must stay reachable while it is used.
ChannelQueue* CheckChannel(LState* L, int n) {
  LValue v = L->Get(n);
  if (!v.IsChannel()) L->TypeError(n, LValueType::kChannel);
  return v.AsChannel()->queue.get();
}

// Non-blocking attempts, under the queue's lock.
bool TryReceive(ChannelQueue* q, PortableValue* out, bool* closed) {
  // Items go before the closed flag, so what was sent before a close is still received. Both
  // outcomes return true; *closed tells them apart.
  if (!q->items.empty()) {
    *out = std::move(q->items.front());
    q->items.pop_front();
    // Senders on a channel of capacity 0 wait for this count to reach their target.
    q->taken++;
    q->cv.notify_all();
    *closed = false;
    return true;
  }
  if (q->closed) {
    *closed = true;
    return true;
  }
  return false;
}

bool CanSend(ChannelQueue* q) {
  if (q->closed) return true;  // reported as an error by the caller
  // Each pending item will use up one waiting receiver, so one more is needed: with 2 receivers
  // waiting and 1 item queued a send can go, with 1 and 1 it can't.
  if (q->capacity == 0) return q->waiting_receivers > static_cast<int>(q->items.size());
  return q->items.size() < q->capacity;
}

int ChannelMake(LState* L) {
  int64_t cap = L->OptInt64(1, 0);
  if (cap < 0) L->ArgError(1, "negative channel capacity");
  L->Push(NewChannelValue(
      L, std::make_shared<ChannelQueue>(static_cast<int>(std::min<int64_t>(cap, INT32_MAX)))));
  return 1;
}

int ChannelReceive(LState* L) {
  ChannelQueue* q = CheckChannel(L, 1);
  auto ctx = L->ctx_;
  PortableValue v;
  bool closed = false;
  {
    std::unique_lock<std::mutex> lock(q->mu);
    // Counted and announced before the first try, as CanSend looks at this number for a channel of
    // capacity 0. Each way out of the loop must lower it again.
    q->waiting_receivers++;
    q->cv.notify_all();
    while (!TryReceive(q, &v, &closed)) {
      // The wait is cut into slices of 10 ms so that the context is looked at even when nobody
      // signals cv. A cancelled wait gives the same false, nil as a closed channel.
      if (ctx && ctx->Done()) {
        q->waiting_receivers--;
        L->PushBool(false);
        L->PushNil();
        return 2;
      }
      q->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    q->waiting_receivers--;
  }
  if (closed) {
    L->PushBool(false);
    L->PushNil();
    return 2;
  }
  L->PushBool(true);
  // Built after the lock is released, so other threads don't wait while this state allocates.
  L->Push(FromPortable(L, v));
  return 2;
}

int ChannelSend(LState* L) {
  ChannelQueue* q = CheckChannel(L, 1);
  LValue v = L->CheckAny(2);
  if (!IsThreadSafe(v)) L->ArgError(2, kCantSend);
  PortableValue p = ToPortable(v);
  std::unique_lock<std::mutex> lock(q->mu);
  if (q->closed) L->RaiseErrorText("send on closed channel");
  if (q->capacity == 0) {
    q->items.push_back(std::move(p));
    // Items leave in order, so this one is gone when `taken` reaches the target: with 5 taken and
    // 1 already queued, 2 are queued now and the target is 7.
    uint64_t target = q->taken + q->items.size();
    q->cv.notify_all();
    while (q->taken < target && !q->closed) q->cv.wait_for(lock, std::chrono::milliseconds(10));
    return 0;
  }
  while (q->items.size() >= q->capacity && !q->closed)
    q->cv.wait_for(lock, std::chrono::milliseconds(10));
  if (q->closed) L->RaiseErrorText("send on closed channel");
  q->items.push_back(std::move(p));
  q->cv.notify_all();
  return 0;
}

int ChannelClose(LState* L) {
  ChannelQueue* q = CheckChannel(L, 1);
  std::lock_guard<std::mutex> lock(q->mu);
  if (q->closed) L->RaiseErrorText("close of closed channel");
  q->closed = true;
  q->cv.notify_all();
  return 0;
}

int ChannelSelect(LState* L) {
  int n = L->GetTop();
  struct Case {
    int kind;  // 0 send, 1 receive, 2 default
    ChannelQueue* q = nullptr;
    LTable* t = nullptr;
  };
  std::vector<Case> cases;
  int default_case = -1;
  // All cases are checked before any channel is used, so a bad one raises with nothing sent or
  // received.
  for (int i = 1; i <= n; i++) {
    LTable* t = L->CheckTable(i);
    LValue dir = t->RawGetInt(1);
    if (!dir.IsString()) L->ArgError(i, "invalid select case");
    std::string d = dir.AsString()->str();
    Case c;
    c.t = t;
    if (d == "<-|") {
      LValue ch = t->RawGetInt(2);
      if (!ch.IsChannel()) L->ArgError(i, "invalid select case");
      if (!IsThreadSafe(t->RawGetInt(3))) L->ArgError(i, kCantSend);
      c.kind = 0;
      c.q = ch.AsChannel()->queue.get();
    } else if (d == "|<-") {
      LValue ch = t->RawGetInt(2);
      if (!ch.IsChannel()) L->ArgError(i, "invalid select case");
      c.kind = 1;
      c.q = ch.AsChannel()->queue.get();
    } else if (d == "default") {
      c.kind = 2;
      default_case = i - 1;
    } else {
      L->ArgError(i, "invalid channel direction:" + d);
    }
    cases.push_back(c);
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto ctx = L->ctx_;
  while (true) {
    std::vector<int> order(cases.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
    // A new random order each round keeps a case that is often ready from starving those after it.
    std::shuffle(order.begin(), order.end(), rng);
    for (int idx : order) {
      Case& c = cases[idx];
      if (c.kind == 2) continue;
      std::unique_lock<std::mutex> lock(c.q->mu);
      if (c.kind == 1) {
        PortableValue v;
        bool closed;
        if (TryReceive(c.q, &v, &closed)) {
          // The callback may use this same channel, so the lock is given up first.
          lock.unlock();
          LValue val = closed ? kNil : FromPortable(L, v);
          L->Push(val);  // reachable during the callback
          LValue f = c.t->RawGetInt(c.t->Len());
          if (f.IsFunction()) {
            L->Push(f);
            L->PushBool(!closed);
            L->Push(val);
            L->Call(2, 0);
          }
          L->PushNumber(idx + 1);
          L->Push(val);
          L->PushBool(!closed);
          return 3;
        }
      } else if (CanSend(c.q) && !c.q->closed &&
                 (c.q->capacity > 0 || c.q->waiting_receivers > 0)) {
        LValue sv = c.t->RawGetInt(3);
        c.q->items.push_back(ToPortable(sv));
        c.q->cv.notify_all();
        lock.unlock();
        // The last element is the callback if it is a function. A sent value can't be mistaken for
        // one, since IsThreadSafe refuses functions.
        LValue f = c.t->RawGetInt(c.t->Len());
        if (f.IsFunction()) {
          L->Push(f);
          L->Push(sv);
          L->Call(1, 0);
        }
        L->PushNumber(idx + 1);
        L->PushNil();
        L->PushBool(false);
        return 3;
      }
    }
    if (ctx && ctx->Done()) return 0;
    if (default_case >= 0) {
      // The default runs only after a full round found no other case ready; without one the loop
      // sleeps 1 ms and tries again.
      LTable* t = cases[default_case].t;
      LValue f = t->RawGetInt(t->Len());
      if (f.IsFunction()) {
        L->Push(f);
        L->Call(0, 0);
      }
      L->PushNumber(default_case + 1);
      L->PushNil();
      L->PushBool(false);
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int OpenChannel(LState* L) {
  LValue m = L->RegisterModule("channel", {{"make", ChannelMake}, {"select", ChannelSelect}});
  LTable* mt = L->NewTable();
  L->SetFuncs(mt, {{"receive", ChannelReceive}, {"send", ChannelSend}, {"close", ChannelClose}});
  // The metatable is its own __index, so that ch:receive() finds the methods; the channels of the
  // state share it.
  mt->rawSetString(L->NewString("__index"), LValue::Object(mt));
  L->G->builtin_mts[static_cast<int>(LValueType::kChannel)] = LValue::Object(mt);
  L->Push(m);
  return 1;
}

}  // namespace lua
