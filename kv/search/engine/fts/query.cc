/*
 * Runs queries against one segment at a time. The factory functions at the end build a tree of
 * nodes, and Evaluate on each node fills a DocScores with ascending document numbers and their
 * scores. SearchStats supplies figures summed over all segments, so scores from different segments
 * compare. Term and phrase nodes score with Bm25; fuzzy, regex and range nodes scan a field's part
 * of the dictionary and give each hit 1.0 through ConstantUnion. Boolean and phrase-prefix nodes
 * merge their parts' lists in step, which works only while every list is sorted and free of
 * duplicates.
 */
#include "kv/search/engine/fts/query.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "kv/search/engine/fts/error.h"
#include "kv/shared/unicode/unicode.h"

namespace fts {

// Counts use max_doc, and the averages divide by the same total. avg_norm_ gets its size before
// the early return, so a searcher without documents yields zeros and no division by zero.
SearchStats::SearchStats(const Searcher& searcher) : searcher_(searcher) {
  size_t fields = 0;
  for (const auto& s : searcher.segments()) {
    total_docs_ += s->max_doc();
    fields = std::max(fields, s->core().schema().size());
  }
  avg_norm_.assign(fields, 0);
  if (total_docs_ == 0) return;
  for (size_t f = 0; f < fields; ++f) {
    uint64_t sum = 0;
    for (const auto& s : searcher.segments()) sum += s->core().NormSum(static_cast<uint32_t>(f));
    avg_norm_[f] = static_cast<double>(sum) / static_cast<double>(total_docs_);
  }
}

double SearchStats::AverageNorm(uint32_t field) const {
  return field < avg_norm_.size() ? avg_norm_[field] : 0;
}

uint64_t SearchStats::DocFreq(std::string_view term_key) const {
  uint64_t n = 0;
  for (const auto& s : searcher_.segments()) {
    if (auto info = s->core().FindTerm(term_key)) n += info->doc_freq;
  }
  return n;
}

// Adding 1 inside the logarithm keeps the weight above zero even for a term found everywhere: with
// 10 documents, a term in 1 of them gives ln(7.33) = 1.99 and a term in all 10 gives ln(1.048) =
// 0.05.
double SearchStats::Idf(std::string_view term_key) const {
  const double n = static_cast<double>(DocFreq(term_key));
  const double total = static_cast<double>(total_docs_);
  return std::log(1.0 + (total - n + 0.5) / (n + 0.5));
}

// The first four bytes of a key are the field number, so a key must have at least four; substr
// throws on a shorter one. A backslash is escaped too, as \x5c, which keeps it apart from the
// escapes.
std::string DebugTerm(std::string_view key) {
  std::string out = std::to_string(TermField(key)) + ":";
  for (unsigned char c : key.substr(4)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

// An average of 0 means no length is known, and the ratio becomes 1. At average length and tf 1
// the result is idf; more occurrences raise it towards idf * (kBm25K1 + 1), its limit.
float Bm25(double idf, double tf, double norm, double avg) {
  const double len = avg > 0 ? norm / avg : 1.0;
  return static_cast<float>(idf * (tf * (kBm25K1 + 1)) /
                            (tf + kBm25K1 * (1 - kBm25B + kBm25B * len)));
}

// The terms of a field's dictionary in one segment: indexes [first, last).
std::pair<size_t, size_t> FieldTerms(const SegmentCore& core, uint32_t field) {
  // Keys sort by field number first, so the empty text of the next field marks the end of this
  // one. A field without terms gives two equal indexes.
  return {core.LowerBound(TermKey(field, {})), core.LowerBound(TermKey(field + 1, {}))};
}

// Documents holding any of the terms at the indexes, with a constant score.
void ConstantUnion(const SegmentCore& core, const std::vector<size_t>& term_indexes,
                   DocScores& out) {
  uint64_t total = 0;
  for (size_t i : term_indexes) total += core.TermInfoAt(i).doc_freq;
  std::vector<uint32_t> docs;
  Posting p;
  // total counts a document once per term it holds, so it is an upper estimate. In a segment of
  // 1600 documents, more than 100 postings take the bit set of 25 words; 100 or fewer are
  // collected and sorted. Both ways give ascending documents without repeats.
  if (total > core.max_doc() / 16) {
    // Many postings: mark a bit set, read it in document order.
    std::vector<uint64_t> bits((core.max_doc() + 63) / 64, 0);
    for (size_t i : term_indexes) {
      PostingDecoder dec = core.Postings(core.TermKeyAt(i), core.TermInfoAt(i));
      dec.SkipPositions();
      while (dec.Next(p)) bits[p.doc >> 6] |= uint64_t{1} << (p.doc & 63);
    }
    for (size_t w = 0; w < bits.size(); ++w) {
      // x &= x - 1 clears the lowest set bit, so the loop runs once per document. Document 70 sits
      // in word 1 at bit 6 and comes back as 1 * 64 + 6.
      for (uint64_t x = bits[w]; x != 0; x &= x - 1) {
        docs.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(x))));
      }
    }
  } else {
    for (size_t i : term_indexes) {
      PostingDecoder dec = core.Postings(core.TermKeyAt(i), core.TermInfoAt(i));
      dec.SkipPositions();
      while (dec.Next(p)) docs.push_back(p.doc);
    }
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  }
  // This replaces the contents of out and does not append to it.
  out.docs = std::move(docs);
  out.scores.assign(out.docs.size(), 1.0f);
}

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(b);
      ++pos;
    } else {
      out.push_back(kv::unicode::DecodeUtf8(s, pos));
    }
  }
  return out;
}

