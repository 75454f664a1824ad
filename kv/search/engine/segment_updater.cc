/*
 * Carries a writer's segments from creation through commit and merging to the saved index
 * metadata, and reads and writes the small JSON anchor stored as that metadata's payload. A commit
 * applies deletes to the entries, installs them as the committed register, saves the metadata and
 * then looks for merges; adding a segment looks for merges too. The last saved metadata and
 * sequence are kept in memory, because a merge of committed segments must save again under the
 * same stamp and sequence.
 */
#include "kv/search/engine/segment_updater.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>

#include "kv/search/engine/fts/error.h"

namespace search {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Reads the anchor's JSON, noting what the anchor needs and where the text departs from it.
struct AnchorHandler {
  // Boost.JSON's parser requires these four limits of its handler; the largest size_t leaves them
  // without practical effect.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  enum class Top { kNone, kObject, kArray, kScalar };
  Top top = Top::kNone;
  // 0 outside the top value, 1 directly inside the top object or array. Values deeper than 1 are
  // passed over.
  int depth = 0;
  std::string key;
  int seq_members = 0;
  size_t array_elements = 0;
  bool have_value = false;
  bool wrong_type = false;
  uint64_t value = 0;

  // A value at the anchor's own level: a member's value or an array element.
  void Level1(bool is_unsigned, uint64_t v) {
    if (top == Top::kObject) {
      // Other members are ignored: in `{"a":1,"committed_seq":7}` the 1 is dropped here and the 7
      // is counted and stored.
      if (key != "committed_seq") return;
      ++seq_members;
    } else {
      ++array_elements;
    }
    if (is_unsigned) {
      have_value = true;
      value = v;
    } else {
      wrong_type = true;
    }
  }
  bool Scalar(bool is_unsigned, uint64_t v) {
    if (depth == 0) {
      top = Top::kScalar;
    } else if (depth == 1) {
      Level1(is_unsigned, v);
    }
    return true;
  }
  bool Begin(Top kind) {
    if (depth == 0) {
      top = kind;
    } else if (depth == 1) {
      // A nested container counts as one value of the wrong type, so `{"committed_seq":[7]}` sets
      // `wrong_type` and the inner 7, at depth 2, is not read.
      Level1(false, 0);
    }
    ++depth;
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return Begin(Top::kArray); }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_object_begin(error_code&) { return Begin(Top::kObject); }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return Scalar(false, 0); }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    // The parser may deliver a key in pieces, with the last one going to on_key, so both callbacks
    // append.
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      // The member's value follows; the next key starts afresh.
      pending_key_reset = true;
    }
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code&) {
    // A negative number is reported as not unsigned, and Level1 then discards the cast value.
    // Numbers above the int64 range arrive through on_uint64 instead.
    return Scalar(i >= 0, static_cast<uint64_t>(i));
  }
  bool on_uint64(uint64_t u, string_view, error_code&) { return Scalar(true, u); }
  bool on_double(double, string_view, error_code&) { return Scalar(false, 0); }
  bool on_bool(bool, error_code&) { return Scalar(false, 0); }
  bool on_null(error_code&) { return Scalar(false, 0); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool pending_key_reset = false;
};

[[noreturn]] void Invalid(std::string_view payload, const std::string& why) {
  throw fts::InvalidArgument(
      "search index meta carries an invalid commit anchor: " + std::string(payload) + ": " + why);
}

}  // namespace

std::string WriteCommitAnchor(const CommitAnchor& anchor) {
  std::string out;
  out.reserve(128);
  out += "{\"committed_seq\":";
  out += std::to_string(anchor.committed_seq);
  out += "}";
  return out;
}

CommitAnchor ParseCommitAnchor(std::string_view payload) {
  // The key collected by the handler belongs to the member being read: clear it before each new
  // key by watching for keys at the anchor's level.
  struct Handler : AnchorHandler {
    // This hides the base function rather than overriding it; it takes effect because the parser
    // is instantiated with Handler itself. Clearing waits for the next key because the value
    // callback in between still compares `key`.
    bool on_key_part(string_view s, std::size_t n, error_code& ec) {
      if (depth == 1 && pending_key_reset) {
        key.clear();
        pending_key_reset = false;
      }
      return AnchorHandler::on_key_part(s, n, ec);
    }
    bool on_key(string_view s, std::size_t n, error_code& ec) {
      if (depth == 1 && pending_key_reset) {
        key.clear();
        pending_key_reset = false;
      }
      return AnchorHandler::on_key(s, n, ec);
    }
  };
  boost::json::basic_parser<Handler> parser{boost::json::parse_options{}};
  error_code ec;
  // `false` tells the parser that no more input follows, so a truncated text is an error. Text
  // after a complete value shows up as `used` falling short of the payload size.
  const size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  if (ec) Invalid(payload, ec.message());
  if (used != payload.size()) Invalid(payload, "trailing characters");
  const Handler& h = parser.handler();
  switch (h.top) {
    case AnchorHandler::Top::kObject:
      if (h.seq_members == 0) Invalid(payload, "missing member `committed_seq`");
      if (h.seq_members > 1) Invalid(payload, "duplicate member `committed_seq`");
      break;
    // The one-element array form is accepted as well: `[7]` gives the sequence 7, while `[]` and
    // `[7,8]` are refused.
    case AnchorHandler::Top::kArray:
      if (h.array_elements != 1) Invalid(payload, "expected an array of one element");
      break;
    default:
      Invalid(payload, "expected an object with the member `committed_seq`");
  }
  if (h.wrong_type || !h.have_value) {
    Invalid(payload, "`committed_seq` is not an unsigned 64-bit integer");
  }
  return CommitAnchor{h.value};
}

