/*
 * Runs a tree of aggregation requests over the documents that match a query. RunAggregations first
 * collects the address of each match, then hands the list to a Runner, which computes each named
 * aggregation from it. Bucket kinds split the list into groups and call RunAll again on a group's
 * own documents for the sub-aggregations; metric kinds reduce the values to numbers. FieldValues
 * hides the field types: it reads raw 64-bit values or segment-local text ordinals and turns them
 * into keys, text or doubles. One AggregationBudget is shared by the whole recursion, so nested
 * buckets count against the same limits as the outer ones.
 */
#include "kv/search/engine/fts/aggregation.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_set>

#include "kv/search/engine/fts/error.h"

namespace fts {
namespace {

// A flat estimate per bucket for the budget, not a measured size.
constexpr uint64_t kBucketBytes = 96;
constexpr uint64_t kDocBytes = sizeof(DocAddress);
// Date fields store nanoseconds, while requests, keys and results here use milliseconds.
constexpr double kNanosPerMilli = 1e6;

// Being noreturn, it lets a function such as SingleValue end on a refusal without a return value.
[[noreturn]] void Refuse(const std::string& why) {
  throw FtsError(ErrorKind::kInvalidArgument, "Invalid aggregation request: " + why);
}

using DocList = std::vector<DocAddress>;

// Gives the shortest text that reads back as the same double, so 10.0 becomes "10" and 0.1 becomes
// "0.1". Large round values may come out with an exponent, such as "1e+05".
std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// RFC 3339 text of milliseconds since the epoch, in UTC.
std::string MillisText(double ms) {
  // Rounds down, not toward zero, so a fraction before the epoch falls in the earlier millisecond:
  // -0.5 becomes -1.
  const auto total = static_cast<int64_t>(std::floor(ms));
  int64_t secs = total / 1000;
  int64_t milli = total % 1000;
  // C++ division truncates toward zero, so negative times leave a negative remainder. For -1 ms,
  // secs is 0 and milli is -1; borrowing a second makes them -1 and 999.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same borrowing for days: secs -1 becomes day -1 with 86399 seconds, so -1 ms prints as
  // 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since the epoch.
  days += 719468;
  // Days now count from 0000-03-01, and an era is 400 years or 146097 days. The adjustment makes
  // the division round down for negative days. Day 0 of the epoch is 719468 here, giving era 4,
  // doe 135080 and yoe 369.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, which puts the leap day at the end of the year. For the epoch
  // doy is 306, so mp is 10, d is 1 and m is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the previous March, so the civil year is
  // one higher: 1969 becomes 1970.
  if (m <= 2) ++y;
  char buf[64];
  if (milli != 0) {
    snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
             static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
             static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60),
             static_cast<long long>(milli));
  } else {
    snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
             m, d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
             static_cast<long long>(rem % 60));
  }
  return buf;
}

// Values of one field for documents of the searcher.
class FieldValues {
 public:
  FieldValues(const Searcher& s, const std::string& name) : s_(s) {
    // Without segments there are no documents to read, so the name is not checked and type_ keeps
    // its default. Otherwise the field number found in the first segment is used for all of them,
    // which relies on the segments sharing one schema.
    if (s.segments().empty()) return;
    const Schema& schema = s.segments()[0]->core().schema();
    auto f = schema.Find(name);
    if (!f) throw FtsError(ErrorKind::kSchema, "The field does not exist: '" + name + "'");
    field_ = *f;
    type_ = schema.field(field_).type;
  }
  FieldType type() const { return type_; }
  bool text() const { return type_ == FieldType::kText; }
  bool date() const { return type_ == FieldType::kDate; }

  std::vector<uint64_t> Bits(DocAddress a) const {
    return s_.segments()[a.segment]->core().FastValues(field_, a.doc);
  }
  // Values (ordinals for text) into a reused buffer.
  void BitsInto(DocAddress a, std::vector<uint64_t>& out) const {
    s_.segments()[a.segment]->core().FastValuesInto(field_, a.doc, out);
  }
  // An ordinal has a meaning only within its own segment, so the segment must travel with it.
  std::string_view OrdinalText(uint32_t segment, uint64_t ord) const {
    return s_.segments()[segment]->core().FastText(field_, ord);
  }
  std::vector<std::string> Texts(DocAddress a) const {
    return s_.segments()[a.segment]->core().FastTexts(field_, a.doc);
  }
  // A numeric value as a float: dates in milliseconds, bools 0 or 1.
  double ToDouble(uint64_t bits) const {
    // The bits are the raw stored form and need the field type to be read. Integers beyond 2^53
    // lose precision as doubles, and a date of 1,500,000 ns becomes 1.5.
    switch (type_) {
      case FieldType::kU64:
        return static_cast<double>(bits);
      case FieldType::kI64:
        return static_cast<double>(static_cast<int64_t>(bits));
      case FieldType::kF64:
        return std::bit_cast<double>(bits);
      case FieldType::kBool:
        return bits != 0 ? 1 : 0;
      case FieldType::kDate:
        return static_cast<double>(static_cast<int64_t>(bits)) / kNanosPerMilli;
      default:
        return 0;
    }
  }
  std::vector<double> Numbers(DocAddress a) const {
    std::vector<double> out;
    // Text fields have no numbers, so ranges and histograms over them find no values and place no
    // documents.
    if (text()) return out;
    BitsInto(a, scratch_);
    for (uint64_t b : scratch_) out.push_back(ToDouble(b));
    return out;
  }
  // Integers keep their exact 64 bits as keys instead of passing through double. Bools become 0 or
  // 1, dates become milliseconds.
  BucketKey Key(uint64_t bits) const {
    switch (type_) {
      case FieldType::kU64:
      case FieldType::kBool:
        return bits;
      case FieldType::kI64:
        return static_cast<int64_t>(bits);
      default:
        return ToDouble(bits);
    }
  }
  std::optional<std::string> KeyText(uint64_t bits) const {
    if (type_ == FieldType::kBool) return std::string(bits != 0 ? "true" : "false");
    if (type_ == FieldType::kDate) return MillisText(ToDouble(bits));
    // Other types have no separate display form; the key speaks for itself.
    return std::nullopt;
  }

