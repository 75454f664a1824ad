// Query throughput of the search engine against a linear scan of the same analysed documents.
//
// Indexes 100,000 generated documents (a Zipf-distributed vocabulary in the body, a keyword tag
// and a fast u64), then runs 1,000 JSON queries through the flat interface: "$eq" terms of
// three frequency bands, two-word smart text, phrases, u64 ranges and a "$terms" aggregation.
// Each query is also answered by a linear scan over the documents' token lists that computes
// the same matches and the same BM25 scores. Counts, top-10 scores and top-10 keys (where the
// scores leave no tie at the cut) must agree; the time ratio scan / engine is reported per kind
// and over the mix.
//
// Usage: search_query_bench [documents]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/search/memory_directory.h"
#include "kv/search/engine/search_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Stops the program at the first disagreement, so the table of times appears only when every query
// has matched the scan.
void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::exit(1);
}

// Borrows the string's bytes without copying. A temporary argument is fine inside one call, since
// it lives until the end of the full expression, but the pointer must not be kept longer.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t N(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// BM25 parameters of the scan: kK1 limits the gain from repeated words and kB sets how strongly
// document length counts. Scores are compared with the engine's, so both sides must use the same
// values.
constexpr double kK1 = 1.2, kB = 0.75;

// The scan's copy of what is indexed. Position d in tokens, tag and views is the document with key
// "d" plus d; a word id is a position in both vocab and df.
struct Corpus {
  std::vector<std::string> vocab;
  std::vector<std::vector<uint32_t>> tokens;  // word ids per document
  std::vector<uint32_t> tag;
  std::vector<uint64_t> views;
  // Number of documents holding each word, with repeats inside a document counted once.
  std::vector<uint32_t> df;
  // Mean tokens per document. Bm25 divides by it, so it must be set before the first Scan.
  double avg_len = 0;
};

// Filled by both Scan and Engine so that Compare can set them side by side. Aggregations leave top
// empty and the other kinds leave buckets empty.
struct Answer {
  uint64_t count = 0;
  std::vector<std::pair<float, uint32_t>> top;  // score, document; best first
  std::map<std::string, uint64_t> buckets;      // aggregations
};

// Rarer words weigh more: with 100 documents and df = 10 this is log(1 + 90.5 / 10.5), about 2.26.
// The added 1 keeps the result above zero even when every document has the word.
double Idf(const Corpus& c, double df) {
  const double n = static_cast<double>(c.tokens.size());
  return std::log(1 + (n - df + 0.5) / (df + 0.5));
}
// At average length and tf = 1 the fraction is 2.2 / 2.2, so the score equals idf. At tf = 2 it is
// 4.4 / 3.2 = 1.375 times idf, and longer documents score lower.
float Bm25(const Corpus& c, double idf, double tf, size_t len) {
  return static_cast<float>(idf * (tf * (kK1 + 1)) /
                            (tf + kK1 * (1 - kB + kB * static_cast<double>(len) / c.avg_len)));
}