class AllNode : public Query {
 public:
  // Deletes are not consulted here or in any other Evaluate of these nodes, so the lists range
  // over max_doc and can name deleted documents.
  void Evaluate(const SearchStats&, const SegmentReader& seg, DocScores& out) const override {
    out.docs.resize(seg.max_doc());
    for (uint32_t d = 0; d < seg.max_doc(); ++d) out.docs[d] = d;
    out.scores.assign(seg.max_doc(), 1.0f);
  }
  std::optional<uint64_t> FastCount(const SegmentReader& seg) const override {
    return seg.num_docs();
  }
  std::string Debug() const override { return "All"; }
};

class EmptyNode : public Query {
 public:
  void Evaluate(const SearchStats&, const SegmentReader&, DocScores&) const override {}
  std::string Debug() const override { return "Empty"; }
};

class TermNode : public Query {
 public:
  TermNode(std::string key, bool freqs) : key_(std::move(key)), freqs_(freqs) {}
  void Evaluate(const SearchStats& stats, const SegmentReader& seg, DocScores& out) const override {
    auto info = seg.core().FindTerm(key_);
    if (!info) return;
    const uint32_t field = TermField(key_);
    const double idf = stats.Idf(key_);
    const double avg = stats.AverageNorm(field);
    PostingDecoder dec = seg.core().Postings(key_, *info);
    dec.SkipPositions();
    Posting p;
    out.docs.reserve(info->doc_freq);
    out.scores.reserve(info->doc_freq);
    // Without frequencies the score depends on the field length alone: short lengths are
    // looked up in a table.
    float by_norm[64];
    if (!freqs_) {
      for (uint32_t n = 0; n < 64; ++n) by_norm[n] = Bm25(idf, 1, n, avg);
    }
    while (dec.Next(p)) {
      const uint32_t norm = seg.core().Norm(field, p.doc);
      // by_norm is filled only when frequencies are off, so freqs_ has to be tested before it is
      // read. Lengths of 64 or more are computed each time.
      out.Add(p.doc,
              !freqs_ && norm < 64 ? by_norm[norm] : Bm25(idf, freqs_ ? p.tf : 1, norm, avg));
    }
  }
  std::optional<uint64_t> FastCount(const SegmentReader& seg) const override {
    // doc_freq still includes deleted documents, so it is an exact count only in a segment without
    // deletes; otherwise nullopt says there is no quick answer.
    if (seg.deletes() && seg.deletes()->count() > 0) return std::nullopt;
    auto info = seg.core().FindTerm(key_);
    return info ? info->doc_freq : 0;
  }
  void CollectTerms(std::vector<std::string>& keys) const override { keys.push_back(key_); }
  std::string Debug() const override { return "Term(" + DebugTerm(key_) + ")"; }

 private:
  std::string key_;
  bool freqs_;
};

// The postings of one term with positions, flat.
struct TermPositions {
  std::vector<uint32_t> docs;
  std::vector<uint32_t> starts{0};  // positions of docs[k]: [starts[k], starts[k + 1])
  std::vector<uint32_t> positions;
};

