// The coroutine library.
#include "lua/lib.h"

namespace lua {
namespace {

int DoResume(LState* L, LState* co, int nargs, bool wrapped) {
  std::optional<ApiError> err;
  int n = 0;
  LState::ResumeState st = L->Resume(co, nullptr, nargs, &err, &n);
  if (st == LState::ResumeState::kFailed) {
    // The coroutine's context is derived from the resumer's: once that is done (a deadline
    // passed, a kill), the resumer stops as well, whatever error the coroutine ended with.
    L->CheckInterrupt();
    if (wrapped) {
      // The wrapper's own refusals are raised where it was called; an error inside the
      // coroutine goes on as it was raised there.
      if (L->resume_refused_ && err->object.IsString()) {
        std::string text = err->object.AsString()->str();
        if (text == kResumeRunningError || text == kResumeDeadError) L->RaiseErrorText(text);
      }
      L->ThrowValue(err->object, false);
    }
    L->PushBool(false);
    L->Push(err->object);
    return 2;
  }
  if (wrapped) return n;
  L->Insert(kTrue, L->GetTop() - n + 1);
  return n + 1;
}

int CoCreate(LState* L) {
  LFunction* f = L->CheckFunction(1);
  LState* th = L->NewThread();
  th->Push(LValue::Object(f));
  L->Push(LValue::Object(th));
  return 1;
}

int CoResume(LState* L) {
  LState* co = L->CheckThread(1);
  return DoResume(L, co, L->GetTop() - 1, false);
}

int CoYield(LState* L) { return L->Yield(L->GetTop()); }

int CoRunning(LState* L) {
  if (L->G->main_thread == L) {
    L->PushNil();
    return 1;
  }
  L->Push(LValue::Object(L->G->current_thread));
  return 1;
}

int CoStatus(LState* L) {
  LState* co = L->CheckThread(1);
  L->PushString(L->Status(co));
  return 1;
}

int WrapAux(LState* L) {
  LValue co = L->Get(kGlobalsPseudoIndex - 1);
  return DoResume(L, co.AsThread(), L->GetTop(), true);
}

int CoWrap(LState* L) {
  LFunction* f = L->CheckFunction(1);
  LState* th = L->NewThread();
  th->wrapped_ = true;
  th->Push(LValue::Object(f));
  L->Push(LValue::Object(L->NewClosure(WrapAux, {LValue::Object(th)})));
  return 1;
}

}  // namespace

int OpenCoroutine(LState* L) {
  LValue m = L->RegisterModule("coroutine", {{"create", CoCreate},
                                             {"resume", CoResume},
                                             {"yield", CoYield},
                                             {"running", CoRunning},
                                             {"status", CoStatus},
                                             {"wrap", CoWrap}});
  L->Push(m);
  return 1;
}

}  // namespace lua
