// Stream ids: two unsigned 64-bit parts (milliseconds, sequence). Clients see the reply form
// "ms-seq"; inside the store every id is the 42-byte disk form "D" + 20 digits + "-" + 20
// digits, whose byte order is id order, so comparisons, bounds and binary searches are plain
// byte comparisons and an entry's disk id names its stored field directly.
//
// Pure functions (generateId reads the clock); safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::store {

using StreamTime = uint64_t;

inline constexpr uint64_t kMaxStreamPart = UINT64_MAX;
inline constexpr size_t kDiskStreamIdLen = 42;
// Orders before every disk id: the predecessor of 0-0 and the id of a missing stream.
inline constexpr std::string_view kNoStreamId = "D";
// Orders after every disk id: the successor of the largest id, where nothing can be stored.
inline constexpr std::string_view kPastLastStreamId = "E";

inline constexpr std::string_view kInvalidStreamIdText = "ERR invalid stream id";
inline constexpr std::string_view kEmptyDiskStreamIdText =
    "unexpected error disk stream id is empty";
inline constexpr std::string_view kStreamIdExhaustedText =
    "ERR The stream has exhausted the last possible ID, unable to add more items";

struct StreamId {
  uint64_t ms = 0;
  uint64_t seq = 0;
  friend bool operator==(const StreamId&, const StreamId&) = default;
  friend bool operator<(const StreamId& a, const StreamId& b) {
    return a.ms != b.ms ? a.ms < b.ms : a.seq < b.seq;
  }
};

// "%d-%d".
std::string FormatStreamId(uint64_t ms, uint64_t seq);
inline std::string FormatStreamId(StreamId id) { return FormatStreamId(id.ms, id.seq); }
// FormatStreamId's text assigned to `out`, keeping its room.
void AssignStreamId(std::string& out, StreamId id);
// "D%020d-%020d".
std::string FormatDiskStreamId(uint64_t ms, uint64_t seq);
inline std::string FormatDiskStreamId(StreamId id) { return FormatDiskStreamId(id.ms, id.seq); }
// The disk form written into kDiskStreamIdLen bytes at out.
void PutDiskStreamId(char* out, uint64_t ms, uint64_t seq);
// The reply form ("%d-%d") of the well-formed disk id at `disk` (kDiskStreamIdLen bytes, as
// PutDiskStreamId writes it) assigned to `out`, keeping its room: its digits are copied without
// dividing again.
void AssignStreamIdOfDisk(std::string& out, const char* disk);
// The disk id of 0-0.
const std::string& ZeroDiskStreamId();

// A disk stream id held inside a stream value or its cache: every append writes the stream's
// last trimmed and maximum deleted ids into the meta head and puts the entry's id into the
// cache, and a text on a heap block of its own costs an allocation, or a cache miss on each
// read for a stream not used lately. Ids of the disk form's size are kept in place; any other
// text (read from storage) is kept as it is, beside them.
class StreamIdText {
 public:
  StreamIdText() { std::memcpy(id_, ZeroDiskStreamId().data(), kDiskStreamIdLen); }
  StreamIdText(std::string_view s) { assign(s); }  // NOLINT: stands for the text
  StreamIdText(const StreamIdText& o) { assign(o.view()); }
  StreamIdText& operator=(const StreamIdText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  StreamIdText(StreamIdText&& o) noexcept : other_(std::move(o.other_)) {
    std::memcpy(id_, o.id_, kDiskStreamIdLen);
  }
  StreamIdText& operator=(StreamIdText&& o) noexcept {
    std::memmove(id_, o.id_, kDiskStreamIdLen);
    other_ = std::move(o.other_);
    return *this;
  }
  StreamIdText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }

  std::string_view view() const {
    return other_ ? std::string_view(*other_) : std::string_view(id_, kDiskStreamIdLen);
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  friend bool operator==(const StreamIdText& a, const StreamIdText& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const StreamIdText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const StreamIdText& t);

 private:
  void assign(std::string_view s) {
    if (s.size() == kDiskStreamIdLen) {
      std::memmove(id_, s.data(), kDiskStreamIdLen);
      other_.reset();
    } else {
      other_ = std::make_unique<std::string>(s);
    }
  }

  char id_[kDiskStreamIdLen];
  std::unique_ptr<std::string> other_;  // a text of another size, when one was read
};

// Reads a well-formed 42-byte disk id without allocating; false for anything else.
bool DecodeDiskStreamId(std::string_view disk, StreamId* out);

// One part ("5": the default sequence) or two ("5-3"); "ERR invalid stream id" otherwise.
base::Result<StreamId> ParseStreamId(std::string_view text, uint64_t default_seq);
// Exactly two parts.
base::Result<StreamId> ParseCompleteStreamId(std::string_view text);

struct XAddId {
  StreamId id;
  bool auto_seq = false;  // the sequence part was "*"
};
// "5", "5-3" or "5-*"; parts after the second are ignored.
base::Result<XAddId> ParseStreamIdForXAdd(std::string_view text);

// The automatic id after (last_ms, last_seq) at wall-clock time now_ms: (now, 0) when the
// clock is past the last id, else the next sequence of the last millisecond (the next
// millisecond once its sequences are used up). Fails only after the largest possible id.
base::Result<StreamId> generateId(uint64_t last_ms, uint64_t last_seq, uint64_t now_ms);
base::Result<StreamId> generateId(uint64_t last_ms, uint64_t last_seq);

// The smallest id above the given one, as a disk id; the text may be a reply-form or a disk
// id. Above the largest id it gives kPastLastStreamId.
base::Result<std::string> NextDiskStreamId(std::string_view text, uint64_t default_seq);
// The largest id below the given one; "D" below 0-0.
base::Result<std::string> PreviousDiskStreamId(std::string_view text, uint64_t default_seq);
base::Result<std::string> DiskStreamIdToResponseStreamId(std::string_view disk);
base::Result<std::string> StreamIdToDiskStreamId(std::string_view reply);

}  // namespace kv::store