void LoadPositions(const SegmentCore& core, std::string_view key, const TermInfo& info,
                   TermPositions& out) {
  // Expects an empty out, whose starts already holds one 0. Documents 3 and 9 with positions 1, 5
  // and 2 give docs {3, 9}, positions {1, 5, 2} and starts {0, 2, 3}; the extra last entry lets
  // the final document use starts[k + 1] as well.
  out.docs.reserve(info.doc_freq);
  out.starts.reserve(info.doc_freq + 1);
  PostingDecoder dec = core.Postings(key, info);
  Posting p;
  while (dec.Next(p)) {
    out.docs.push_back(p.doc);
    out.positions.insert(out.positions.end(), p.positions.begin(), p.positions.end());
    out.starts.push_back(static_cast<uint32_t>(out.positions.size()));
  }
}

struct PositionSpan {
  const uint32_t* begin;
  const uint32_t* end;
};

// How many start positions begin an ordered match of the lists within the slop.
uint32_t PhraseFreq(const std::vector<PositionSpan>& lists, uint32_t slop) {
  uint32_t freq = 0;
  const size_t n = lists.size();
  for (const uint32_t* s = lists[0].begin; s != lists[0].end; ++s) {
    const uint32_t start = *s;
    uint64_t prev = start;
    bool ok = true;
    for (size_t i = 1; i < n && ok; ++i) {
      // Taking the nearest later position in each list keeps the match as short as it can be from
      // this start. The spans must be ascending for the search to work.
      const uint32_t* it =
          std::upper_bound(lists[i].begin, lists[i].end, static_cast<uint32_t>(prev));
      if (it == lists[i].end) {
        ok = false;
      } else {
        prev = *it;
      }
    }
    // Each step moved at least one position on, so the subtraction cannot wrap. With lists {3, 10}
    // and {5, 11}, start 3 leaves a gap of 5 - 3 - 1 = 1 and start 10 a gap of 0: the result is 1
    // for slop 0 and 2 for slop 1.
    if (ok && prev - start - (n - 1) <= slop) ++freq;
  }
  return freq;
}

void RequirePositions(const SegmentCore& core, uint32_t field) {
  const Schema& schema = core.schema();
  if (field >= schema.size() || !schema.field(field).HasPositions()) {
    throw FtsError(ErrorKind::kSchema,
                   "Applied phrase query on field " +
                       (field < schema.size() ? schema.field(field).name : std::to_string(field)) +
                       ", which does not have positions indexed");
  }
}

// Phrase matches of the keys in one segment, scored with the sum of the terms' idf.
void EvaluatePhrase(const SearchStats& stats, const SegmentReader& seg,
                    const std::vector<std::string>& keys, uint32_t slop, DocScores& out) {
  const SegmentCore& core = seg.core();
  const uint32_t field = TermField(keys[0]);
  RequirePositions(core, field);
  std::vector<TermPositions> lists(keys.size());
  double idf = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    auto info = core.FindTerm(keys[k]);
    if (!info) return;
    LoadPositions(core, keys[k], *info, lists[k]);
    idf += stats.Idf(keys[k]);
  }
  const double avg = stats.AverageNorm(field);
  // One cursor per list after the first. Document numbers ascend in every list, so cursors only
  // move forward and the whole intersection is a single pass.
  std::vector<size_t> at(lists.size(), 0);
  std::vector<PositionSpan> pos(lists.size());
  auto span = [&](size_t list, size_t k) {
    const TermPositions& t = lists[list];
    return PositionSpan{t.positions.data() + t.starts[k], t.positions.data() + t.starts[k + 1]};
  };
  for (size_t k0 = 0; k0 < lists[0].docs.size(); ++k0) {
    const uint32_t doc = lists[0].docs[k0];
    bool all = true;
    for (size_t i = 1; i < lists.size() && all; ++i) {
      const auto& l = lists[i].docs;
      while (at[i] < l.size() && l[at[i]] < doc) ++at[i];
      all = at[i] < l.size() && l[at[i]] == doc;
    }
    if (!all) continue;
    pos[0] = span(0, k0);
    for (size_t i = 1; i < lists.size(); ++i) pos[i] = span(i, at[i]);
    const uint32_t freq = PhraseFreq(pos, slop);
    if (freq > 0) out.Add(doc, Bm25(idf, freq, core.Norm(field, doc), avg));
  }
}

