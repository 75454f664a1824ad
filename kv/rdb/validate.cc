/*
 * Checks a payload by reading it through a handler that stores no value, only what is needed to
 * spot a broken rule: names seen, an element count and the last stream id. The element functions
 * it hands to the reader share this state, and the first error one of them returns is the outcome
 * of the check. Emptiness can only be judged once the read has ended, so ValidateValue tests it
 * last. Nothing resets the state between values, so each call builds its own validator.
 */
#include "kv/rdb/validate.h"

#include <cmath>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "kv/errors/errors.h"
#include "kv/rdb/format.h"
#include "kv/rdb/module.h"
#include "kv/rdb/reader.h"
#include "kv/util/json/text.h"

namespace kv::rdb {

namespace {

base::Error bad() { return base::Error(std::string(kErrBadDataFormat)); }

using IdKey = std::pair<uint64_t, uint64_t>;

class validator final : public ValueHandler {
 public:
  explicit validator(uint64_t max_value_size) : max_value_size_(max_value_size) {}

  // Whether the value read was a collection that must hold an element and holds none.
  bool emptyCollection() const { return collection_ && elements_ == 0; }

  bool AllowPartialRead() override { return false; }
  base::Status HandleString(std::string_view, std::string_view) override { return base::Ok(); }

  ElementFn ListEntryHandler(std::string_view) override {
    // Set when the handler is requested, not at the first element, so a collection without
    // elements is still recognised as one. Streams and arrays leave the flag false and may be
    // empty.
    collection_ = true;
    return [this](std::string_view) -> base::Status {
      // List elements are counted but not compared, since a list may repeat a value.
      ++elements_;
      return base::Ok();
    };
  }
  ElementFn SetEntryHandler(std::string_view) override {
    collection_ = true;
    return [this](std::string_view member) { return name(member); };
  }
  ZsetFn ZsetEntryHandler(std::string_view) override {
    collection_ = true;
    return [this](std::string_view member, double score) -> base::Status {
      // Only NaN is refused; infinite scores pass.
      if (std::isnan(score)) return bad();
      return name(member);
    };
  }
  PairFn HashEntryHandler(std::string_view) override {
    collection_ = true;
    return [this](std::string_view field, std::string_view) { return name(field); };
  }
  HashExpFn HashWithExpEntryHandler(std::string_view) override {
    collection_ = true;
    return [this](std::string_view field, std::string_view, TimePoint) { return name(field); };
  }
  // A JSON document meets the JSON store's own length check and parser here: the store reads
  // the text only once the key it replaces is gone. Other modules are refused by the reader.
  base::Status HandleModule(std::string_view, std::string_view text,
                            std::string_view marker) override {
    // Text under another marker passes here unexamined.
    if (marker != kJsonMarker) return base::Ok();
    if (max_value_size_ > 0 && text.size() > max_value_size_) {
      return errors::MaxValueSize(static_cast<int64_t>(max_value_size_),
                                  static_cast<int64_t>(text.size()));
    }
    // The parsed document is dropped; only whether parsing succeeds matters.
    auto parsed = util::json::Parse(text);
    if (!parsed.ok()) return parsed.error();
    return base::Ok();
  }
  // Sparse arrays are refused by RESTORE for their kind, not here.
  ArrayFn ArrayEntryHandler(std::string_view) override {
    return [](uint64_t, std::string_view) { return base::Ok(); };
  }
  base::Status HandleLibrary(std::string_view) override { return base::Ok(); }

  StreamEntryFn StreamEntryHandler(std::string_view) override {
    return [this](const StreamEntry& e) -> base::Status {
      const IdKey id{e.ID.Millis, e.ID.Seq};
      // Pairs compare by milliseconds first, then sequence: after 5-9, 6-0 passes, while 5-9 again
      // or 5-8 is refused. have_last_ lets the first entry through without a predecessor.
      if (id == IdKey{0, 0} || (have_last_ && !(last_ < id))) return bad();
      // Value alternates fields and values, so an odd count would leave a field without its value.
      if (e.Value.empty() || e.Value.size() % 2 != 0) return bad();
      last_ = id;
      have_last_ = true;
      return base::Ok();
    };
  }

  StreamGroupFn StreamGroupHandler(std::string_view) override {
    return [this](const StreamConsumerGroup& g) -> base::Status {
      // Group names are kept in the validator because each group arrives in a separate call.
      if (!groups_.insert(g.Name).second) return bad();
      // These two sets live for one group only, so another group may reuse a consumer name or hold
      // the same pending id. Views suffice here, as the names belong to g, which outlives the
      // call.
      absl::flat_hash_set<std::string_view> consumers;
      absl::flat_hash_set<IdKey> pending;
      for (const StreamConsumer& c : g.Consumers) {
        if (!consumers.insert(c.Name).second) return bad();
        for (const StreamPendingEntry& p : c.PendingEntries) {
          // The set spans the group's consumers, so id 7-0 under two of them is refused just as
          // when one lists it twice.
          if (!pending.insert(IdKey{p.Entry.ID.Millis, p.Entry.ID.Seq}).second) return bad();
        }
      }
      return base::Ok();
    };
  }

 private:
  // A member or field name: each may appear once.
  base::Status name(std::string_view n) {
    ++elements_;
    // The set keeps its own std::string, so the test does not depend on how long the reader's view
    // stays valid. For a, b, a the third insertion fails.
    if (!names_.emplace(n).second) return bad();
    return base::Ok();
  }

  const uint64_t max_value_size_;
  bool collection_ = false;
  uint64_t elements_ = 0;
  absl::flat_hash_set<std::string> names_;
  absl::flat_hash_set<std::string> groups_;
  IdKey last_{0, 0};
  bool have_last_ = false;
};

}  // namespace

base::Status ValidateValue(std::string_view body, uint64_t lzf_limit, uint64_t max_value_size) {
  validator v(max_value_size);
  ZV_RETURN_IF_ERROR(ReadValue("", body, v, lzf_limit));
  if (v.emptyCollection()) return bad();
  return base::Ok();
}

}  // namespace kv::rdb
