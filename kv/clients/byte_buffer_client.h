// ByteBufferClient encodes replies as RESP2 or RESP3 bytes into a pooled buffer: handlers write
// into it, the network server sends it with WriteTo (or Buffer) after each request or batch
// and gives it back with Reset. The network client embeds it. Used by one thread at a time;
// the process-wide buffer pool is safe for many.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/clients/client.h"
#include "kv/shared/protocol/io.h"
#include "kv/shared/protocol/resp.h"
#include "kv/shared/sync/typed_pool.h"

namespace kv::clients {

// Buffers whose capacity grew past this are dropped instead of pooled.
inline constexpr size_t kMaxPooledBuffer = 1048576;
inline constexpr size_t kNewBufferCapacity = 1024;
// Buffers up to this capacity stay with their client across batches (EndBatch).
inline constexpr size_t kKeptBuffer = 16384;

class ByteBufferClient : public BaseClient {
 public:
  ByteBufferClient() = default;
  ~ByteBufferClient() override;

  void BeginArray(int64_t n) override { resp_->BeginArray(Buf(), n); }
  void BeginMap(int64_t n) override { resp_->BeginMap(Buf(), n); }
  void BeginPush(int64_t n) override { resp_->BeginPush(Buf(), n); }
  void BeginSet(int64_t n) override { resp_->BeginSet(Buf(), n); }
  unsigned ProtoVersion() const override { return resp_->Version(); }
  void Reset() override;
  // The RESP3 encoder for 3, RESP2 for any other value.
  void SetProtoVersion(unsigned version) override {
    resp_ = &shared::protocol::EncoderFor(version);
  }
  void WriteBigNumber(std::string_view digits) override { resp_->WriteBigNumber(Buf(), digits); }
  void WriteBlob(std::string_view bytes) override { resp_->WriteBlob(Buf(), bytes); }
  void WriteBool(bool flag) override { resp_->WriteBool(Buf(), flag); }
  void WriteDouble(double value) override { resp_->WriteDouble(Buf(), value); }
  void WriteError(const base::Error& err) override {
    LastErr = err;
    resp_->WriteError(Buf(), err);
  }
  void WriteInline(std::string_view text) override { resp_->WriteString(Buf(), text); }
  void WriteInt(int64_t n) override { resp_->WriteInt(Buf(), n); }
  void WriteNull() override { resp_->WriteNull(Buf()); }
  void WriteNullArray() override { resp_->WriteNullArray(Buf()); }
  void WriteOK() override { resp_->WriteOK(Buf()); }
  void WriteVerbatimString(std::string_view format, std::string_view text) override {
    resp_->WriteVerbatimString(Buf(), format, text);
  }

  // Appends raw bytes.
  base::Result<size_t> Write(std::string_view bytes);
  // Writes every unread byte to `w` and leaves the buffer empty (kept).
  base::Result<size_t> WriteTo(shared::protocol::ByteSink& w);
  // A copy of the unread bytes; the buffer is emptied and kept.
  std::string Response();
  size_t ResponseSize() const { return response_ ? response_->size() : 0; }
  // The unread bytes in place (empty without a buffer); valid until the next write or Reset.
  std::string_view Buffer() const {
    return response_ ? std::string_view(*response_) : std::string_view();
  }
  // Ends a batch whose replies were sent: the buffer is emptied and stays with the client while
  // it is small (a connection's next batch writes into memory its own thread touched last),
  // else it goes back to the pool as with Reset. Clears the last error too.
  void EndBatch();
  // Empties the buffer, keeping it.
  void Consume() {
    if (response_) response_->clear();
  }
  bool HoldsBuffer() const { return response_ != nullptr; }
  const shared::protocol::RESP& Encoder() const { return *resp_; }

  // The process-wide pool of reply buffers.
  static shared::sync::TypedPool<std::string>& BufferPool();

 protected:
  std::string& Buf() {
    if (!response_) TakeBuffer();
    return *response_;
  }

 private:
  void TakeBuffer();

  const shared::protocol::RESP* resp_ = &shared::protocol::Resp2();
  std::unique_ptr<std::string> response_;
};

}  // namespace kv::clients