std::string DebugKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + DebugTerm(keys[i]);
  return out;
}

class PhraseNode : public Query {
 public:
  PhraseNode(std::vector<std::string> keys, uint32_t slop) : keys_(std::move(keys)), slop_(slop) {}
  void Evaluate(const SearchStats& stats, const SegmentReader& seg, DocScores& out) const override {
    if (keys_.empty()) return;
    EvaluatePhrase(stats, seg, keys_, slop_, out);
  }
  void CollectTerms(std::vector<std::string>& keys) const override {
    keys.insert(keys.end(), keys_.begin(), keys_.end());
  }
  std::string Debug() const override {
    return "Phrase(" + DebugKeys(keys_) + " ~" + std::to_string(slop_) + ")";
  }

 private:
  std::vector<std::string> keys_;
  uint32_t slop_;
};

// Adds b into a: scores of common documents summed, the union kept sorted.
void UnionInto(DocScores& a, const DocScores& b, std::vector<uint32_t>* counts_a = nullptr) {
  // counts_a runs parallel to a and says how many lists each document came from; b adds 1.
  // Documents {1, 4} with counts {2, 1} joined with {4, 7} give {1, 4, 7} and {2, 2, 1}.
  DocScores out;
  std::vector<uint32_t> counts;
  out.docs.reserve(a.size() + b.size());
  out.scores.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  auto ca = [&](size_t k) { return counts_a ? (*counts_a)[k] : 1u; };
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a.docs[i] < b.docs[j])) {
      out.Add(a.docs[i], a.scores[i]);
      counts.push_back(ca(i));
      ++i;
    } else if (i == a.size() || b.docs[j] < a.docs[i]) {
      out.Add(b.docs[j], b.scores[j]);
      counts.push_back(1);
      ++j;
    } else {
      out.Add(a.docs[i], a.scores[i] + b.scores[j]);
      counts.push_back(ca(i) + 1);
      ++i;
      ++j;
    }
  }
  a = std::move(out);
  if (counts_a) *counts_a = std::move(counts);
}

class PhrasePrefixNode : public Query {
 public:
  explicit PhrasePrefixNode(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  void Evaluate(const SearchStats& stats, const SegmentReader& seg, DocScores& out) const override {
    if (keys_.empty()) return;
    const SegmentCore& core = seg.core();
    const std::string& prefix = keys_.back();
    std::vector<std::string> expansions;
    // The prefix includes the field bytes, so the run of matching keys stays inside the field. The
    // cap applies per segment and keeps the first expansions in dictionary order, so segments may
    // expand to different terms.
    for (size_t i = core.LowerBound(prefix);
         i < core.num_terms() && expansions.size() < kPhrasePrefixMaxExpansions; ++i) {
      std::string_view k = core.TermKeyAt(i);
      if (k.substr(0, prefix.size()) != prefix) break;
      expansions.emplace_back(k);
    }
    // Checked before the loop so that a field without positions fails even when the prefix has no
    // expansion here. A lone prefix needs no positions.
    if (keys_.size() > 1) RequirePositions(core, TermField(prefix));
    for (const auto& e : expansions) {
      DocScores part;
      if (keys_.size() == 1) {
        TermNode(e, true).Evaluate(stats, seg, part);
      } else {
        std::vector<std::string> keys(keys_.begin(), keys_.end() - 1);
        keys.push_back(e);
        EvaluatePhrase(stats, seg, keys, 0, part);
      }
      UnionInto(out, part);
    }
  }
  void CollectTerms(std::vector<std::string>& keys) const override {
    keys.insert(keys.end(), keys_.begin(), keys_.end() - 1);
  }
  std::string Debug() const override { return "PhrasePrefix(" + DebugKeys(keys_) + ")"; }

 private:
  std::vector<std::string> keys_;
};

class FuzzyNode : public Query {
 public:
  FuzzyNode(uint32_t field, std::string text, uint8_t distance, bool transposition, bool prefix)
      : field_(field),
        text_(std::move(text)),
        chars_(CodePoints(text_)),
        distance_(distance),
        transposition_(transposition),
        prefix_(prefix) {}