uint64_t ReadCommitAnchor(const fts::IndexMeta& meta) {
  if (!meta.payload) return 0;
  return ParseCommitAnchor(*meta.payload).committed_seq;
}

SameThreadSegmentUpdater::SameThreadSegmentUpdater(fts::Index index, Stamper stamper,
                                                   const fts::DeleteCursor& cursor, bool empty)
    : index_(std::move(index)), stamper_(std::move(stamper)) {
  std::vector<fts::SegmentMeta> segments = index_.SearchableSegmentMetas();
  active_ = index_.LoadMetas();
  committed_seq_ = ReadCommitAnchor(active_);
  // Only the register starts empty. The loaded metadata and its sequence stay in force until the
  // next SaveMetas, and an invalid stored anchor has already thrown above.
  if (empty) segments.clear();
  manager_ = SameThreadSegmentManager::FromSegments(segments, cursor);
  merge_policy_.set_min_num_segments(8);
  merge_policy_.set_max_docs_before_merge(10'000'000);
  merge_policy_.set_min_layer_size(10'000);
  merge_policy_.set_level_log_size(0.75);
  merge_policy_.set_del_docs_ratio_before_merge(1.0f);
}

void SameThreadSegmentUpdater::AddSegment(fts::SegmentEntry entry) {
  manager_.AddSegment(std::move(entry));
  // Merging runs before the call returns, so the new segment may already have been replaced by a
  // merged one.
  RunMerges();
}

uint64_t SameThreadSegmentUpdater::Commit(uint64_t stamp, uint64_t sequence) {
  std::vector<fts::SegmentEntry> entries = manager_.SegmentEntries();
  // The deletes are advanced on a copied list, and the registers are replaced only after every
  // entry has succeeded.
  for (fts::SegmentEntry& e : entries) fts::AdvanceDeletes(index_, e, stamp);
  manager_.Commit(std::move(entries));
  SaveMetas(stamp, sequence);
  RunMerges();
  return stamp;
}

void SameThreadSegmentUpdater::SaveMetas(uint64_t stamp, uint64_t sequence) {
  const std::string anchor = WriteCommitAnchor(CommitAnchor{sequence});
  // This also drops fully deleted segments from the register, so the register and the saved list
  // agree.
  std::vector<fts::SegmentMeta> segments = manager_.CommittedSegmentMetas();
  std::stable_sort(segments.begin(), segments.end(),
                   [](const fts::SegmentMeta& a, const fts::SegmentMeta& b) {
                     // Largest segment first; the stable sort keeps register order among segments
                     // of equal size.
                     return a.max_doc() > b.max_doc();
                   });
  fts::IndexMeta meta;
  meta.settings = index_.settings();
  meta.segments = std::move(segments);
  meta.schema = index_.schema();
  meta.opstamp = stamp;
  meta.payload = anchor;
  // Saving comes before the two assignments below, so if it throws, `active_` and `committed_seq_`
  // still describe the previous save.
  index_.SaveMetas(meta);
  active_ = std::move(meta);
  committed_seq_ = sequence;
}

void SameThreadSegmentUpdater::RunMerges() {
  for (;;) {
    auto [committed, uncommitted] = manager_.GetMergeableSegments();
    auto lone_clean = [](std::vector<fts::SegmentMeta>& list) {
      // A single segment without deletes would gain nothing from a merge; a single one with
      // deletes is still offered to the policy.
      if (list.size() == 1 && !list[0].has_deletes()) list.clear();
    };
    lone_clean(committed);
    lone_clean(uncommitted);
    // Each pass takes a stamp from the shared counter, even when no candidate turns up.
    const uint64_t pass_stamp = TakeStamp(stamper_);
    std::vector<std::pair<fts::MergeCandidate, uint64_t>> candidates;
    // The policy is asked about each register separately because StartMerge refuses ids that span
    // both.
    for (auto& c : merge_policy_.ComputeMergeCandidates(uncommitted)) {
      candidates.emplace_back(std::move(c), pass_stamp);
    }
    for (auto& c : merge_policy_.ComputeMergeCandidates(committed)) {
      // Committed segments are merged only up to the stamp of the last save, so the merged segment
      // matches the commit it belongs to.
      candidates.emplace_back(std::move(c), active_.opstamp);
    }
    bool merged_any = false;
    for (const auto& [candidate, target] : candidates) {
      try {
        std::vector<fts::SegmentEntry> entries = manager_.StartMerge(candidate.segment_ids);
        std::optional<fts::SegmentEntry> merged =
            fts::MergeSegments(index_, std::move(entries), target);
        if (manager_.EndMerge(candidate.segment_ids, std::move(merged))) {
          // Only the segment list has changed, so the stamp and sequence of the last commit are
          // written again.
          SaveMetas(active_.opstamp, committed_seq_);
        }
        merged_any = true;
      } catch (const fts::FtsError&) {
        // A failed merge leaves its segments as they were.
      }
    }
    // A merged segment can itself become a candidate, hence another pass after any success. A pass
    // in which every merge fails ends the loop instead of retrying forever.
    if (!merged_any) return;
  }
}

fts::GarbageCollectionResult SameThreadSegmentUpdater::GarbageCollect() {
  fts::Index index = index_;
  // The living files are passed as a callback, so the directory obtains the list during its own
  // collection. The local `index` outlives that call.
  return index.directory().GarbageCollect([&] { return index.LivingFiles(); });
}

}  // namespace search
