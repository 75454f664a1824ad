/*
 * Measures a payload while it is read and stops at the first size over a limit. The verifier's
 * handlers turn each string, element, stream entry or group into a byte count, which is tested
 * against the value limit, a running total for the collection, or both, and is then added to
 * dataSize. Sizes are an accounting of contents plus fixed extras, not of memory used. VerifyValue
 * sets the entry, value and pending-list limits; the key, data and library limits keep their
 * unlimited defaults.
 */
#include "kv/rdb/verify.h"

#include <limits>
#include <memory>
#include <string>

#include "kv/rdb/reader.h"

namespace kv::rdb {

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
// 2^32 - 1, the largest length a 32-bit count can state.
constexpr int64_t kMaxStreamString = 4294967295LL;

// For a 12-byte value under a limit of 10 this gives "max value size is exceeded. current: 12,
// limit: 10".
base::Error limitError(std::string_view what, int64_t current, int64_t limit) {
  return base::Error("max " + std::string(what) + " size is exceeded. current: " +
                     std::to_string(current) + ", limit: " + std::to_string(limit));
}

// Lengths are made signed so that they compare with the int64_t limits without mixing signs.
int64_t len(std::string_view s) { return static_cast<int64_t>(s.size()); }

class verifier final : public ValueHandler {
 public:
  int64_t maxDataSize = kNoLimit;
  // Zero in these limits is a real limit, not "none": anything larger than zero bytes would be
  // refused, so they must be set before reading.
  int64_t maxEntrySize = 0;
  int64_t maxValueSize = 0;
  int64_t maxKeySize = kNoLimit;
  int64_t maxStreamPELSize = 0;
  bool allowPartialVerify = false;
  int64_t dataSize = 0;
  int64_t librarySize = 0;
  int64_t maxLibrarySize = kNoLimit;

  bool AllowPartialRead() override { return allowPartialVerify; }

  base::Status HandleString(std::string_view key, std::string_view value) override {
    // The order of the tests decides which error is reported when several limits are exceeded. A
    // size equal to its limit passes.
    if (len(key) > maxKeySize) return limitError("key", len(key), maxKeySize);
    if (len(value) > maxValueSize) return limitError("value", len(value), maxValueSize);
    if (len(value) > maxEntrySize) return limitError("entry", len(value), maxEntrySize);
    return addData(len(key) + len(value));
  }

  ElementFn ListEntryHandler(std::string_view key) override {
    return collection<std::string_view>(key, [](std::string_view v) { return len(v); });
  }
  ElementFn SetEntryHandler(std::string_view key) override {
    return collection<std::string_view>(key, [](std::string_view v) { return len(v); });
  }
  ZsetFn ZsetEntryHandler(std::string_view key) override {
    // A score counts as 8 bytes whatever its value, so member "ab" adds 10.
    return collection<std::string_view, double>(
        key, [](std::string_view m, double) { return len(m) + 8; });
  }
  PairFn HashEntryHandler(std::string_view key) override {
    return collection<std::string_view, std::string_view>(
        key, [](std::string_view f, std::string_view v) { return len(f) + len(v); });
  }
  HashExpFn HashWithExpEntryHandler(std::string_view key) override {
    return collection<std::string_view, std::string_view, TimePoint>(
        key, [](std::string_view f, std::string_view v, TimePoint) { return len(f) + len(v) + 8; });
  }
  ArrayFn ArrayEntryHandler(std::string_view key) override {
    return collection<uint64_t, std::string_view>(
        key, [](uint64_t, std::string_view v) { return len(v) + 8; });
  }

  base::Status HandleModule(std::string_view key, std::string_view value,
                            std::string_view) override {
    if (len(key) > maxKeySize) return limitError("key", len(key), maxKeySize);
    // Module text is held to the entry limit as one whole, with no separate test against the value
    // limit.
    if (len(value) > maxEntrySize) return limitError("entry", len(value), maxEntrySize);
    return addData(len(key) + len(value));
  }

  StreamEntryFn StreamEntryHandler(std::string_view key) override {
    // A handler factory can return only a function, so a key error is carried by a function that
    // answers every entry with it.
    if (auto st = keyAndData(key); !st.ok()) {
      base::Error e = st.error();
      return [e](const StreamEntry&) -> base::Status { return e; };
    }
    return [this](const StreamEntry& entry) -> base::Status {
      // An entry with field "a" and value "12" counts 16 + 1 + 2 = 19.
      int64_t s = 16;
      for (const std::string& t : entry.Value) {
        if (len(t) > kMaxStreamString) {
          return limitError("stream string item", len(t), kMaxStreamString);
        }
        s += len(t);
      }
      if (s > maxValueSize) return limitError("value", s, maxValueSize);
      return addData(s);
    };
  }

