#include "kv/disk/btree/fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <cstdio>
#include <mutex>

namespace kv::disk::btree {

namespace {

// A guarded section of one thread: where a fault jumps back to, and what it was.
struct Section {
  sigjmp_buf jump;
  Section* outer = nullptr;  // the section this one runs in, if any
  volatile sig_atomic_t signal = 0;
  void* volatile address = nullptr;
};

// A plain pointer, so the handler reads it without any lazy initialisation.
thread_local Section* tl_section = nullptr;

// The handlers in place before ours: [0] SIGBUS, [1] SIGSEGV.
struct sigaction g_previous[2];
std::once_flag g_installed;

// Runs on the faulting thread, so only async-signal-safe calls are made: sigaction, raise and
// the jump.
void OnFault(int sig, siginfo_t* info, void* context) {
  Section* s = tl_section;
  if (s != nullptr) {
    s->signal = sig;
    s->address = info != nullptr ? info->si_addr : nullptr;
    siglongjmp(s->jump, 1);
  }
  const struct sigaction& prev = g_previous[sig == SIGBUS ? 0 : 1];
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    if (prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // The default action: with it back in place the faulting instruction faults again once this
  // returns, and the process ends (with its core) as it would have without this handler. A
  // signal that was sent rather than raised by a fault is not repeated that way: raise it again
  // (it is blocked until this returns).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void Install() {
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &g_previous[0]);
  sigaction(SIGSEGV, &sa, &g_previous[1]);
}

}  // namespace

base::Status RunCatchingMemoryFaults(const std::function<base::Status()>& fn, bool* faulted) {
  std::call_once(g_installed, Install);
  if (faulted != nullptr) *faulted = false;
  Section s;
  s.outer = tl_section;
  // The signal mask is saved and put back by the jump, which leaves the handler with the
  // signal blocked.
  if (sigsetjmp(s.jump, 1) != 0) {
    tl_section = s.outer;
    if (faulted != nullptr) *faulted = true;
    char at[32];
    std::snprintf(at, sizeof at, "%p", s.address);
    return base::Error(std::string("a memory fault (") +
                       (s.signal == SIGBUS ? "SIGBUS" : "SIGSEGV") + " at " + at +
                       ") while reading the file mapped into memory");
  }
  tl_section = &s;
  try {
    base::Status st = fn();
    tl_section = s.outer;
    return st;
  } catch (...) {
    tl_section = s.outer;
    throw;
  }
}

}  // namespace kv::disk::btree
