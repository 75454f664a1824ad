#include "service/redisclient/reply_builder.h"

#include <hiredis/hiredis.h>

namespace zolvex::redis {
namespace {

// Where the reply of `task` goes: the reader's slot for a whole reply, else its place in the
// array being built (whose element list was sized when the array began, so it never moves
// while its elements are filled in).
Reply* Place(const redisReadTask* task) {
  if (task->parent == nullptr) {
    Reply* slot = static_cast<Reply*>(task->privdata);
    *slot = Reply();
    return slot;
  }
  Reply* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements[static_cast<size_t>(task->idx)];
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  Reply* r = Place(task);
  switch (task->type) {
    case REDIS_REPLY_STATUS:
      r->type = Reply::Type::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      r->type = Reply::Type::kError;
      break;
    default:
      r->type = Reply::Type::kString;
  }
  r->str.assign(str, len);
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  Reply* r = Place(task);
  r->type = Reply::Type::kArray;
  r->elements.resize(elements > 0 ? static_cast<size_t>(elements) : 0);
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* r = Place(task);
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) { return Place(task); }

// Only ever called for a whole reply (a reader dropping one it had begun): the slot.
void FreeObject(void* obj) { *static_cast<Reply*>(obj) = Reply(); }

redisReplyObjectFunctions g_functions{CreateString, CreateArray, CreateInteger, CreateNil,
                                      FreeObject};

}  // namespace

void BuildRepliesInto(redisReader* reader, Reply* slot) {
  reader->fn = &g_functions;
  reader->privdata = slot;
}

}  // namespace zolvex::redis
