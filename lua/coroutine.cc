// Coroutines: each runs on its own fiber (native stack), so a yield may come from any depth
// of host and Lua calls. Threads share the Global of their creator and charge its account.
#include "lua/fiber.h"
#include "lua/gc.h"
#include "lua/state.h"

namespace lua {

// Passes control and values between a resumer and a coroutine. Resume moves the arguments to the
// thread's stack and switches to its fiber: the first time FiberMain calls the function in slot 0,
// later the pending Yield returns. Control comes back when the coroutine yields, returns or
// throws, with xfer_n_ counting the values to move back or xfer_err_ holding the error. From the
// switch until then, parent_ points at the resumer.
LState* LState::NewThread(std::function<void()>* cancel) {
  // The thread's value stack is charged like any other allocation of the creator's account
  // (the native stack it runs on is charged while it is mapped, see Resume).
  TrackAlloc(16 * static_cast<int64_t>(PhysicalStackSlots(options_)));
  auto* th = new LState(G, options_);
  th->env_ = env_;
  th->account_owner_ = account();
  th->readonly_bypass_ = 0;
  if (ctx_) {
    // Cancelling the creator's context reaches the child through its parent link; cancelling the
    // child leaves the creator running.
    auto child = Context::WithCancel(ctx_);
    th->ctx_ = child;
    th->ctx_cancel_ = [child] { child->Cancel(); };
    if (cancel) *cancel = th->ctx_cancel_;
  }
  Link(th, sizeof(LState) + 16 * static_cast<size_t>(th->capacity_));
  return th;
}

void LState::FiberMain() {
  try {
    // Slot 0 is the function and the rest are arguments: a top of 3 means 2 arguments.
    int nargs = top_ - 1;
    Call(nargs, kAllResults);
    xfer_n_ = top_;
  } catch (LuaError& e) {
    xfer_err_ = std::move(e.err);
  } catch (const FiberKill&) {
    xfer_n_ = 0;
  } catch (const std::exception& e) {
    xfer_err_ = ApiError{ApiErrorType::kHost, Str(e.what()), "", std::nullopt};
  }
  dead_ = true;
  if (ctx_cancel_) ctx_cancel_();
}

void LState::DropFiber() {
  fiber_.reset();
  fiber_charge_.reset();
}

LState::ResumeState LState::Resume(LState* th, LFunction* fn, int nargs,
                                   std::optional<ApiError>* err, int* nresults) {
  *nresults = 0;
  // Tells a refusal before the switch from an error raised inside the coroutine, as both return
  // kFailed.
  resume_refused_ = false;
  auto fail = [&](std::string msg) {
    SetTop(-nargs - 1);
    *err = ApiError{ApiErrorType::kRun, Str(msg), "", std::nullopt};
    resume_refused_ = true;
    return ResumeState::kFailed;
  };
  if (th == G->current_thread) return fail(kResumeRunningError);
  if (th->dead_) return fail(kResumeDeadError);
  if (th == this || th->parent_ != nullptr) return fail(kResumeRunningError);
  // Every nested resume holds a native stack: bound the chain.
  if (resume_depth_ >= kMaxResumeDepth) return fail(where(0, true) + " " + kResumeDepthError);
  if (!th->fiber_) {
    // A retry after a failed charge or fiber finds the function already in slot 0 and does not
    // push it twice.
    if (fn != nullptr && th->top_ == 0) th->Push(LValue::Object(fn));
    if (th->top_ < 1 || !th->stack_[0].IsFunction()) return fail(kResumeDeadError);
    auto charge = std::make_unique<HeldCharge>(th);
    if (auto st = charge->Charge(static_cast<int64_t>(Fiber::kStackSize)); !st.ok()) {
      return fail(where(0, true) + " " + st.error().Message());
    }
    auto fiber = std::make_unique<Fiber>([th] { th->FiberMain(); });
    if (!fiber->ok()) return fail(where(0, true) + " " + kFiberStackError);
    th->panic_traceback_ = false;
    th->fiber_ = std::move(fiber);
    th->fiber_charge_ = std::move(charge);
  }
  XMoveTo(th, nargs);
  th->xfer_in_ = nargs;
  th->parent_ = this;
  th->resume_depth_ = resume_depth_ + 1;
  LState* prev = G->current_thread;
  G->current_thread = th;
  th->fiber_->Resume();
  G->current_thread = prev;
  th->parent_ = nullptr;
  if (th->xfer_err_) {
    *err = std::move(th->xfer_err_);
    // A moved-from optional still holds a value, so it must be cleared explicitly.
    th->xfer_err_.reset();
    th->DropFiber();
    th->SetTopAbs(0);
    return ResumeState::kFailed;
  }
  int n = th->xfer_n_;
  // Must precede SetTopAbs(0) below, which would discard the results.
  th->XMoveTo(this, n);
  *nresults = n;
  if (th->fiber_->finished()) {
    th->DropFiber();
    th->SetTopAbs(0);
    return ResumeState::kFinished;
  }
  return ResumeState::kYielded;
}

int LState::Yield(int n) {
  if (parent_ == nullptr || !fiber_) RaiseErrorText("can not yield from outside of a coroutine");
  xfer_n_ = n;
  fiber_->Suspend();
  // Throwing here unwinds the coroutine's native frames, running their destructors, up to
  // FiberMain.
  if (kill_) throw FiberKill{};
  return xfer_in_;
}

std::string LState::Status(LState* th) {
  if (th->dead_) return "dead";
  if (th == G->current_thread) return "running";
  // Needed for a resumer that is not itself a coroutine: its own parent_ is null, so the next test
  // misses it.
  if (th == parent_) return "normal";
  if (th->parent_ != nullptr) return "normal";
  return "suspended";
}

// Moves the top n values in order, clamped to what is there: with top_ 5 and n 2, slots 3 and 4
// move and top_ becomes 3.
void LState::XMoveTo(LState* other, int n) {
  if (other == this) return;
  int avail = GetTop();
  if (n > avail) n = avail;
  if (n <= 0) return;
  for (int i = top_ - n; i < top_; i++) other->Push(stack_[i]);
  SetTopAbs(top_ - n);
}

// Replaces ctx_ only; ctx_cancel_ still cancels the child made in NewThread.
void LState::SetContext(std::shared_ptr<Context> ctx) { ctx_ = std::move(ctx); }

std::shared_ptr<Context> LState::RemoveContext() {
  auto c = std::move(ctx_);
  ctx_.reset();
  return c;
}

}  // namespace lua