 private:
  const Searcher& s_;
  uint32_t field_ = 0;
  FieldType type_ = FieldType::kU64;
  // Numbers writes to this buffer although it is const, so one FieldValues must not be used by
  // several threads at once.
  mutable std::vector<uint64_t> scratch_;
};

std::string KeyString(const BucketKey& k) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return NumberText(v); }
  };
  return std::visit(V{}, k);
}

// Holds references to the searcher and the budget, both of which must outlive it. It keeps no
// state between aggregations, which is what allows the bucket methods to call RunAll recursively.
class Runner {
 public:
  Runner(const Searcher& s, AggregationBudget& budget) : s_(s), budget_(budget) {}

  AggResults RunAll(const AggregationMap& request, const DocList& docs) {
    AggResults out;
    for (const auto& [name, agg] : request) out.push_back({name, Run(agg, docs)});
    return out;
  }

 private:
  AggResult Run(const Aggregation& a, const DocList& docs) {
    AggResult r;
    // The kind is set before dispatch because SingleValue later uses it to tell whether a result
    // has a single value to sort by.
    r.kind = a.kind;
    switch (a.kind) {
      case AggKind::kTerms:
        Terms(a, docs, r);
        break;
      case AggKind::kRange:
        Range(a, docs, r);
        break;
      case AggKind::kHistogram:
      case AggKind::kDateHistogram:
        Histogram(a, docs, r);
        break;
      case AggKind::kComposite:
        Composite(a, docs, r);
        break;
      case AggKind::kCardinality:
        Cardinality(a, docs, r);
        break;
      default:
        Metric(a, docs, r);
        break;
    }
    return r;
  }

  // Call it once when a bucket comes into being, before its documents are charged through Grouped.
  void NewBuckets(uint64_t n) {
    budget_.AddBuckets(n);
    budget_.AddMemory(n * kBucketBytes);
  }
  void Grouped(uint64_t docs) { budget_.AddMemory(docs * kDocBytes); }

  // Without a filter everything passes. The regular expression must match the whole text, so "ab"
  // does not hit "abc". The same test serves both filters: include keeps the hits, exclude keeps
  // the rest.
  static bool Passes(const std::optional<TermFilter>& f, const std::string& text, bool include) {
    if (!f) return true;
    bool hit;
    if (f->regex) {
      RE2 re(*f->regex, RE2::Quiet);
      if (!re.ok()) Refuse("invalid regular expression '" + *f->regex + "': " + re.error());
      hit = RE2::FullMatch(text, re);
    } else {
      hit = std::find(f->exact.begin(), f->exact.end(), text) != f->exact.end();
    }
    return include ? hit : !hit;
  }

  // The result may be empty when the metric had no values. A name that is absent or belongs to a
  // bucket or multi-value kind is refused, since it gives no single number to order by.
  static std::optional<double> SingleValue(const AggResults& subs, const std::string& name) {
    for (const auto& [n, r] : subs) {
      if (n != name) continue;
      switch (r.kind) {
        case AggKind::kAvg:
        case AggKind::kMin:
        case AggKind::kMax:
        case AggKind::kSum:
        case AggKind::kCount:
        case AggKind::kCardinality:
          return r.value;
        default:
          break;
      }
    }
    Refuse("could not find a metric sub-aggregation named '" + name + "' to order by");
  }

