// InMemoryClient keeps each reply element as a typed value in a list, to be read back in
// order: the engine publishes background keyspace notifications through one, and tests read
// typed replies with it. An aggregate is stored as its element count followed by its elements,
// flat; the reader must know the shape it expects. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kv/clients/client.h"

namespace kv::clients {

inline constexpr std::string_view kInMemoryOK = "<OK>";
inline constexpr std::string_view kInMemoryNull = "<NULL>";

// One stored reply element. monostate stands for an absent value.
using InMemoryValue = std::variant<std::monostate, base::Error, std::string, bool, double, int64_t>;

// The plain text form of a stored value (%v), and the name of its kind (%T).
std::string ValueText(const InMemoryValue& v);
std::string_view ValueKind(const InMemoryValue& v);

class InMemoryClient : public BaseClient {
 public:
  // NewInMemoryClient: RESP2, no request-size limit, placeholder addresses, always alive.
  static std::unique_ptr<InMemoryClient> NewInMemoryClient(
      std::function<bool()> checkAlive = nullptr);
  explicit InMemoryClient(std::function<bool()> checkAlive = nullptr);

  void BeginArray(int64_t n) override { Push(n); }
  void BeginMap(int64_t n) override { Push(proto_ == 3 ? n : 2 * n); }
  void BeginPush(int64_t n) override { Push(n); }
  void BeginSet(int64_t n) override { Push(n); }
  bool CheckAlive() override { return check_alive_ ? check_alive_() : true; }
  void Close() override { RunCloseHooks(); }
  unsigned ProtoVersion() const override { return proto_; }
  void Reset() override {
    responses_.clear();
    LastErr.reset();
  }
  void SetProtoVersion(unsigned version) override { proto_ = version; }
  void WriteBigNumber(std::string_view digits) override { Push(std::string(digits)); }
  void WriteBlob(std::string_view bytes) override { Push(std::string(bytes)); }
  void WriteBool(bool flag) override { Push(flag); }
  void WriteDouble(double value) override { Push(value); }
  void WriteError(const base::Error& err) override {
    LastErr = err;
    Push(err);
  }
  void WriteInline(std::string_view text) override { Push(std::string(text)); }
  void WriteInt(int64_t n) override { Push(n); }
  void WriteNull() override { Push(std::string(kInMemoryNull)); }
  void WriteNullArray() override { Push(std::string(kInMemoryNull)); }
  void WriteOK() override { Push(std::string(kInMemoryOK)); }
  void WriteVerbatimString(std::string_view, std::string_view text) override {
    Push(std::string(text));
  }

  void SetCheckAlive(std::function<bool()> fn) { check_alive_ = std::move(fn); }
  size_t Pending() const { return responses_.size(); }

  // Removes and returns the first value; nullopt when there is none.
  std::optional<InMemoryValue> PopResponse();
  // Removes values from the front until the list is empty or an absent value (removed too).
  std::vector<InMemoryValue> DrainResponses();
  base::Status ReadOK();
  base::Status ReadNULL();
  base::Result<std::string> ReadString();
  base::Result<int64_t> ReadInt();
  base::Result<bool> ReadBool();
  base::Result<double> ReadDouble();
  // (the error, true) when the first value is an error.
  std::pair<std::optional<base::Error>, bool> ReadError();
  struct ArrayResponse {
    std::vector<std::optional<InMemoryValue>> values;
    std::optional<base::Error> err;
  };
  ArrayResponse ReadArrayResponse();

  // Parses raw RESP replies in the client's protocol version and stores them as the typed
  // writers would. Returns the input's length, or the parse error with count 0.
  base::Result<size_t> Write(std::string_view bytes);

 private:
  void Push(InMemoryValue v) { responses_.push_back(std::move(v)); }

  std::list<InMemoryValue> responses_;
  std::function<bool()> check_alive_;
  unsigned proto_ = 2;
};

}  // namespace kv::clients