  void Evaluate(const SearchStats&, const SegmentReader& seg, DocScores& out) const override {
    if (distance_ > 2) {
      throw FtsError(ErrorKind::kInvalidArgument,
                     "An invalid argument was passed: 'Levenshtein distance of " +
                         std::to_string(distance_) + " is not supported (at most 2)'");
    }
    const SegmentCore& core = seg.core();
    auto [first, last] = FieldTerms(core, field_);
    std::vector<size_t> hits;
    Matcher m(*this);
    for (size_t i = first; i < last; ++i) {
      const std::string_view key = core.TermKeyAt(i);
      if (m.Within(key.substr(4))) {
        hits.push_back(i);
      } else if (m.dead_bytes() > 0) {
        // No term beginning with the dead prefix can match: go past them all.
        std::string next(key.substr(0, 4 + m.dead_bytes()));
        while (!next.empty() && static_cast<unsigned char>(next.back()) == 0xff) next.pop_back();
        // Nothing is left but field bytes, so no later term of the field lies beyond the dead
        // prefix.
        if (next.size() <= 4) break;
        // Raising the last byte gives the smallest key after every term with the dead prefix: for
        // "ca" it is "cb". i is set one short of the target because the loop adds one.
        next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
        const size_t to = core.LowerBound(next);
        if (to > i + 1) i = to - 1;
      }
    }
    ConstantUnion(core, hits, out);
  }

  std::string Debug() const override {
    return "Fuzzy(" + DebugTerm(TermKey(field_, text_)) + " d" + std::to_string(distance_) +
           (transposition_ ? " t" : "") + (prefix_ ? " prefix" : "") + ")";
  }

  // Restricted Damerau-Levenshtein over code points, one row per candidate character. Terms
  // come in dictionary order, so the rows of the prefix a term shares with the previous one
  // are kept; a prefix whose row exceeds the distance rejects every term that begins with it,
  // and (with prefix matching) a prefix within the distance accepts every such term.
  class Matcher {
   public:
    explicit Matcher(const FuzzyNode& q) : q_(q), n_(q.chars_.size()) {
      rows_.resize(n_ + 1);
      for (size_t i = 0; i <= n_; ++i) rows_[i] = static_cast<uint32_t>(i);
    }

    // Bytes of the candidate's prefix that no match can begin with, after Within refused it
    // for that prefix; 0 otherwise.
    size_t dead_bytes() const { return dead_bytes_; }

    bool Within(std::string_view term) {
      cand_.clear();
      ends_.clear();
      dead_bytes_ = 0;
      for (size_t pos = 0; pos < term.size();) {
        const auto b = static_cast<unsigned char>(term[pos]);
        if (b < 0x80) {
          cand_.push_back(b);
          ++pos;
        } else {
          cand_.push_back(kv::unicode::DecodeUtf8(term, pos));
        }
        ends_.push_back(pos);
      }
      size_t lcp = 0;
      while (lcp < cand_.size() && lcp < prev_.size() && cand_[lcp] == prev_[lcp]) ++lcp;
      // Rows depend only on the characters before them, so those past the shared prefix are void.
      // The swap then stores this term as the one the next call compares with, and it must come
      // before every return.
      valid_ = std::min(valid_, lcp);
      std::swap(prev_, cand_);
      const std::vector<char32_t>& c = prev_;
      const uint32_t d = q_.distance_;
      // The distance is at least the difference in length, so a 5-character query at distance 1
      // looks only at terms of 4 to 6 characters. dead_bytes_ stays 0, since a longer or shorter
      // term with the same beginning may still match.
      if (!q_.prefix_ && (c.size() > n_ + d || n_ > c.size() + d)) return false;
      // Dropping the whole query is already within the distance here, so every term matches: with
      // distance 1, a one-character query accepts all.
      if (q_.prefix_ && n_ <= d) return true;
      // A decided prefix among the kept rows.
      for (size_t j = 1; j <= valid_; ++j) {
        if (q_.prefix_ && Row(j)[n_] <= d) return true;
        if (mins_[j] > d) {
          dead_bytes_ = ends_[j - 1];
          return false;
        }
      }
      // Storage only grows, and the row width is fixed, so kept rows stay where they are found.
      // Row pointers are taken after this, since resizing can move the data.
      if (rows_.size() < (c.size() + 1) * (n_ + 1)) rows_.resize((c.size() + 1) * (n_ + 1));
      if (mins_.size() < c.size() + 1) mins_.resize(c.size() + 1);
      const auto& q = q_.chars_;
      for (size_t j = valid_ + 1; j <= c.size(); ++j) {
        uint32_t* row = Row(j);
        const uint32_t* prev = Row(j - 1);
        row[0] = static_cast<uint32_t>(j);
        uint32_t best = row[0];
        for (size_t i = 1; i <= n_; ++i) {
          const uint32_t cost = q[i - 1] == c[j - 1] ? 0 : 1;
          uint32_t v = std::min({prev[i] + 1, row[i - 1] + 1, prev[i - 1] + cost});
          // Two swapped neighbours cost one edit: query "ab" against "ba" takes Row(0)[0] + 1 = 1,
          // where the three plain edits give 2.
          if (q_.transposition_ && i > 1 && j > 1 && q[i - 1] == c[j - 2] && q[i - 2] == c[j - 1]) {
            v = std::min(v, Row(j - 2)[i - 2] + 1);
          }
          row[i] = v;
          best = std::min(best, v);
        }
        mins_[j] = best;
        // Set before the returns below, so a row that decides the match is kept and decides it at
        // once for the next term sharing it.
        valid_ = j;
        if (q_.prefix_ && row[n_] <= d) return true;
        // No later row can come back under the distance. A swap reaches two rows back for one
        // edit, but the row between is at most one above that row, so it gains nothing.
        if (best > d) {
          dead_bytes_ = ends_[j - 1];
          return false;
        }
      }
      return !q_.prefix_ && Row(c.size())[n_] <= d;
    }