  void Terms(const Aggregation& a, const DocList& docs, AggResult& r) {
    FieldValues fv(s_, a.field);
    struct Group {
      std::optional<std::string> key_text;
      DocList docs;
    };
    std::map<BucketKey, Group> groups;
    // The budget is charged only when the key is new, and the display text of the first occurrence
    // is kept.
    auto add = [&](BucketKey key, std::optional<std::string> text, DocAddress d) {
      auto [it, fresh] = groups.try_emplace(std::move(key));
      if (fresh) {
        NewBuckets(1);
        it->second.key_text = std::move(text);
      }
      it->second.docs.push_back(d);
    };
    // Text values are grouped by (segment, ordinal) first, then by text.
    std::map<std::pair<uint32_t, uint64_t>, DocList> by_ordinal;
    std::vector<uint64_t> bits;
    for (DocAddress d : docs) {
      bool any = false;
      if (fv.text()) {
        fv.BitsInto(d, bits);
        // Sorting serves only to drop repeats, so a document whose value occurs twice is counted
        // once in that bucket.
        std::sort(bits.begin(), bits.end());
        bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
        for (uint64_t ord : bits) {
          any = true;
          // Grouping by ordinal delays the text lookup until there is one list per distinct
          // ordinal, instead of one lookup per document.
          auto [it, fresh] = by_ordinal.try_emplace({d.segment, ord});
          if (fresh) budget_.AddMemory(kBucketBytes);
          it->second.push_back(d);
        }
      } else {
        fv.BitsInto(d, bits);
        std::sort(bits.begin(), bits.end());
        bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
        for (uint64_t b : bits) {
          any = true;
          add(fv.Key(b), fv.KeyText(b), d);
        }
      }
      // A document without a value joins the bucket of the missing key, which may also hold
      // documents that really have that key.
      if (!any && a.missing_key) {
        std::visit([&](const auto& v) { add(BucketKey{v}, std::nullopt, d); }, *a.missing_key);
      }
    }
    for (auto& [at, list] : by_ordinal) {
      // The same text can have ordinal 3 in one segment and 8 in another; both lists end up in one
      // bucket, and only the first is charged as new.
      auto [it, fresh] =
          groups.try_emplace(BucketKey{std::string(fv.OrdinalText(at.first, at.second))});
      if (fresh) NewBuckets(1);
      DocList& target = it->second.docs;
      target.insert(target.end(), list.begin(), list.end());
    }
    if (!by_ordinal.empty()) {
      // Documents of a bucket in address order, as the other kinds keep them.
      for (auto& [key, g] : groups) std::sort(g.docs.begin(), g.docs.end());
    }
    std::vector<Bucket> buckets;
    // A minimum of 0 acts as 1, because only keys seen in matching documents have a group at all.
    const uint64_t min_count = std::max<uint64_t>(1, a.min_doc_count.value_or(1));
    for (auto& [key, g] : groups) {
      const std::string text = KeyString(key);
      if (!Passes(a.include, text, true) || !Passes(a.exclude, text, false)) continue;
      if (g.docs.size() < min_count) continue;
      Grouped(g.docs.size());
      Bucket b;
      b.key = key;
      b.doc_count = g.docs.size();
      b.key_as_string = g.key_text;
      buckets.push_back(std::move(b));
    }
    // Sub-aggregations run for the retained buckets, or for all when they decide the order.
    const std::string target = a.order ? a.order->first : "count";
    const bool desc = a.order ? a.order->second : true;
    const bool by_sub = target != "key" && target != "count";
    // Finds the documents again through b.key, so groups must stay alive and unchanged until the
    // last sub-aggregation has run.
    auto run_subs = [&](Bucket& b) {
      if (!a.subs.empty()) b.subs = RunAll(a.subs, groups[b.key].docs);
    };
    // Ordering by a metric needs the sub-results before the sort. For the other orders they wait
    // until after the cut, so dropped buckets cost no sub-aggregation work.
    if (by_sub) {
      for (Bucket& b : buckets) run_subs(b);
    }
    auto cmp = [&](const Bucket& x, const Bucket& y) {
      if (target == "key") return desc ? y.key < x.key : x.key < y.key;
      if (target == "count") {
        // Equal counts fall back to ascending key, whichever direction was asked for, which keeps
        // the order repeatable.
        if (x.doc_count != y.doc_count)
          return desc ? x.doc_count > y.doc_count : x.doc_count < y.doc_count;
        return x.key < y.key;
      }
      const double vx = SingleValue(x.subs, target).value_or(NAN);
      const double vy = SingleValue(y.subs, target).value_or(NAN);
      if (vx != vy) return desc ? vx > vy : vx < vy;
      return x.key < y.key;
    };
    std::stable_sort(buckets.begin(), buckets.end(), cmp);
    const size_t size = a.size.value_or(10);
    // Must run before the resize below discards these buckets. Counts 9, 5, 3 and 1 with size 2
    // give 3 + 1 = 4. A document with several values can be counted in it more than once.
    for (size_t i = size; i < buckets.size(); ++i) r.sum_other_doc_count += buckets[i].doc_count;
    if (buckets.size() > size) buckets.resize(size);
    if (!by_sub) {
      for (Bucket& b : buckets) run_subs(b);
    }
    // The bound is 0 because the counts come from the full list of matches, not from partial lists
    // merged later.
    if (a.show_term_doc_count_error.value_or(false)) r.doc_count_error_upper_bound = 0;
    r.buckets = std::move(buckets);
  }

