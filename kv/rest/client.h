// RestClient: the client through which command handlers write their replies when a command
// arrives over HTTP. One per HTTP connection, used by every request of that keep-alive
// connection one after another: it keeps the connection's identity and Context, the reply
// writer the current request chose, and whether the request's caller is still there.
//
// The connection's thread writes, flushes and resets; other threads only call CheckAlive and
// Close (atomic flag, and a liveness probe the connection supplies).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kv/clients/client.h"
#include "kv/rest/writer.h"

namespace kv::rest {

class RestClient final : public clients::BaseClient {
 public:
  // `oversize`: the shared counter of replies and requests refused for their size.
  RestClient(int64_t max_req_size, std::atomic<uint64_t>* oversize);

  // The reply writer of the current request (owned), or none.
  void SetWriter(std::unique_ptr<ReplyWriter> w) { writer_ = std::move(w); }
  ReplyWriter* Writer() const { return writer_.get(); }
  // Whether the request's caller is still connected (nullptr: always).
  void SetRequestAlive(std::function<bool()> alive) { req_alive_ = std::move(alive); }

  // Writes the collected reply to `out`: a reply above the size limit (and not after an error
  // reply) is first replaced by the max-request-size error. Returns the size written and the
  // writer's status; on success the writer and LastErr are cleared.
  std::pair<int64_t, base::Status> Flush(std::string& out, bool base64);
  // Whether the buffered reply would be replaced by the size-limit error.
  bool Oversize() const;

  void BeginArray(int64_t n) override { W().BeginArray(n); }
  void BeginMap(int64_t n) override { W().BeginMap(n); }
  void BeginPush(int64_t n) override { W().BeginPush(n); }
  void BeginSet(int64_t n) override { W().BeginSet(n); }
  bool CheckAlive() override;
  void Close() override { closed_.store(true); }
  bool Closed() const { return closed_.load(); }
  unsigned ProtoVersion() const override { return writer_ ? writer_->ProtoVersion() : 2; }
  // Back to the state between requests: writer emptied and dropped (JSON) or kept (others),
  // close hooks run, Context reset, request liveness and console flag cleared.
  void Reset() override;
  int64_t ResponseSize() const { return writer_ ? writer_->ResponseSize() : 0; }
  void WriteBigNumber(std::string_view d) override { W().WriteBigNumber(d); }
  void WriteBlob(std::string_view b) override { W().WriteBlob(b); }
  void WriteBool(bool f) override { W().WriteBool(f); }
  void WriteDouble(double v) override { W().WriteDouble(v); }
  void WriteError(const base::Error& err) override {
    LastErr = err;
    W().WriteError(err.ToString());
  }
  void WriteInline(std::string_view t) override { W().WriteInline(t); }
  void WriteInt(int64_t n) override { W().WriteInt(n); }
  void WriteNull() override { W().WriteNull(); }
  void WriteNullArray() override { W().WriteNullArray(); }
  void WriteOK() override { W().WriteOK(); }
  void WriteVerbatimString(std::string_view f, std::string_view t) override {
    W().WriteVerbatimString(f, t);
  }

 private:
  // Replies written with no writer chosen (a handler fault) go to a scratch JSON writer.
  ReplyWriter& W() {
    if (!writer_) writer_ = std::make_unique<JsonWriter>(2);
    return *writer_;
  }

  std::unique_ptr<ReplyWriter> writer_;
  std::atomic<uint64_t>* oversize_;
  std::function<bool()> req_alive_;
  std::atomic<bool> closed_{false};
};

// "Nelvora-Encoding": empty means plain, exactly "base64" base64; anything else the error
// "ERR invalid Nelvora-Encoding header: %q".
base::Result<bool> ShouldBase64Encode(std::string_view header);

}  // namespace kv::rest
