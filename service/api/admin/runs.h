// The two run slots of the stuck-message routes: one for per-user runs, one for all-users runs.
// A slot is empty or holds the cancel function of the run in progress; a run takes its slot by
// compare-and-set and empties it when it ends. Safe from any thread.
#pragma once

#include <memory>
#include <thread>

#include "base/thread_annotations.h"
#include "service/api/admin/admin.h"
#include "service/util/context/context.h"

namespace zolvex::api::admin {

class RunSlot {
 public:
  // False when a run holds the slot.
  bool TryTake(util::context::CancelFunc cancel) {
    base::MutexLock l(mu_);
    if (cancel_) return false;
    cancel_ = std::make_shared<util::context::CancelFunc>(std::move(cancel));
    return true;
  }
  void Release() {
    base::MutexLock l(mu_);
    cancel_.reset();
  }
  // Cancels the run in the slot; false when the slot is empty.
  bool Stop() {
    std::shared_ptr<util::context::CancelFunc> c;
    {
      base::MutexLock l(mu_);
      c = cancel_;
    }
    if (!c) return false;
    (*c)();
    return true;
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<util::context::CancelFunc> cancel_ ZV_GUARDED_BY(mu_);
};

struct Admin::Runs {
  RunSlot per_user;
  RunSlot all_users;
  // The thread of the last all-users job; joined before the next one starts and at the end.
  base::Mutex job_mu;
  std::thread job ZV_GUARDED_BY(job_mu);

  ~Runs() {
    per_user.Stop();
    all_users.Stop();
    base::MutexLock l(job_mu);
    if (job.joinable()) job.join();
  }
};

}  // namespace zolvex::api::admin