  void Range(const Aggregation& a, const DocList& docs, AggResult& r) {
    FieldValues fv(s_, a.field);
    std::vector<RangeSpec> ranges = a.ranges;
    // A missing lower bound sorts as minus infinity. The overlap check needs this order, as it
    // compares neighbours only.
    std::stable_sort(ranges.begin(), ranges.end(), [](const RangeSpec& x, const RangeSpec& y) {
      return x.from.value_or(-INFINITY) < y.from.value_or(-INFINITY);
    });
    for (size_t i = 1; i < ranges.size(); ++i) {
      // Touching ranges are fine: with 0-10 and 10-20, 10 > 10 is false. With 0-10 and 5-20, 10 >
      // 5 refuses the request.
      if (ranges[i - 1].to.value_or(INFINITY) > ranges[i].from.value_or(-INFINITY)) {
        Refuse("overlapping ranges");
      }
    }
    // Each requested range is charged and reported, even if no document falls in it.
    NewBuckets(ranges.size());
    std::vector<DocList> groups(ranges.size());
    for (DocAddress d : docs) {
      // One flag per range lets a document with the values 3 and 4 count once in 0-5, while values
      // in different ranges still put it in each of them.
      std::vector<bool> hit(ranges.size(), false);
      for (double v : fv.Numbers(d)) {
        for (size_t i = 0; i < ranges.size(); ++i) {
          // The lower bound is included and the upper is not, so 10 belongs to 10-20 and not to
          // 0-10. NaN fails both comparisons and lands nowhere.
          if (v >= ranges[i].from.value_or(-INFINITY) && v < ranges[i].to.value_or(INFINITY)) {
            hit[i] = true;
          }
        }
      }
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (hit[i]) groups[i].push_back(d);
      }
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
      Grouped(groups[i].size());
      const RangeSpec& range = ranges[i];
      RangeBucket b;
      // Without a name of its own a range is called after its bounds, with "*" for an open side:
      // "*-10", "10-20", "20-*".
      b.key = range.key.value_or((range.from ? NumberText(*range.from) : "*") + "-" +
                                (range.to ? NumberText(*range.to) : "*"));
      b.doc_count = groups[i].size();
      b.from = range.from;
      b.to = range.to;
      if (fv.date()) {
        if (range.from) b.from_as_string = MillisText(*range.from);
        if (range.to) b.to_as_string = MillisText(*range.to);
      }
      if (!a.subs.empty()) b.subs = RunAll(a.subs, groups[i]);
      if (a.keyed) {
        // The name is taken before b is moved, as braced initialisers are evaluated from left to
        // right.
        r.keyed_ranges.push_back({KeyString(b.key), std::move(b)});
      } else {
        r.ranges.push_back(std::move(b));
      }
    }
    r.keyed = a.keyed;
  }

  void Histogram(const Aggregation& a, const DocList& docs, AggResult& r) {
    FieldValues fv(s_, a.field);
    double interval = a.interval;
    double offset = a.offset.value_or(0);
    const bool dated = a.kind == AggKind::kDateHistogram;
    if (dated) {
      auto ms = FixedIntervalMillis(a.fixed_interval.value_or(""));
      if (!ms) Refuse("could not read the interval '" + a.fixed_interval.value_or("") + "'");
      interval = *ms;
      offset = 0;
      if (a.offset_text) {
        std::string_view t = *a.offset_text;
        double sign = 1;
        // FixedIntervalMillis accepts digits only at the start, so the sign is taken off first.
        // "-6h" becomes -1 times 21,600,000.
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
          sign = t[0] == '-' ? -1 : 1;
          t.remove_prefix(1);
        }
        auto off = FixedIntervalMillis(t);
        if (!off) Refuse("could not read the offset '" + *a.offset_text + "'");
        offset = sign * *off;
      }
    }
    // Written as a negation so that NaN is refused together with zero and negative intervals,
    // before key_of divides by it.
    if (!(interval > 0)) Refuse("the interval must be a positive value");
    if (a.hard_bounds && a.extended_bounds &&
        (a.extended_bounds->min < a.hard_bounds->min ||
         a.extended_bounds->max > a.hard_bounds->max)) {
      Refuse("extended bounds lie outside the hard bounds");
    }
    // Rounds down to the start of the bucket. With interval 10 and offset 3, 17 gives floor(1.4) *
    // 10 + 3 = 13; with interval 5 and no offset, -3 gives -5.
    auto key_of = [&](double v) { return std::floor((v - offset) / interval) * interval + offset; };
    std::map<double, DocList> groups;
    for (DocAddress d : docs) {
      std::vector<double> keys;
      for (double v : fv.Numbers(d)) {
        if (std::isnan(v)) continue;
        // The bounds apply to the value itself, not to its bucket key, and include both ends. A
        // bucket can thus start below the minimum and hold only the values inside.
        if (a.hard_bounds && (v < a.hard_bounds->min || v > a.hard_bounds->max)) continue;
        keys.push_back(key_of(v));
      }
      std::sort(keys.begin(), keys.end());
      // Several values of a document may round to one key; it still counts once in that bucket.
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      for (double k : keys) {
        auto [it, fresh] = groups.try_emplace(k);
        if (fresh) NewBuckets(1);
        it->second.push_back(d);
      }
    }
    // Unlike Terms, the default is 0, which asks for the empty buckets too.
    const uint64_t min_count = a.min_doc_count.value_or(0);
    if (min_count == 0) {
      // Empty buckets between the lowest and highest key, widened by the extended bounds.
      std::optional<double> lo, hi;
      if (!groups.empty()) {
        lo = groups.begin()->first;
        hi = groups.rbegin()->first;
      }
      if (a.extended_bounds) {
        // Bounds are first turned into bucket keys, so the filling starts and ends on bucket
        // starts and not at the raw bound.
        double emin = key_of(a.extended_bounds->min), emax = key_of(a.extended_bounds->max);
        if (a.hard_bounds) {
          emin = std::max(emin, key_of(a.hard_bounds->min));
          emax = std::min(emax, key_of(a.hard_bounds->max));
        }
        lo = lo ? std::min(*lo, emin) : emin;
        hi = hi ? std::max(*hi, emax) : emax;
      }
      if (lo && hi && *hi >= *lo) {
        // Both ends count: from 0 to 30 in steps of 10 there are 4 buckets. If two hold documents
        // already, the other two are charged as new.
        const double n = std::floor((*hi - *lo) / interval) + 1;
        const double missing = n - static_cast<double>(groups.size());
        // The charge precedes the loop that creates the buckets. A count above 1e12 is replaced by
        // a fixed huge number instead of being converted, since converting a double that does not
        // fit uint64_t is undefined.
        if (missing > 0)
          NewBuckets(missing > 1e12 ? UINT64_MAX / 2 : static_cast<uint64_t>(missing));
        for (double i = 0; i < n; ++i) groups.try_emplace(*lo + i * interval);
      }
    }
    for (auto& [key, group] : groups) {
      if (group.size() < min_count) continue;
      Grouped(group.size());
      Bucket b;
      b.key = key;
      b.doc_count = group.size();
      // A date histogram reads its keys as milliseconds even over a plain number field.
      if (dated || fv.date()) b.key_as_string = MillisText(key);
      if (!a.subs.empty()) b.subs = RunAll(a.subs, group);
      if (a.keyed) {
        r.keyed_buckets.push_back({b.key_as_string.value_or(NumberText(key)), std::move(b)});
      } else {
        r.buckets.push_back(std::move(b));
      }
    }
    r.keyed = a.keyed;
  }

  // Composite values of one source for a document; empty when it has none.
  std::vector<CompositeValue> SourceValues(const CompositeSource& src, const FieldValues& fv,
                                           DocAddress d) {
    std::vector<CompositeValue> out;
    // Text is used as it is, whatever the kind of the source.
    if (fv.text()) {
      for (auto& t : fv.Texts(d)) out.emplace_back(std::move(t));
    } else {
      for (uint64_t b : fv.Bits(d)) {
        const double v = fv.ToDouble(b);
        switch (src.kind) {
          case CompositeSource::Kind::kTerms:
            switch (fv.type()) {
              case FieldType::kU64:
                out.emplace_back(b);
                break;
              case FieldType::kI64:
                out.emplace_back(static_cast<int64_t>(b));
                break;
              case FieldType::kBool:
                out.emplace_back(b != 0);
                break;
              case FieldType::kDate:
                // Dates become whole milliseconds, rounded down, so two times within the same
                // millisecond share a key.
                out.emplace_back(static_cast<int64_t>(std::floor(v)));
                break;
              default:
                out.emplace_back(v);
                break;
            }
            break;
          case CompositeSource::Kind::kHistogram:
            out.emplace_back(std::floor(v / src.interval) * src.interval);
            break;
          case CompositeSource::Kind::kDateHistogram:
            out.emplace_back(DateBucket(src, v));
            break;
        }
      }
    }
    // Rounding can make values equal: 11 and 17 with interval 10 both become 10. Without the
    // removal the document would enter the same composite bucket twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Expects a source already checked by Composite: exactly one interval is set and a fixed one
  // parses, so both are dereferenced without a test here. A calendar interval other than "week"
  // and "year" is treated as a month.
  static double DateBucket(const CompositeSource& src, double ms) {
    if (src.fixed_interval) {
      const double iv = *FixedIntervalMillis(*src.fixed_interval);
      return std::floor(ms / iv) * iv;
    }
    // Calendar intervals in UTC.
    const auto days = static_cast<int64_t>(std::floor(ms / 86'400'000.0));
    // Day 0 gives a remainder of 3, so its week starts on day -3, 1969-12-29. The added 7 keeps
    // the remainder from going negative for earlier days.
    if (*src.calendar_interval == "week") {
      // 1970-01-01 was a Thursday; weeks start on Monday.
      const int64_t monday = days - ((days + 3) % 7 + 7) % 7;
      return static_cast<double>(monday) * 86'400'000.0;
    }
    // The same day-to-date conversion as in MillisText, but only the year and month are kept.
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    // Must follow the year correction above. Setting m to 1 any earlier would raise the year for
    // dates from March to December as well.
    if (*src.calendar_interval == "year") m = 1;
    // Days from civil (year y, month m, day 1).
    const int64_t yy = y - (m <= 2);
    // The reverse conversion, again with years starting in March. January 1970 gives yy 1969, era2
    // 4, yoe2 369, doy2 306 and doe2 135080, and 584388 + 135080 - 719468 is day 0.
    const int64_t era2 = (yy >= 0 ? yy : yy - 399) / 400;
    const auto yoe2 = static_cast<unsigned>(yy - era2 * 400);
    const unsigned doy2 = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const unsigned doe2 = yoe2 * 365 + yoe2 / 4 - yoe2 / 100 + doy2;
    return static_cast<double>(era2 * 146097 + static_cast<int64_t>(doe2) - 719468) * 86'400'000.0;
  }

  // Values of one type compare directly. Different number types compare as doubles, so an after
  // key of signed 5 equals an unsigned 5 from the field. Other mixtures follow the order of the
  // variant's alternatives, which is arbitrary but consistent.
  static int CompareValues(const CompositeValue& x, const CompositeValue& y) {
    auto num = [](const CompositeValue& v) -> std::optional<double> {
      if (auto* p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
      if (auto* p = std::get_if<uint64_t>(&v)) return static_cast<double>(*p);
      if (auto* p = std::get_if<double>(&v)) return *p;
      return std::nullopt;
    };
    if (x.index() == y.index()) return x < y ? -1 : (y < x ? 1 : 0);
    auto nx = num(x), ny = num(y);
    if (nx && ny) return *nx < *ny ? -1 : (*ny < *nx ? 1 : 0);
    return x.index() < y.index() ? -1 : 1;
  }

  void Composite(const Aggregation& a, const DocList& docs, AggResult& r) {
    std::vector<FieldValues> fields;
    for (const auto& src : a.sources) {
      if (src.kind == CompositeSource::Kind::kDateHistogram) {
        // Equality of the two flags catches both mistakes at once: neither interval given, or
        // both.
        if (src.fixed_interval.has_value() == src.calendar_interval.has_value()) {
          Refuse("a date histogram source needs exactly one of fixed and calendar interval");
        }
        if (src.fixed_interval && !FixedIntervalMillis(*src.fixed_interval)) {
          Refuse("could not read the interval '" + *src.fixed_interval + "'");
        }
      }
      if (src.kind == CompositeSource::Kind::kHistogram && !(src.interval > 0)) {
        Refuse("the interval must be a positive value");
      }
      // Added in source order, so fields[i] always belongs to sources[i].
      fields.emplace_back(s_, src.field);
    }
    const auto& sources = a.sources;
    auto cmp_at = [&](size_t i, const CompositeValue& x, const CompositeValue& y) {
      const bool xn = std::holds_alternative<std::monostate>(x);
      const bool yn = std::holds_alternative<std::monostate>(y);
      const CompositeSource& src = sources[i];
      if (xn || yn) {
        if (xn && yn) return 0;
        // By default missing values come first when ascending and last when descending. An
        // explicit order holds in either direction, because this result is not negated for
        // descending sources.
        bool null_first =
            src.missing_order == CompositeSource::MissingOrder::kFirst ||
            (src.missing_order == CompositeSource::MissingOrder::kDefault && !src.descending);
        return (xn == null_first) ? -1 : 1;
      }
      const int c = CompareValues(x, y);
      return src.descending ? -c : c;
    };
    using Key = std::vector<CompositeValue>;
    // The first source that differs decides. Keys have one value per source, so both have the same
    // length.
    auto key_less = [&](const Key& x, const Key& y) {
      for (size_t i = 0; i < x.size(); ++i) {
        const int c = cmp_at(i, x[i], y[i]);
        if (c != 0) return c < 0;
      }
      return false;
    };
    // The map is sorted in output order, so a page is simply its first entries. The comparator
    // refers to the lambdas and sources above, which must outlive the map.
    std::map<Key, DocList, decltype(key_less)> groups(key_less);
    std::optional<Key> after;
    if (!a.after.empty()) {
      Key k;
      // Values are matched by source name and stored in source order, so the order within the
      // request's after key does not matter.
      for (const auto& src : sources) {
        auto it = std::find_if(a.after.begin(), a.after.end(),
                               [&](const auto& p) { return p.first == src.name; });
        if (it == a.after.end())
          Refuse("the after key names no value for source '" + src.name + "'");
        k.push_back(it->second);
      }
      after = std::move(k);
    }
    for (DocAddress d : docs) {
      std::vector<std::vector<CompositeValue>> per(sources.size());
      bool skip = false;
      for (size_t i = 0; i < sources.size() && !skip; ++i) {
        per[i] = SourceValues(sources[i], fields[i], d);
        if (per[i].empty()) {
          // A missing value becomes a null key part only if the source asks for it; otherwise the
          // document drops out for all sources.
          if (sources[i].missing_bucket) {
            per[i].emplace_back(std::monostate{});
          } else {
            skip = true;
          }
        }
      }
      if (skip) continue;
      // Every combination of the sources' values.
      Key key(sources.size());
      // Recurses one source at a time and writes into the shared key. A document with 2 values in
      // one source and 3 in the next enters 6 buckets.
      std::function<void(size_t)> walk = [&](size_t i) {
        if (i == sources.size()) {
          // Keeps only keys strictly behind the after key, so the last bucket of the previous page
          // is not repeated. The test comes before NewBuckets, so skipped keys are not charged.
          if (after && !key_less(*after, key)) return;
          auto [it, fresh] = groups.try_emplace(key);
          if (fresh) NewBuckets(1);
          it->second.push_back(d);
          return;
        }
        for (const auto& v : per[i]) {
          key[i] = v;
          walk(i + 1);
        }
      };
      walk(0);
    }
    size_t n = 0;
    for (auto& [key, group] : groups) {
      // Groups beyond the page were built as well, since any later document could still have added
      // to an earlier key. Only the reported ones are charged for documents and run
      // sub-aggregations.
      if (n++ == a.composite_size) break;
      Grouped(group.size());
      CompositeBucket b;
      for (size_t i = 0; i < sources.size(); ++i) b.key.emplace_back(sources[i].name, key[i]);
      b.doc_count = group.size();
      if (!a.subs.empty()) b.subs = RunAll(a.subs, group);
      r.composite.push_back(std::move(b));
    }
    // The last key reported is what the next request passes as its after key; with no buckets it
    // stays unset.
    if (!r.composite.empty()) r.after_key = r.composite.back().key;
  }

  // Values of a numeric metric: every value of every document, `missing` for documents
  // without one.
  std::vector<double> MetricValues(const Aggregation& a, const DocList& docs) {
    FieldValues fv(s_, a.field);
    std::vector<double> out;
    for (DocAddress d : docs) {
      if (fv.text()) {
        // Only counting reads text fields.
        const size_t n = fv.Texts(d).size();
        if (n == 0 && a.missing) out.push_back(*a.missing);
        // Each text value stands in as 1.0, so only the number of entries means anything.
        out.insert(out.end(), n, 1.0);
        continue;
      }
      std::vector<double> v = fv.Numbers(d);
      if (v.empty() && a.missing) out.push_back(*a.missing);
      out.insert(out.end(), v.begin(), v.end());
    }
    budget_.AddMemory(out.size() * sizeof(double));
    return out;
  }

  // Gathers count, sum, extremes and spread in one pass for every kind, then copies out what the
  // kind asks for.
  void Metric(const Aggregation& a, const DocList& docs, AggResult& r) {
    const std::vector<double> v = MetricValues(a, docs);
    StatsResult st;
    st.count = v.size();
    double sq = 0;
    // The variance comes from a running mean and sum of squared deviations (Welford): the
    // one-pass sq/n - mean^2 cancels to nothing for large values with a small spread (dates,
    // big floats). When x - mean overflows, the mean moves by x/k - mean/k, which stays finite.
    double mean = 0, m2 = 0;
    uint64_t k = 0;
    for (double x : v) {
      st.sum += x;
      sq += x * x;
      const double delta = x - mean;
      const double kd = static_cast<double>(++k);
      mean += std::isfinite(delta) ? delta / kd : x / kd - mean / kd;
      // Uses the deviation from the old mean times that from the new one, so it must follow the
      // mean update. For 2 and 4 the second step adds 2 * (4 - 3) = 2, a population variance of 1.
      m2 += delta * (x - mean);
      st.min = st.min ? std::min(*st.min, x) : x;
      st.max = st.max ? std::max(*st.max, x) : x;
    }
    // Without values avg stays empty, as do min and max, which avoids dividing by zero.
    if (st.count > 0) st.avg = st.sum / static_cast<double>(st.count);
    switch (a.kind) {
      case AggKind::kAvg:
        r.value = st.avg;
        break;
      case AggKind::kMin:
        r.value = st.min;
        break;
      case AggKind::kMax:
        r.value = st.max;
        break;
      case AggKind::kSum:
        // An empty sum is 0 unless the request wants no value in that case.
        if (st.count > 0 || !a.null_if_no_match.value_or(false)) r.value = st.sum;
        break;
      case AggKind::kCount:
        r.value = static_cast<double>(st.count);
        break;
      case AggKind::kStats:
        r.stats = st;
        break;
      case AggKind::kExtendedStats: {
        ExtendedStatsResult& e = r.extended;
        e.base = st;
        if (st.count > 0) {
          const double n = static_cast<double>(st.count);
          const double avg = *st.avg;
          e.sum_of_squares = sq;
          const double var_pop = m2 / n;
          e.variance = var_pop;
          e.variance_population = var_pop;
          e.std_deviation = std::sqrt(var_pop);
          e.std_deviation_population = std::sqrt(var_pop);
          // The sampling forms divide by n - 1 and therefore need at least two values.
          if (st.count > 1) {
            e.variance_sampling = m2 / (n - 1);
            e.std_deviation_sampling = std::sqrt(*e.variance_sampling);
          }
          const double sigma = a.sigma.value_or(2.0);
          const double sd = *e.std_deviation;
          // With a single value there is no sampling deviation, and NaN carries over into its two
          // bounds.
          const double sds = e.std_deviation_sampling.value_or(NAN);
          // Pairs of upper and lower bound. The first and last pair agree because the plain
          // deviation is the population one; with average 10, deviation 2 and sigma 2 they are 14
          // and 6.
          e.bounds = std::array<double, 6>{avg + sigma * sd,  avg - sigma * sd, avg + sigma * sds,
                                           avg - sigma * sds, avg + sigma * sd, avg - sigma * sd};
        }
        break;
      }
      case AggKind::kPercentiles: {
        static const std::vector<double> kDefault = {1, 5, 25, 50, 75, 95, 99};
        const std::vector<double>& percents = a.percents.value_or(kDefault);
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        r.keyed = a.keyed;
        for (double p : percents) {
          // The negated test refuses NaN too. With no values a valid percent reports NaN.
          if (!(p >= 0 && p <= 100)) Refuse("percents must lie between 0 and 100");
          double value = NAN;
          if (!sorted.empty()) {
            // Interpolates between neighbours. For 10, 20, 30, 40 and p 50, rank is 1.5, so the
            // value is 20 + 10 * 0.5 = 25. At p 100 lo is the last index, and the limit on hi
            // prevents reading past the end.
            const double rank = p / 100 * static_cast<double>(sorted.size() - 1);
            const auto lo = static_cast<size_t>(std::floor(rank));
            const size_t hi = std::min(lo + 1, sorted.size() - 1);
            value = sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
          }
          if (a.keyed) {
            std::string key = NumberText(p);
            // Gives whole percents a decimal part, so 50 is keyed "50.0" while "99.9" and exponent
            // forms stay unchanged.
            if (key.find_first_of(".en") == std::string::npos) key += ".0";
            r.keyed_percentiles.emplace_back(std::move(key), value);
          } else {
            r.percentiles.emplace_back(p, value);
          }
        }
        break;
      }
      default:
        break;
    }
  }

  // Counts exactly by keeping each distinct value in a set, so memory grows with the number of
  // distinct values. Text is compared by content because ordinals differ between segments; numbers
  // are compared by their raw bits.
  void Cardinality(const Aggregation& a, const DocList& docs, AggResult& r) {
    FieldValues fv(s_, a.field);
    std::unordered_set<std::string> seen;
    auto add = [&](std::string s) {
      // A fixed amount is charged per new value, whatever its length; repeats cost nothing.
      if (seen.insert(std::move(s)).second) budget_.AddMemory(48);
    };
    for (DocAddress d : docs) {
      bool any = false;
      if (fv.text()) {
        for (auto& t : fv.Texts(d)) {
          any = true;
          add("s" + t);
        }
      } else {
        for (uint64_t b : fv.Bits(d)) {
          any = true;
          add("n" + std::to_string(b));
        }
      }
      if (!any && a.missing_key) {
        add("m" +
            std::visit([](const auto& k) { return KeyString(BucketKey{k}); }, *a.missing_key));
      }
    }
    r.value = static_cast<double>(seen.size());
  }

  const Searcher& s_;
  AggregationBudget& budget_;
};

}  // namespace