   private:
    uint32_t* Row(size_t j) { return rows_.data() + j * (n_ + 1); }

    // A reference, so a matcher must not outlive its node.
    const FuzzyNode& q_;
    size_t n_;
    std::vector<uint32_t> rows_;  // rows of the kept prefix, row j at j * (n + 1)
    std::vector<uint32_t> mins_;  // the least entry of each kept row
    std::vector<char32_t> prev_, cand_;
    std::vector<size_t> ends_;  // byte end of each code point of the candidate
    size_t dead_bytes_ = 0;
    size_t valid_ = 0;  // rows 1..valid_ belong to the last candidate's prefix
  };

 private:
  uint32_t field_;
  std::string text_;
  // Has to stay declared after text_, since the constructor computes it from that member and
  // members are initialised in declaration order.
  std::vector<char32_t> chars_;
  uint8_t distance_;
  bool transposition_;
  bool prefix_;
};

class RegexNode : public Query {
 public:
  RegexNode(uint32_t field, const std::string& pattern) : field_(field), pattern_(pattern) {
    RE2::Options opts;
    opts.set_log_errors(false);
    re_ = std::make_unique<RE2>(pattern, opts);
    // A bad pattern fails when the query is built, not at the first search; the exception carries
    // the message, which is why logging is off.
    if (!re_->ok()) throw FtsError(ErrorKind::kInvalidArgument, re_->error());
  }
  void Evaluate(const SearchStats&, const SegmentReader& seg, DocScores& out) const override {
    const SegmentCore& core = seg.core();
    auto [first, last] = FieldTerms(core, field_);
    std::string lo, hi;
    // RE2 gives bounds of up to 16 bytes around everything the pattern can match, or false when it
    // finds none. In that case the whole field is scanned.
    bool narrowed = re_->PossibleMatchRange(&lo, &hi, 16);
    if (narrowed) {
      first = std::max(first, core.LowerBound(TermKey(field_, lo)));
    }
    std::vector<size_t> hits;
    for (size_t i = first; i < last; ++i) {
      std::string_view v = core.TermKeyAt(i).substr(4);
      if (narrowed && v > hi) break;
      if (RE2::FullMatch(v, *re_)) hits.push_back(i);
    }
    ConstantUnion(core, hits, out);
  }
  std::string Debug() const override {
    return "Regex(" + std::to_string(field_) + ":" + pattern_ + ")";
  }

