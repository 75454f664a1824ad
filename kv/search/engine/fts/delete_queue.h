// The queue of delete operations of one writer, and cursors into it. A delete removes the
// documents holding its term that were added with a smaller operation stamp. Used by the
// writer's thread only; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fts {

struct DeleteOp {
  uint64_t stamp = 0;
  std::string term_key;
};

class DeleteCursor {
 public:
  DeleteCursor() = default;
  explicit DeleteCursor(std::shared_ptr<const std::vector<DeleteOp>> ops) : ops_(std::move(ops)) {}
  // The operations from the cursor on whose stamp is below `target`; advances past them.
  template <typename F>
  void ConsumeUpTo(uint64_t target, F&& f) {
    while (ops_ && pos_ < ops_->size() && (*ops_)[pos_].stamp < target) f((*ops_)[pos_++]);
  }
  bool HasPendingBelow(uint64_t target) const {
    return ops_ && pos_ < ops_->size() && (*ops_)[pos_].stamp < target;
  }
  size_t position() const { return pos_; }

 private:
  std::shared_ptr<const std::vector<DeleteOp>> ops_;
  size_t pos_ = 0;
};

class DeleteQueue {
 public:
  DeleteQueue() : ops_(std::make_shared<std::vector<DeleteOp>>()) {}
  void Push(DeleteOp op) { ops_->push_back(std::move(op)); }
  // A cursor at the start of the queue.
  DeleteCursor Cursor() const { return DeleteCursor(ops_); }
  size_t size() const { return ops_->size(); }

 private:
  std::shared_ptr<std::vector<DeleteOp>> ops_;
};

}  // namespace fts