// Edit distance at most 1 with adjacent transposition; with prefix, of some prefix of b.
bool Within1(const std::string& a, const std::string& b, bool prefix) {
  const size_t n = a.size();
  // Three rows of the edit distance table: p2 and p are the two rows before the current row r.
  // Entry i is the distance between the first i letters of a and the letters of b taken so far.
  std::vector<int> p2(n + 1), p(n + 1), r(n + 1);
  for (size_t i = 0; i <= n; ++i) p[i] = static_cast<int>(i);
  // The empty prefix of b already matches when a has at most one letter.
  if (prefix && p[n] <= 1) return true;
  for (size_t j = 1; j <= b.size(); ++j) {
    r[0] = static_cast<int>(j);
    int best = r[0];
    for (size_t i = 1; i <= n; ++i) {
      int v = std::min({p[i] + 1, r[i - 1] + 1, p[i - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Swapped neighbours cost one edit, counted from two rows back: "ab" against "ba" gives 1
      // instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        v = std::min(v, p2[i - 2] + 1);
      r[i] = v;
      best = std::min(best, v);
    }
    // r[n] compares all of a with the first j letters of b, so "kalo" against "kalomi" already
    // succeeds at "kal", one edit away.
    if (prefix && r[n] <= 1) return true;
    // No later row can get back to 1. Ordinary steps never go below this row's minimum, and a swap
    // starts from the row before, which holds no 0 here, and adds 1.
    if (best > 1) return false;
    // The two swaps rotate the rows: p becomes p2, r becomes p, and the oldest row is reused as r,
    // where the next pass overwrites it.
    std::swap(p2, p);
    std::swap(p, r);
  }
  // After the rotation p holds the row for all of b. In prefix mode a match would have returned
  // earlier.
  return !prefix && p[n] <= 1;
}

// Counts the places where a is followed by b with at most slop words between. For the tokens a x b
// the result is 0 with slop 0 and 1 with slop 2. When a and b are the same word, three in a row
// count as 2.
uint32_t PhraseFreq(const std::vector<uint32_t>& t, uint32_t a, uint32_t b, uint32_t slop) {
  uint32_t f = 0;
  for (size_t s = 0; s < t.size(); ++s) {
    if (t[s] != a) continue;
    for (size_t j = s + 1; j < t.size(); ++j) {
      if (t[j] == b) {
        if (j - s - 1 <= slop) ++f;
        // Only the nearest b after each a matters, as a later one would be further away.
        break;
      }
    }
  }
  return f;
}

// Counts and stores every match; the list is cut later, so count stays the full number.
void Offer(Answer& ans, float score, uint32_t doc) {
  ++ans.count;
  ans.top.emplace_back(score, doc);
}
void FinishTop(Answer& ans) {
  // Documents are offered in ascending order and the sort is stable, so equal scores keep the
  // lower document first.
  std::stable_sort(ans.top.begin(), ans.top.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Eleven, not ten: Compare needs the eleventh score to see whether the cut after the tenth falls
  // inside a tie.
  if (ans.top.size() > 11) ans.top.resize(11);
}

// One query in two forms: json and agg go to the engine, while a, b, lo and hi drive the scan.
// Both must be built from the same values. The kind selects the scan's branch and is also the key
// under which times are summed.
struct Query {
  std::string kind, json, agg;
  // Scan parameters.
  uint32_t a = 0, b = 0;
  uint64_t lo = 0, hi = 0;
};

// Computes the expected answer from the token lists alone, without reading the JSON. It walks all
// documents for each query, which is the cost the engine is measured against.
Answer Scan(const Corpus& c, const Query& q) {
  Answer ans;
  const size_t n = c.tokens.size();
  if (q.kind == "range" || q.kind == "aggregation") {
    for (uint32_t d = 0; d < n; ++d) {
      // The range includes lo and excludes hi, like "$gte" and "$lt" in the JSON. An aggregation
      // takes the documents that contain word a.
      if (q.kind == "range" ? (c.views[d] >= q.lo && c.views[d] < q.hi)
                            : std::count(c.tokens[d].begin(), c.tokens[d].end(), q.a) > 0) {
        if (q.kind == "range") {
          Offer(ans, 1.0f, d);
        } else {
          ++ans.count;
          // The bucket name is the tag text as it was indexed, so it can be compared directly with
          // the key the engine returns.
          ++ans.buckets["t" + std::to_string(c.tag[d])];
        }
      }
    }
    // Ties: all scores equal, top keys are not compared.
    if (ans.top.size() > 11) ans.top.resize(11);
    return ans;
  }
  // The prefix test covers all three frequency bands, whose kinds differ after "term".
  if (q.kind.starts_with("term")) {
    const double idf = Idf(c, c.df[q.a]);
    for (uint32_t d = 0; d < n; ++d) {
      const auto& t = c.tokens[d];
      // The frequency passed is 1 however often the word occurs, so for one query only the
      // document length separates the scores.
      if (std::find(t.begin(), t.end(), q.a) != t.end()) Offer(ans, Bm25(c, idf, 1, t.size()), d);
    }
  } else if (q.kind == "phrase") {
    // A phrase weighs as much as its two words together, and here the real number of occurrences
    // is used as the frequency.
    const double idf = Idf(c, c.df[q.a]) + Idf(c, c.df[q.b]);
    for (uint32_t d = 0; d < n; ++d) {
      const uint32_t f = PhraseFreq(c.tokens[d], q.a, q.b, 0);
      if (f > 0) Offer(ans, Bm25(c, idf, f, c.tokens[d].size()), d);
    }
  } else {
    // Smart text: the word sets within one edit, found over the vocabulary once per query.
    std::vector<uint8_t> near_a(c.vocab.size()), near_b(c.vocab.size()), pre_b(c.vocab.size());
    // Each token of a document then needs just a table lookup by word id instead of a new edit
    // distance.
    for (size_t w = 0; w < c.vocab.size(); ++w) {
      near_a[w] = Within1(c.vocab[q.a], c.vocab[w], false);
      near_b[w] = Within1(c.vocab[q.b], c.vocab[w], false);
      pre_b[w] = Within1(c.vocab[q.b], c.vocab[w], true);
    }
    const double idf_a = Idf(c, c.df[q.a]), idf_b = Idf(c, c.df[q.b]);
    for (uint32_t d = 0; d < n; ++d) {
      const auto& t = c.tokens[d];
      bool has_a = false, has_b = false, fa = false, fb = false, pb = false;
      for (uint32_t w : t) {
        has_a |= w == q.a;
        has_b |= w == q.b;
        fa |= near_a[w] != 0;
        fb |= near_b[w] != 0;
        pb |= pre_b[w] != 0;
      }
      // An exact word is at distance 0 and so also sets fa or fb; this test therefore drops no
      // exact or phrase match.
      if (!(fa || fb || pb)) continue;
      // Clause scores in clause order, summed as the engine's boolean node adds them.
      float s = 0;
      // Each matching clause adds its share: an exact word twice its BM25 score, a near match or
      // prefix match a flat 1. A document holding b itself gets 2 * BM25 + 1 + 1 for it, since a
      // whole word is also its own prefix.
      if (has_a) s += 2.0f * Bm25(c, idf_a, 1, t.size());
      if (fa) s += 1.0f;
      if (has_b) s += 2.0f * Bm25(c, idf_b, 1, t.size());
      if (fb) s += 1.0f;
      if (pb) s += 1.0f;
      if (const uint32_t f0 = PhraseFreq(t, q.a, q.b, 0)) {
        s += 4.0f * Bm25(c, idf_a + idf_b, f0, t.size());
      }
      // Adjacent words satisfy slop 0 and slop 2 alike, so such a document gets both the weight of
      // 4 and the weight of 2.
      if (const uint32_t f2 = PhraseFreq(t, q.a, q.b, 2)) {
        s += 2.0f * Bm25(c, idf_a + idf_b, f2, t.size());
      }
      Offer(ans, s, d);
    }
  }
  FinishTop(ans);
  return ans;
}

// Doc counts of the "t" terms aggregation in a tagged stream: key and docCount of each bucket.
class BucketReader {
 public:
  // Keeps a view, not a copy, so the bytes must stay valid until Read returns.
  explicit BucketReader(std::string_view s) : s_(s) {}
  std::map<std::string, uint64_t> Read() {
    std::map<std::string, uint64_t> out;
    Item(out, "", "");
    return out;
  }

 private:
  // Reads n bytes, lowest first, and moves past them: 01 02 00 00 gives 1 + 2 * 256 = 513.
  uint64_t Fixed(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= uint64_t{static_cast<unsigned char>(s_[pos_ + i])} << (8 * i);
    pos_ += n;
    return v;
  }
  // Consumes one tagged value, calling itself for nested ones, and returns text only for a string.
  // The key is the name the value was stored under, and bucket_key is the "key" text seen so far
  // in the enclosing map. Each branch must consume its value's full size, or all later reads start
  // at the wrong byte.
  std::string Item(std::map<std::string, uint64_t>& out, const std::string& key,
                   const std::string& bucket_key) {
    const auto tag = static_cast<uint8_t>(Fixed(1));
    // Both tags start with a 4-byte count. Under tag 0 each entry is a name followed by a value;
    // under tag 1 there are values alone, so k stays empty.
    if (tag == 0 || tag == 1) {
      const uint64_t n = Fixed(4);
      std::string current_key;
      for (uint64_t i = 0; i < n; ++i) {
        std::string k = tag == 0 ? Item(out, "", "") : "";
        if (k == "key") {
          // Remembered for the entries after it: a docCount is stored only if "key" came earlier
          // in the same map.
          current_key = Item(out, k, "");
        } else {
          Item(out, k, current_key);
        }
      }
      return {};
    }
    if (tag == 2) {
      const uint64_t n = Fixed(4);
      std::string s(s_.substr(pos_, n));
      pos_ += n;
      return s;
    }
    // A one-byte value that is skipped. Tag 7 has no bytes after it, and the remaining tags are
    // read as eight.
    if (tag == 6) {
      Fixed(1);
      return {};
    }
    if (tag == 7) return {};
    const uint64_t v = Fixed(8);
    // A docCount outside a map with a "key" has no bucket name and is dropped.
    if (key == "docCount" && !bucket_key.empty()) out[bucket_key] = v;
    return {};
  }
  std::string_view s_;
  size_t pos_ = 0;
};

// Runs the query through the flat interface and turns the result into an Answer. Each result
// object is released here after its values have been copied out.
Answer Engine(Context* ctx, const Query& q) {
  Answer ans;
  char* err = nullptr;
  if (q.kind == "aggregation") {
    AggregateResult* r = context_aggregate(ctx, U(q.json), N(q.json), 0, U(q.agg), N(q.agg), &err);
    Check(r != nullptr, err ? err : "aggregate");
    ans.buckets =
        BucketReader(
            std::string_view(reinterpret_cast<const char*>(aggregate_result_serialized(r, nullptr)),
                             aggregate_result_serialized_len(r, nullptr)))
            .Read();
    // The sum equals the number of matching documents because each document has exactly one tag
    // and the requested size is large enough for all tags.
    for (const auto& [k, v] : ans.buckets) ans.count += v;
    aggregate_result_free(r, nullptr);
    return ans;
  }
  // The total comes from a separate call, since the search result is a short top list. Both calls
  // fall within the engine's measured time.
  ans.count = context_count(ctx, U(q.json), N(q.json), 0, &err);
  Check(err == nullptr, err ? err : "");
  SearchResult* r = context_search(ctx, U(q.json), N(q.json), 0, 11, 0, nullptr, 0, 1, 0, nullptr,
                                   0, 0, 0, nullptr, &err);
  Check(r != nullptr, err ? err : "search");
  for (uint32_t i = 0; i < search_result_scores_size(r, nullptr); ++i) {
    const DocumentScore* d = search_result_get_score(r, i, nullptr);
    // Skips the leading "d" of the key to get the document number back: "d123" becomes 123.
    ans.top.emplace_back(static_cast<float>(document_score_score(d, nullptr)),
                         static_cast<uint32_t>(std::atoi(document_score_key(d, nullptr) + 1)));
  }
  search_result_free(r, nullptr);
  return ans;
}

// The count is compared first for every kind; what follows depends on how far the order of the
// results is determined.
void Compare(const Query& q, const Answer& want, const Answer& got) {
  Check(got.count == want.count, q.kind + " " + q.json + ": count " + std::to_string(got.count) +
                                     " != " + std::to_string(want.count));
  if (q.kind == "aggregation") {
    // The ten largest buckets: each reported bucket holds the scan's count.
    for (const auto& [k, v] : got.buckets) {
      Check(want.buckets.count(k) && want.buckets.at(k) == v, "bucket " + k + " of " + q.json);
    }
    return;
  }
  // With fewer than ten matches, just those are compared.
  const size_t top = std::min<size_t>(10, want.top.size());
  Check(got.top.size() >= top, "top size of " + q.json);
  for (size_t i = 0; i < top; ++i) {
    const float w = want.top[i].first, g = got.top[i].first;
    // The tolerance is relative for scores above 1 and fixed below: a score of 20 may differ by
    // 0.002, a score of 0.5 by 0.0001.
    Check(std::fabs(w - g) <= 1e-4f * std::max(1.0f, std::fabs(w)),
          q.json + ": score at " + std::to_string(i) + " " + std::to_string(g) +
              " != " + std::to_string(w));
  }
  if (q.kind == "range") return;  // every score is 1: the order is the index's address order
  // Keys of the top 10 as a set, when the score at the cut is not tied.
  if (want.top.size() > 10 && std::fabs(want.top[9].first - want.top[10].first) <= 1e-4f) return;
  // Compared as sets, because nearly equal scores inside the top ten may come out in a different
  // order on each side.
  std::set<uint32_t> w, g;
  for (size_t i = 0; i < top; ++i) {
    w.insert(want.top[i].second);
    g.insert(got.top[i].second);
  }
  Check(w == g, "top-10 keys of " + q.json);
}

}  // namespace

// Generates the corpus, indexes it, builds the queries from the same word ids, then runs each
// query on both sides and compares the answers before reporting times.
int main(int argc, char** argv) {
  const size_t num_docs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::mt19937_64 rng(42);
  Corpus c;
  // Vocabulary: distinct lower-case words.
  static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa",  "ti", "vo", "ze",
                                     "an", "or", "el", "is", "un", "ing", "ed", "er", "es"};
  std::set<std::string> seen;
  // Continues until 5,000 different words exist; the position of a word is its id and also its
  // frequency rank.
  while (c.vocab.size() < 5000) {
    std::string w;
    const int parts = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < parts; ++i) w += kSyllables[rng() % std::size(kSyllables)];
    if (seen.insert(w).second) c.vocab.push_back(w);
  }
  std::vector<double> cdf(c.vocab.size());
  double sum = 0;
  // Running sums of 1 / rank, scaled by the next loop to end at 1, so that a lower id is drawn
  // more often.
  for (size_t i = 0; i < cdf.size(); ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
  for (double& x : cdf) x /= sum;
  auto zipf = [&] {
    // A multiple of 1e-9 below 1, taken straight from the generator.
    const double u = static_cast<double>(rng() % 1'000'000'000) / 1e9;
    return static_cast<uint32_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  };
  c.df.assign(c.vocab.size(), 0);
  double total = 0;
  for (size_t d = 0; d < num_docs; ++d) {
    // Between 8 and 20 tokens, so that length has an effect on the BM25 scores.
    std::vector<uint32_t> t(8 + rng() % 13);
    for (uint32_t& w : t) w = std::min<uint32_t>(zipf(), static_cast<uint32_t>(c.vocab.size() - 1));
    // Repeats are removed first, because df counts documents and not occurrences.
    std::set<uint32_t> distinct(t.begin(), t.end());
    for (uint32_t w : distinct) ++c.df[w];
    total += static_cast<double>(t.size());
    c.tokens.push_back(std::move(t));
    // The smaller of two draws makes low tags more common: tag 0 has a chance of about 4 percent,
    // tag 49 of 0.04 percent. The buckets therefore differ clearly in size.
    c.tag.push_back(static_cast<uint32_t>(std::min<uint64_t>(rng() % 50, rng() % 50)));
    c.views.push_back(rng() % 1'000'000);
  }
  c.avg_len = total / static_cast<double>(num_docs);

  char* err = nullptr;
  SchemaBuilder* b = schema_builder_create(&err);
  const uint32_t f_body =
      schema_builder_add_text_field(b, U(std::string("body")), 4, 0, 1, 0, &err);
  const uint32_t f_tag = schema_builder_add_keyword_field(b, U(std::string("tag")), 3, &err);
  const uint32_t f_views = schema_builder_add_u64_field(b, U(std::string("views")), 5, 1, &err);
  Context* ctx = context_create(1, 0, schema_builder_build(b, &err), 64'000'000, nullptr, &err);
  Check(err == nullptr, err ? err : "");
  for (size_t d = 0; d < num_docs; ++d) {
    Document* doc = document_create(nullptr);
    // Engine parses this form back into the document number, so the single leading letter must
    // stay in step with it.
    const std::string key = "d" + std::to_string(d);
    std::string body;
    // Words are joined in token order with single spaces, so word positions in the text follow the
    // corpus, as the phrase scan requires.
    for (uint32_t w : c.tokens[d]) body += (body.empty() ? "" : " ") + c.vocab[w];
    const std::string tag = "t" + std::to_string(c.tag[d]);
    document_add_text_field(doc, 0, U(key), N(key), nullptr);
    document_add_text_field(doc, f_body, U(body), N(body), nullptr);
    document_add_keyword_field(doc, f_tag, U(tag), N(tag), nullptr);
    document_add_u64_field(doc, f_views, c.views[d], nullptr);
    context_add_document(ctx, doc, &err);
    Check(err == nullptr, err ? err : "");
    // Commits every 20,000 documents and once more for a remainder; when the last document falls
    // on a multiple, there is still one commit.
    if ((d + 1) % 20000 == 0 || d + 1 == num_docs) {
      context_commit(ctx, d + 1, &err);
      Check(err == nullptr, err ? err : "");
    }
  }
  // Makes the last commit visible to the queries; without it the counts could fall short of the
  // scan's.
  context_reload(ctx, &err);
  Check(err == nullptr, err ? err : "");

  // 1,000 queries.
  std::vector<Query> queries;
  auto word = [&](uint32_t w) { return c.vocab[w]; };
  for (int i = 0; i < 300; ++i) {
    Query q;
    // The bands alternate, giving 100 queries each. Since ids are frequency ranks, 0 to 9 are the
    // commonest words, 100 to 199 the middle ones and 2000 to 4999 the rare ones.
    const int band = i % 3;
    q.kind = band == 0 ? "term (frequent)" : band == 1 ? "term (middle)" : "term (rare)";
    q.a = band == 0   ? static_cast<uint32_t>(rng() % 10)
          : band == 1 ? 100 + static_cast<uint32_t>(rng() % 100)
                      : 2000 + static_cast<uint32_t>(rng() % 3000);
    q.json = R"({"body": {"$eq": ")" + word(q.a) + R"("}})";
    queries.push_back(q);
  }
  for (int i = 0; i < 200; ++i) {
    Query q;
    q.kind = "smart text";
    q.a = 20 + static_cast<uint32_t>(rng() % 500);
    q.b = 20 + static_cast<uint32_t>(rng() % 500);
    // The words consist of lower-case letters, so they need no escaping inside the JSON string.
    q.json = R"({"body": ")" + word(q.a) + " " + word(q.b) + R"("})";
    queries.push_back(q);
  }
  for (int i = 0; i < 200; ++i) {
    Query q;
    q.kind = "phrase";
    // Both words come from the 50 most frequent, which makes adjacent pairs likely. They may be
    // the same word, which PhraseFreq handles.
    q.a = static_cast<uint32_t>(rng() % 50);
    q.b = static_cast<uint32_t>(rng() % 50);
    q.json = R"({"body": {"$phrase": ")" + word(q.a) + " " + word(q.b) + R"("}})";
    queries.push_back(q);
  }
  for (int i = 0; i < 200; ++i) {
    Query q;
    q.kind = "range";
    q.lo = rng() % 1'000'000;
    // At most 49,999 wide. A draw of 0 gives hi = lo, an empty range that must match nothing on
    // both sides.
    q.hi = q.lo + rng() % 50'000;
    q.json = R"({"views": {"$gte": )" + std::to_string(q.lo) + R"(, "$lt": )" +
             std::to_string(q.hi) + "}}";
    queries.push_back(q);
  }
  for (int i = 0; i < 100; ++i) {
    Query q;
    q.kind = "aggregation";
    q.a = static_cast<uint32_t>(rng() % 200);
    q.json = R"({"body": {"$eq": ")" + word(q.a) + R"("}})";
    // The size of 100 exceeds the 50 possible tags, so no bucket is cut off and the bucket sum can
    // stand for the match count.
    q.agg = R"({"t": {"$terms": {"field": "tag", "size": 100}}})";
    queries.push_back(q);
  }

  std::map<std::string, std::pair<double, double>> times;  // kind -> (engine, scan)
  double engine_total = 0, scan_total = 0;
  for (const Query& q : queries) {
    const auto e0 = Clock::now();
    const Answer got = Engine(ctx, q);
    // This one reading ends the engine's time and starts the scan's. Compare runs after the last
    // reading and is charged to neither.
    const auto e1 = Clock::now();
    const Answer want = Scan(c, q);
    const auto s1 = Clock::now();
    Compare(q, want, got);
    times[q.kind].first += Seconds(e0, e1);
    times[q.kind].second += Seconds(e1, s1);
    engine_total += Seconds(e0, e1);
    scan_total += Seconds(e1, s1);
  }
  std::printf("documents %zu, queries %zu\n", num_docs, queries.size());
  std::printf("%-18s %12s %12s %8s\n", "kind", "engine ms/q", "scan ms/q", "ratio");
  std::map<std::string, int> per_kind;
  // Kinds have different numbers of queries, so each sum is divided by its own count to get
  // milliseconds per query.
  for (const Query& q : queries) ++per_kind[q.kind];
  for (const auto& [kind, t] : times) {
    const double n = per_kind[kind];
    std::printf("%-18s %12.3f %12.3f %7.1fx\n", kind.c_str(), t.first * 1e3 / n, t.second * 1e3 / n,
                t.second / t.first);
  }
  // The mix divides total scan time by total engine time, so slow kinds weigh more than they would
  // in an average of the ratios above.
  std::printf("%-18s %12.3f %12.3f %7.1fx (aim: at least 20x)\n", "mix",
              engine_total * 1e3 / static_cast<double>(queries.size()),
              scan_total * 1e3 / static_cast<double>(queries.size()), scan_total / engine_total);
  std::printf("checks: counts, top-10 scores and untied top-10 keys equal the scan\n");
  context_free(ctx, nullptr);
  return 0;
}
