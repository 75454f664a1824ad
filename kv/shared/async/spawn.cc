/*
 * Keeps each thread's task record in tl_meta and turns stack frames and exceptions into text.
 */
#include "kv/shared/async/spawn.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>

namespace kv::shared::async {

namespace {
thread_local std::optional<TaskMeta> tl_meta;
}  // namespace

std::optional<TaskMeta> CurrentTask() { return tl_meta; }

void Enter(std::string name) {
  // A nested Enter overwrites the outer name, and Exit does not bring it back.
  if (tl_meta) {
    tl_meta->name = std::move(name);
    ++tl_meta->count;
  } else {
    tl_meta = TaskMeta{std::move(name), 1};
  }
}

void Exit() {
  if (!tl_meta) return;
  if (--tl_meta->count <= 0) tl_meta.reset();
}

std::string CaptureStackTrace(size_t max_bytes) {
  void* frames[256];
  int n = backtrace(frames, 256);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  // The size is checked before a frame is appended, so the last one can overshoot; the resize
  // below trims it.
  for (int i = 0; i < n && out.size() < max_bytes; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::string DescribeException(std::exception_ptr e) {
  // Needs a non-null e; rethrowing lets the handlers pick the text by type.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kv::shared::async