 private:
  uint32_t field_;
  std::string pattern_;
  std::unique_ptr<RE2> re_;
};

class RangeNode : public Query {
 public:
  RangeNode(uint32_t field, Bound lower, Bound upper)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)) {}
  void Evaluate(const SearchStats&, const SegmentReader& seg, DocScores& out) const override {
    const SegmentCore& core = seg.core();
    auto [first, last] = FieldTerms(core, field_);
    if (lower_.kind != Bound::Kind::kUnbounded) {
      first = std::max(first, core.LowerBound(TermKey(field_, lower_.value)));
    }
    std::vector<size_t> hits;
    for (size_t i = first; i < last; ++i) {
      std::string_view v = core.TermKeyAt(i).substr(4);
      // LowerBound lands on the excluded value itself when it exists. With terms 3, 5 and 7 and
      // the range {3 TO 7], 3 is skipped and 5 and 7 are kept. Values compare as bytes, so their
      // encoding must sort like the values.
      if (lower_.kind == Bound::Kind::kExcluded && v == lower_.value) continue;
      if (upper_.kind == Bound::Kind::kIncluded && v > upper_.value) break;
      if (upper_.kind == Bound::Kind::kExcluded && v >= upper_.value) break;
      hits.push_back(i);
    }
    ConstantUnion(core, hits, out);
  }
  std::string Debug() const override {
    auto side = [](const Bound& b, const char* open, const char* inc, const char* exc) {
      if (b.kind == Bound::Kind::kUnbounded) return std::string(open);
      return std::string(b.kind == Bound::Kind::kIncluded ? inc : exc) +
             DebugTerm(std::string(4, '\0') + b.value).substr(2);
    };
    return "Range(" + std::to_string(field_) + " " + side(lower_, "*", "[", "{") + " TO " +
           side(upper_, "*", "]", "}") + ")";
  }

 private:
  uint32_t field_;
  Bound lower_, upper_;
};

class BooleanNode : public Query {
 public:
  BooleanNode(std::vector<std::pair<Occur, QueryPtr>> clauses, size_t min_should)
      : clauses_(std::move(clauses)), min_should_(min_should) {}

  void Evaluate(const SearchStats& stats, const SegmentReader& seg, DocScores& out) const override {
    // An empty optional means no must clause; an empty list means must clauses that matched
    // nothing. Only the first lets should clauses pick documents on their own.
    std::optional<DocScores> must;
    DocScores should;
    std::vector<uint32_t> should_counts;
    DocScores must_not;
    bool any_should = false;
    std::vector<DocScores> shoulds;
    for (const auto& [occur, q] : clauses_) {
      DocScores part;
      q->Evaluate(stats, seg, part);
      if (occur == Occur::kShould) {
        any_should = true;
        shoulds.push_back(std::move(part));
        continue;
      }
      switch (occur) {
        case Occur::kMust:
          if (!must) {
            must = std::move(part);
          } else {
            Intersect(*must, part);
          }
          break;
        case Occur::kShould:
          break;
        case Occur::kMustNot:
          UnionInto(must_not, part);
          break;
      }
    }
    if (!must && !any_should) return;
    UnionShoulds(seg.max_doc(), shoulds, should, should_counts);
    if (must) {
      // Should clauses add their scores to the required documents.
      size_t j = 0;
      for (size_t i = 0; i < must->size(); ++i) {
        const uint32_t d = must->docs[i];
        while (j < should.size() && should.docs[j] < d) ++j;
        uint32_t count = 0;
        float score = must->scores[i];
        if (j < should.size() && should.docs[j] == d) {
          count = should_counts[j];
          score += should.scores[j];
        }
        // With min_should_ 0 should clauses affect the score alone.
        if (count >= min_should_) out.Add(d, score);
      }
    } else {
      // Without a must clause at least one should clause has to match, even for a minimum of 0.
      const size_t need = std::max<size_t>(1, min_should_);
      for (size_t i = 0; i < should.size(); ++i) {
        if (should_counts[i] >= need) out.Add(should.docs[i], should.scores[i]);
      }
    }
    if (must_not.size() > 0) {
      DocScores kept;
      size_t j = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        while (j < must_not.size() && must_not.docs[j] < out.docs[i]) ++j;
        if (j < must_not.size() && must_not.docs[j] == out.docs[i]) continue;
        kept.Add(out.docs[i], out.scores[i]);
      }
      out = std::move(kept);
    }
  }

  void CollectTerms(std::vector<std::string>& keys) const override {
    for (const auto& [occur, q] : clauses_) {
      if (occur != Occur::kMustNot) q->CollectTerms(keys);
    }
  }

  std::string Debug() const override {
    std::string out = "Bool(";
    for (size_t i = 0; i < clauses_.size(); ++i) {
      if (i) out += ", ";
      out += clauses_[i].first == Occur::kMust      ? "+"
             : clauses_[i].first == Occur::kMustNot ? "-"
                                                    : "";
      out += clauses_[i].second->Debug();
    }
    if (min_should_ > 0) out += " min=" + std::to_string(min_should_);
    return out + ")";
  }

 private:
  // The union of the should clauses with summed scores (added in clause order) and the number
  // of clauses matching each document.
  static void UnionShoulds(uint32_t max_doc, std::vector<DocScores>& parts, DocScores& out,
                           std::vector<uint32_t>& counts) {
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    // Few or short lists are merged one by one; otherwise two arrays over the segment collect
    // sums. With 8000 documents and three clauses, the arrays are used from 1000 hits on. Both
    // ways add in clause order, so the rounding of the float sums is the same.
    if (parts.size() <= 2 || total < max_doc / 8) {
      for (const auto& p : parts) UnionInto(out, p, &counts);
      return;
    }
    std::vector<float> acc(max_doc, 0.0f);
    std::vector<uint32_t> cnt(max_doc, 0);
    for (const auto& p : parts) {
      for (size_t i = 0; i < p.size(); ++i) {
        acc[p.docs[i]] += p.scores[i];
        ++cnt[p.docs[i]];
      }
    }
    for (uint32_t d = 0; d < max_doc; ++d) {
      // Tested by count and not by score, since a matching document can score 0, for example under
      // a boost of 0.
      if (cnt[d] == 0) continue;
      out.Add(d, acc[d]);
      counts.push_back(cnt[d]);
    }
  }

  static void Intersect(DocScores& a, const DocScores& b) {
    DocScores out;
    size_t j = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      while (j < b.size() && b.docs[j] < a.docs[i]) ++j;
      if (j < b.size() && b.docs[j] == a.docs[i]) out.Add(a.docs[i], a.scores[i] + b.scores[j]);
    }
    a = std::move(out);
  }

  std::vector<std::pair<Occur, QueryPtr>> clauses_;
  size_t min_should_;
};

