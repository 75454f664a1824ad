// The reply writers of the REST access path. A command handler writes its reply through the
// connection's RestClient, which hands each reply operation to the writer the request chose:
//   JsonWriter   records replies as flat typed items (an aggregate is its header followed by
//                its elements) and encodes them only when the body is written: one object
//                {"result": value} or {"error": message} per top-level reply ("json" shows
//                handlers protocol 2, "json-v2" protocol 3);
//   Resp2Writer  encodes at once with the RESP2 encoder ("resp2");
//   SseWriter    records as JsonWriter under protocol 3 and writes each reply as one
//                server-sent event "data: TEXT\n\n".
// A writer belongs to one client and is used by the thread serving its request only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/clients/response.h"

namespace kv::rest {

inline constexpr std::string_view kResp2NoBase64 =
    "base64 encoding is not supported for resp2 response format";
inline constexpr std::string_view kSseNoBase64 =
    "base64 encoding is not supported for server sent events";

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual void BeginArray(int64_t n) = 0;
  virtual void BeginMap(int64_t n) = 0;
  virtual void BeginPush(int64_t n) = 0;
  virtual void BeginSet(int64_t n) = 0;
  virtual unsigned ProtoVersion() const = 0;
  virtual void Reset() = 0;
  virtual int64_t ResponseSize() const = 0;
  virtual void WriteBigNumber(std::string_view digits) = 0;
  virtual void WriteBlob(std::string_view bytes) = 0;
  virtual void WriteBool(bool flag) = 0;
  virtual void WriteDouble(double value) = 0;
  virtual void WriteError(std::string_view message) = 0;
  virtual void WriteInline(std::string_view text) = 0;
  virtual void WriteInt(int64_t n) = 0;
  virtual void WriteNull() = 0;
  virtual void WriteNullArray() = 0;
  virtual void WriteOK() = 0;
  virtual void WriteVerbatimString(std::string_view format, std::string_view text) = 0;
  // Appends the body to `out`. On failure `out` may hold part of it.
  virtual base::Status WriteTo(std::string& out, bool base64) = 0;
};

// One recorded reply item.
struct Record {
  clients::RespType Type = clients::RespType::kError;
  std::string Value;
};

class JsonWriter : public ReplyWriter {
 public:
  explicit JsonWriter(unsigned proto = 2) : proto_(proto) {}

  void BeginArray(int64_t n) override { Header(clients::RespType::kArrayHeader, n); }
  void BeginMap(int64_t n) override;
  void BeginPush(int64_t n) override;
  void BeginSet(int64_t n) override;
  unsigned ProtoVersion() const override { return proto_; }
  void SetProtoVersion(unsigned proto) { proto_ = proto; }
  void Reset() override {
    records_.clear();
    size_ = 0;
  }
  int64_t ResponseSize() const override { return size_; }
  void WriteBigNumber(std::string_view digits) override;
  void WriteBlob(std::string_view bytes) override { Add(clients::RespType::kBulkString, bytes); }
  void WriteBool(bool flag) override;
  void WriteDouble(double value) override;
  void WriteError(std::string_view message) override { Add(clients::RespType::kError, message); }
  void WriteInline(std::string_view text) override { Add(clients::RespType::kSimpleString, text); }
  void WriteInt(int64_t n) override;
  void WriteNull() override { Add(clients::RespType::kNull, "", 4); }
  void WriteNullArray() override { Add(clients::RespType::kNull, "", 4); }
  void WriteOK() override { Add(clients::RespType::kOK, "", 4); }
  void WriteVerbatimString(std::string_view, std::string_view text) override {
    Add(clients::RespType::kBulkString, text);
  }
  base::Status WriteTo(std::string& out, bool base64) override;

  const std::vector<Record>& Records() const { return records_; }
  std::vector<Record>& MutableRecords() { return records_; }

  // The member ("result": value or "error": message) of the top-level reply at records[*i],
  // which moves *i past it.
  base::Status WriteMember(std::string& out, size_t* i, bool base64) const;

 protected:
  void Add(clients::RespType t, std::string_view v, int64_t size = -1) {
    records_.push_back(Record{t, std::string(v)});
    size_ += size < 0 ? static_cast<int64_t>(v.size()) : size;
  }
  void Header(clients::RespType t, int64_t n);
  base::Status WriteValue(std::string& out, size_t* i, bool base64) const;

  std::vector<Record> records_;
  int64_t size_ = 0;
  unsigned proto_;
};

class Resp2Writer final : public ReplyWriter {
 public:
  void BeginArray(int64_t n) override;
  void BeginMap(int64_t n) override;
  void BeginPush(int64_t n) override;
  void BeginSet(int64_t n) override;
  unsigned ProtoVersion() const override { return 2; }
  void Reset() override { buf_.clear(); }
  int64_t ResponseSize() const override { return static_cast<int64_t>(buf_.size()); }
  void WriteBigNumber(std::string_view digits) override;
  void WriteBlob(std::string_view bytes) override;
  void WriteBool(bool flag) override;
  void WriteDouble(double value) override;
  void WriteError(std::string_view message) override;
  void WriteInline(std::string_view text) override;
  void WriteInt(int64_t n) override;
  void WriteNull() override;
  void WriteNullArray() override;
  void WriteOK() override;
  void WriteVerbatimString(std::string_view format, std::string_view text) override;
  base::Status WriteTo(std::string& out, bool base64) override;

 private:
  std::string buf_;
};

class SseWriter final : public JsonWriter {
 public:
  SseWriter() : JsonWriter(3) {}
  // Every recorded reply as one event "data: TEXT\n\n".
  base::Status WriteTo(std::string& out, bool base64) override;
};

// Standard base64 (RFC 4648, padded).
void AppendBase64(std::string& out, std::string_view bytes);

}  // namespace kv::rest
