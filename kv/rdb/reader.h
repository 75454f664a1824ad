// The value reader: decodes the body of one value payload (type byte and body, trailer
// removed) and hands each element to a ValueHandler, which builds the value (RESTORE) or only
// measures it (VerifyValue). The reader keeps no value of its own.
//
// Each value kind reads its own types in its own file (string.cc, list.cc, array.cc, ...);
// ReadValue dispatches on the type byte and refuses a type no kind reads.
//
// Texts handed to a handler are views into the payload (or into the reader's own buffers for
// integer, LZF and number texts) that live only for the call: a handler that keeps one copies
// it. A read runs on the caller's thread; any number of reads may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "kv/rdb/buffer.h"
#include "kv/rdb/format.h"
#include "kv/rdb/stream_records.h"

namespace kv::rdb {

// A decoded text: a view into the payload, or text of the reader's own (integers, LZF).
class Str {
 public:
  Str() = default;
  explicit Str(std::string_view v) : view_(v) {}
  explicit Str(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }

 private:
  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

// A point in time with millisecond precision; the zero time means "no expiry".
using TimePoint = std::chrono::system_clock::time_point;

// The receiver of decoded values. Every operation has a default that refuses the value's kind,
// so a handler implements only the kinds it can take.
class ValueHandler {
 public:
  using ElementFn = std::function<base::Status(std::string_view)>;
  using PairFn = std::function<base::Status(std::string_view, std::string_view)>;
  using ZsetFn = std::function<base::Status(std::string_view member, double score)>;
  using HashExpFn =
      std::function<base::Status(std::string_view field, std::string_view value, TimePoint exp)>;
  using ArrayFn = std::function<base::Status(uint64_t index, std::string_view value)>;
  using StreamEntryFn = std::function<base::Status(const StreamEntry&)>;
  using StreamGroupFn = std::function<base::Status(const StreamConsumerGroup&)>;

  virtual ~ValueHandler() = default;

  virtual bool AllowPartialRead() { return false; }
  virtual base::Status HandleString(std::string_view key, std::string_view value);
  virtual ElementFn ListEntryHandler(std::string_view key);
  virtual void HandleListEnding(std::string_view, uint64_t) {}
  virtual ElementFn SetEntryHandler(std::string_view key);
  virtual ZsetFn ZsetEntryHandler(std::string_view key);
  virtual void HandleZsetEnding(std::string_view, uint64_t) {}
  virtual PairFn HashEntryHandler(std::string_view key);
  virtual HashExpFn HashWithExpEntryHandler(std::string_view key);
  virtual base::Status HandleModule(std::string_view key, std::string_view value,
                                    std::string_view marker);
  virtual StreamEntryFn StreamEntryHandler(std::string_view key);
  virtual StreamGroupFn StreamGroupHandler(std::string_view key);
  virtual void HandleStreamEnding(std::string_view, uint64_t) {}
  virtual ArrayFn ArrayEntryHandler(std::string_view key);
  virtual void HandleArrayEnding(std::string_view, uint64_t, uint64_t) {}
  virtual base::Status HandleLibrary(std::string_view code);
};

// The reader state and its primitives, used by each kind's decoder.
class ValueReader {
 public:
  // limit: the largest uncompressed length of an LZF string (0: none).
  ValueReader(MemoryBuffer buf, uint64_t limit) : buf_(buf), limit_(limit) {}

  MemoryBuffer& buffer() { return buf_; }
  uint64_t limit() const { return limit_; }

  // A length and whether it is special (the low 6 bits of a 0xC0..0xFF byte).
  base::Result<std::pair<uint64_t, bool>> ReadLenSpecial();
  // A length whose special flag does not matter (counts, offsets): the number alone.
  base::Result<uint64_t> ReadLen();
  // A count of elements that each take at least `min_bytes` of what is left: a count the bytes
  // left cannot hold is refused before anything is read for it (kErrBadDataFormat).
  base::Result<uint64_t> ReadCount(uint64_t min_bytes = 1);
  // A string in any of its five forms.
  base::Result<Str> ReadString();
  base::Result<uint8_t> ReadUint8();
  base::Result<uint16_t> ReadUint16();
  base::Result<uint32_t> ReadUint32();
  base::Result<uint64_t> ReadUint64();
  base::Result<uint32_t> ReadUint32BE();
  base::Result<uint64_t> ReadUint64BE();

 private:
  MemoryBuffer buf_;
  uint64_t limit_;
};

// Decodes one value body (type byte first) into the handler. An empty body is "EOF"; bytes
// after the value are ignored.
base::Status ReadValue(std::string_view key, std::string_view body, ValueHandler& handler,
                       uint64_t limit);
// The decoder of one type byte.
base::Status ReadObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h);

// Reads the library records of a function payload body, handing each code to fn.
base::Status ReadFunctions(std::string_view body,
                           const std::function<base::Status(std::string_view code)>& fn);

// The decoders of each kind (each in its kind's file).
base::Status ReadStringObject(ValueReader& r, std::string_view key, ValueHandler& h);
base::Status ReadListObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h);
base::Status ReadSetObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h);
base::Status ReadZsetObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h);
base::Status ReadHashObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h);
base::Status ReadStreamObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h);
base::Status ReadArrayObject(ValueReader& r, std::string_view key, ValueHandler& h);
base::Status ReadModuleObject(ValueReader& r, std::string_view key, ValueHandler& h);

// The number texts inside values (scores, expiries, stream numbers): the whole text must be
// a decimal number; else the error 'parsing "<text>": invalid syntax'.
base::Result<double> ParseFloatText(std::string_view text);
base::Result<int64_t> ParseIntText(std::string_view text);

}  // namespace kv::rdb