  StreamGroupFn StreamGroupHandler(std::string_view) override {
    // The total covers all groups of the stream. It is shared because copies of a std::function
    // must add to the same counter.
    auto total = std::make_shared<int64_t>(0);
    return [this, total](const StreamConsumerGroup& g) -> base::Status {
      if (len(g.Name) > kMaxStreamString) {
        return limitError("stream string item", len(g.Name), kMaxStreamString);
      }
      // Example: group "g" with consumer "c" and one pending entry holding "f" and "v" counts (1 +
      // 24) + (1 + 16) + (32 + 2) = 76.
      int64_t size = len(g.Name) + 24;
      for (const StreamConsumer& c : g.Consumers) {
        if (len(c.Name) > kMaxStreamString) {
          return limitError("stream string item", len(c.Name), kMaxStreamString);
        }
        int64_t pel = static_cast<int64_t>(c.PendingEntries.size());
        // The limit is on entries per consumer, not per group, and is tested before their contents
        // are added up.
        if (pel > maxStreamPELSize) return limitError("stream pel", pel, maxStreamPELSize);
        size += len(c.Name) + 16;
        for (const StreamPendingEntry& p : c.PendingEntries) {
          int64_t e = 32;
          for (const std::string& t : p.Entry.Value) {
            if (len(t) > kMaxStreamString) {
              return limitError("stream string item", len(t), kMaxStreamString);
            }
            e += len(t);
          }
          // Each pending entry must also fit the value limit by itself, its fixed 32 included.
          if (e > maxValueSize) return limitError("value", e, maxValueSize);
          size += e;
        }
      }
      *total += size;
      // The group reaches the data total only after the sum of the groups so far has passed the
      // entry limit.
      if (*total > maxEntrySize) return limitError("entry", *total, maxEntrySize);
      return addData(size);
    };
  }

  base::Status HandleLibrary(std::string_view code) override {
    // Library sizes add up over calls, so the limit applies to all libraries together.
    librarySize += len(code);
    if (librarySize > maxLibrarySize) return limitError("library", librarySize, maxLibrarySize);
    return base::Ok();
  }

 private:
  base::Status addData(int64_t n) {
    // The sum is kept even when it exceeds the limit, so the error reports the total with the
    // offending item included.
    dataSize += n;
    if (dataSize > maxDataSize) return limitError("data", dataSize, maxDataSize);
    return base::Ok();
  }

  base::Status keyAndData(std::string_view key) {
    if (len(key) > maxKeySize) return limitError("key", len(key), maxKeySize);
    return addData(len(key));
  }

  // The element function of a collection: each element's size is tested against the value
  // limit, the collection's running total against the entry limit, the data total last.
  template <typename... A, typename SizeFn>
  std::function<base::Status(A...)> collection(std::string_view key, SizeFn size_of) {
    // The key is counted once, when the handler is requested; a failure is reported when the first
    // element arrives.
    if (auto st = keyAndData(key); !st.ok()) {
      base::Error e = st.error();
      return [e](A...) -> base::Status { return e; };
    }
    // Held by pointer so that copies of the returned function share one total, and each requested
    // handler starts from zero.
    auto total = std::make_shared<int64_t>(0);
    return [this, total, size_of](A... args) -> base::Status {
      int64_t s = size_of(args...);
      if (s > maxValueSize) return limitError("value", s, maxValueSize);
      *total += s;
      if (*total > maxEntrySize) return limitError("entry", *total, maxEntrySize);
      return addData(s);
    };
  }
};

}  // namespace

base::Status VerifyValue(std::string_view body, int64_t max_entry_size, int64_t max_value_size,
                         int64_t max_stream_pel_size) {
  verifier v;
  // Limits of zero or less are replaced before reading, because the verifier itself would take
  // zero literally.
  v.maxEntrySize = max_entry_size > 0 ? max_entry_size : kDefaultVerifyEntrySize;
  v.maxValueSize = max_value_size > 0 ? max_value_size : kDefaultVerifyValueSize;
  v.maxStreamPELSize = max_stream_pel_size > 0 ? max_stream_pel_size : kDefaultVerifyStreamPEL;
  // The entry limit also bounds the uncompressed length of a compressed string, so an oversized
  // one can be refused by its length. It is positive here, so it never means "no limit".
  return ReadValue("", body, v, static_cast<uint64_t>(v.maxEntrySize));
}

}  // namespace kv::rdb