class BoostNode : public Query {
 public:
  BoostNode(QueryPtr inner, float factor) : inner_(std::move(inner)), factor_(factor) {}
  void Evaluate(const SearchStats& stats, const SegmentReader& seg, DocScores& out) const override {
    inner_->Evaluate(stats, seg, out);
    // Scales everything in out, so out must come in empty.
    for (float& s : out.scores) s *= factor_;
  }
  void CollectTerms(std::vector<std::string>& keys) const override { inner_->CollectTerms(keys); }
  std::string Debug() const override {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", static_cast<double>(factor_));
    return "Boost(" + inner_->Debug() + " ^" + buf + ")";
  }

 private:
  QueryPtr inner_;
  float factor_;
};

}  // namespace

// Callers see only the Query interface; the node classes stay private to this file. Of these
// functions RegexQuery alone validates its input; a fuzzy distance above 2 is reported by
// Evaluate.
QueryPtr AllQuery() { return std::make_unique<AllNode>(); }
QueryPtr EmptyQuery() { return std::make_unique<EmptyNode>(); }
QueryPtr TermQuery(std::string term_key, bool with_freqs) {
  return std::make_unique<TermNode>(std::move(term_key), with_freqs);
}
QueryPtr PhraseQuery(std::vector<std::string> term_keys, uint32_t slop) {
  return std::make_unique<PhraseNode>(std::move(term_keys), slop);
}
QueryPtr PhrasePrefixQuery(std::vector<std::string> term_keys) {
  return std::make_unique<PhrasePrefixNode>(std::move(term_keys));
}
QueryPtr FuzzyQuery(uint32_t field, std::string text, uint8_t distance, bool transposition_one,
                    bool prefix) {
  return std::make_unique<FuzzyNode>(field, std::move(text), distance, transposition_one, prefix);
}
QueryPtr RegexQuery(uint32_t field, const std::string& pattern) {
  return std::make_unique<RegexNode>(field, pattern);
}
QueryPtr RangeQuery(uint32_t field, Bound lower, Bound upper) {
  return std::make_unique<RangeNode>(field, std::move(lower), std::move(upper));
}
QueryPtr BooleanQuery(std::vector<std::pair<Occur, QueryPtr>> clauses, size_t minimum_should) {
  return std::make_unique<BooleanNode>(std::move(clauses), minimum_should);
}
QueryPtr BoostQuery(QueryPtr inner, float factor) {
  return std::make_unique<BoostNode>(std::move(inner), factor);
}

}  // namespace fts
