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

struct ThreadPool::State {
  size_t max_threads;
  std::chrono::nanoseconds idle_timeout;
  const char* name;
  std::mutex mu;
  std::condition_variable work;  // a job was queued, or stopping
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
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
  s_->work.notify_all();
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
  {
    std::lock_guard lock(s_->mu);
    s_->jobs.push_back(std::move(job));
    // Every queued job beyond the idle threads needs a thread of its own.
    if (s_->jobs.size() > s_->idle && s_->threads < s_->max_threads) {
      ++s_->threads;
      spawn = true;
    }
  }
  if (!spawn) {
    s_->work.notify_one();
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
    ++s->idle;
    bool woke =
        s->work.wait_for(lock, s->idle_timeout, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;  // idle too long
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
  return s_->idle;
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