// Reads a whole number followed directly by ms, s, m, h or d: "90m" gives 5,400,000. Signs,
// spaces, fractions, other units and zero give nullopt, so a returned interval is always positive.
std::optional<double> FixedIntervalMillis(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + digits, n);
  // Catches digit strings too large for 64 bits.
  if (r.ec != std::errc()) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  double per;
  if (unit == "ms") {
    per = 1;
  } else if (unit == "s") {
    per = 1000;
  } else if (unit == "m") {
    per = 60'000;
  } else if (unit == "h") {
    per = 3'600'000;
  } else if (unit == "d") {
    per = 86'400'000;
  } else {
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<double>(n) * per;
}

// Results follow the iteration order of the request map. The matches are charged to the budget
// once collected, before any aggregation starts, and the scores are ignored.
AggResults RunAggregations(const Searcher& searcher, const Query& query,
                           const AggregationMap& request, AggregationBudget& budget) {
  DocList docs;
  ForEachMatch(searcher, query, [&](uint32_t s, const SegmentReader&, uint32_t doc, float) {
    docs.push_back(DocAddress{s, doc});
  });
  budget.AddMemory(docs.size() * kDocBytes);
  Runner runner(searcher, budget);
  return runner.RunAll(request, docs);
}

}  // namespace fts
