/*
 * Manages the life of a client's reply buffer: taken from the pool on first write, emptied after
 * sending, and returned or freed by capacity.
 */
#include "kv/clients/byte_buffer_client.h"

namespace kv::clients {

shared::sync::TypedPool<std::string>& ByteBufferClient::BufferPool() {
  // Never deleted, so clients destroyed during process exit can still return their buffers.
  static auto* pool = new shared::sync::TypedPool<std::string>([] {
    auto s = std::make_unique<std::string>();
    s->reserve(kNewBufferCapacity);
    return s;
  });
  return *pool;
}

ByteBufferClient::~ByteBufferClient() { Reset(); }

void ByteBufferClient::TakeBuffer() {
  response_ = BufferPool().Get();
  response_->clear();
}

void ByteBufferClient::Reset() {
  if (response_) {
    response_->clear();
    if (response_->capacity() <= kMaxPooledBuffer) BufferPool().Put(std::move(response_));
    // Frees a buffer too large for the pool; one already moved into the pool leaves nothing to
    // free.
    response_.reset();
  }
  LastErr.reset();
}

void ByteBufferClient::EndBatch() {
  // Tests capacity, not size: one large reply makes a buffer leave the client even if later
  // replies are small.
  if (response_ && response_->capacity() <= kKeptBuffer) {
    response_->clear();
    LastErr.reset();
    return;
  }
  Reset();
}

base::Result<size_t> ByteBufferClient::Write(std::string_view bytes) {
  Buf().append(bytes);
  return bytes.size();
}

base::Result<size_t> ByteBufferClient::WriteTo(shared::protocol::ByteSink& w) {
  if (!response_ || response_->empty()) return size_t{0};
  auto n = w.Write(*response_);
  response_->clear();
  return n;
}

std::string ByteBufferClient::Response() {
  if (!response_) return {};
  std::string out = *response_;
  response_->clear();
  return out;
}

}  // namespace kv::clients
