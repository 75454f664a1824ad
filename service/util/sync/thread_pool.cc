#include "service/util/sync/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "service/util/sync/end_of_batch.h"

namespace zolvex::util::sync {

// An idle thread's own signal. Shared with the idle stack, so that a Submit may wake it after
// letting go of the lock, even if the thread has ended by then.
struct ThreadPool::Idler {
  std::condition_variable cv;
  bool woken = false;  // under State::mu
};

struct ThreadPool::State {
  size_t max_threads;
  std::chrono::nanoseconds idle_timeout;
  const char* name;
  std::mutex mu;
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> jobs;
  // The threads waiting for a job, the one that went idle last at the back: a job wakes that
  // one, whose caches (the allocator's among them) are still warm, and the threads at the front
  // stay idle until their time-out ends them.
  std::vector<std::shared_ptr<Idler>> idle;
  size_t threads = 0;
  bool stopping = false;
};

ThreadPool::ThreadPool(size_t max_threads, std::chrono::nanoseconds idle_timeout,
                       const char* name)
    : s_(std::make_shared<State>()) {
  s_->max_threads = max_threads == 0 ? 1 : max_threads;
  s_->idle_timeout = idle_timeout;
  s_->name = name == nullptr ? "zv-pool" : name;
}

void NameThisThread(const char* name) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", name);
  pthread_setname_np(pthread_self(), buf);
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  for (const auto& w : s_->idle) w->cv.notify_one();
  s_->gone.wait(lock, [&] { return s_->threads == 0; });
}

void ThreadPool::SubmitInBatches(std::vector<std::function<void()>>& calls, size_t per_job) {
  for (size_t from = 0; from < calls.size(); from += per_job) {
    const size_t to = std::min(calls.size(), from + per_job);
    if (to - from == 1) {
      Submit(std::move(calls[from]));
      continue;
    }
    std::vector<std::function<void()>> job(std::make_move_iterator(calls.begin() + from),
                                           std::make_move_iterator(calls.begin() + to));
    Submit([job = std::move(job)]() mutable {
      EndOfBatch batch;
      for (auto& call : job) {
        call();
        call = nullptr;  // what it holds goes before the next one runs
      }
    });
  }
  calls.clear();
}

void ThreadPool::Submit(std::function<void()> job) {
  bool spawn = false;
  std::shared_ptr<Idler> wake;
  {
    std::lock_guard lock(s_->mu);
    s_->jobs.push_back(std::move(job));
    // Each job wakes an idle thread of its own; with none left, it needs a new thread.
    if (!s_->idle.empty()) {
      wake = std::move(s_->idle.back());
      s_->idle.pop_back();
      wake->woken = true;
    } else if (s_->threads < s_->max_threads) {
      ++s_->threads;
      spawn = true;
    }
  }
  if (!spawn) {
    if (wake != nullptr) wake->cv.notify_one();
    return;
  }
  try {
    std::thread(Work, s_).detach();
  } catch (const std::system_error&) {
    // Out of threads: a running thread takes the job when it is free; with none alive, the
    // caller runs it so that it is never stranded.
    std::function<void()> stranded;
    {
      std::lock_guard lock(s_->mu);
      --s_->threads;
      if (s_->threads == 0 && !s_->jobs.empty()) {
        stranded = std::move(s_->jobs.front());
        s_->jobs.pop_front();
      }
    }
    if (stranded) stranded();
  }
}

void ThreadPool::Work(std::shared_ptr<State> s) {
  NameThisThread(s->name);
  auto me = std::make_shared<Idler>();
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    me->woken = false;
    s->idle.push_back(me);
    me->cv.wait_for(lock, s->idle_timeout, [&] { return me->woken || s->stopping; });
    if (me->woken) continue;
    // Idle too long, or stopping: off the idle stack, where nothing can wake it any more.
    s->idle.erase(std::find(s->idle.begin(), s->idle.end(), me));
    if (!s->stopping) break;
  }
  --s->threads;
  s->gone.notify_all();
}

size_t ThreadPool::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

size_t ThreadPool::IdleThreads() const {
  std::lock_guard lock(s_->mu);
  return s_->idle.size();
}

ThreadPool& ThreadPool::Shared() {
  static ThreadPool* const pool = new ThreadPool();
  return *pool;
}

ThreadPool& ThreadPool::HttpAnswers() {
  static ThreadPool* const pool =
      new ThreadPool(100000, std::chrono::seconds(60), "zv-http-answer");
  return *pool;
}

}  // namespace zolvex::util::sync
