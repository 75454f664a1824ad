// The geo commands: named points kept as members of ordinary sorted sets, scored by their
// 52-bit cell codes, with distance, position, hash and area queries over them. The area
// searches scan at most nine score ranges of the set, one per cell around the centre.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/number_text.h"
#include "kv/store/store_frame.h"
#include "kv/store/zset_store.h"
#include "kv/util/geohash/geohash.h"
#include "kv/util/geohash/helper.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace geo = util::geohash;
namespace notify = util::notify;
using namespace cmdframe;
using store::KeyEvents;
using store::RedisDB;
using store::ScoredMember;
using store::SortedSetStore;
using util::sortedset::GetByScoreRangeOptions;
using util::sortedset::SortedSet;
using util::sortedset::SortedSetNode;

// The family's own reply texts; "%s" stands for the command name, the pair error's "%.6f" for
// the longitude and the latitude.
constexpr char kErrInvalidPair[] = "ERR invalid longitude,latitude pair %.6f,%.6f";
// The fixed replies are built once as constants; the patterns with "%s" go through withName, which
// puts in the command name.
const base::Error kErrUnsupportedUnit("ERR unsupported unit provided. please use M, KM, FT, MI");
const base::Error kErrCountNotPositive("ERR COUNT must be > 0");
constexpr std::string_view kErrStoreWith =
    "ERR STORE option in %s is not compatible with "
    "WITHDIST, WITHHASH and WITHCOORDS options";
const base::Error kErrSearchStoreWith(
    "ERR GEOSEARCHSTORE is not compatible with WITHDIST, WITHHASH and WITHCOORDS options");
constexpr std::string_view kErrExactlyOneFrom =
    "ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for %s";
constexpr std::string_view kErrExactlyOneShape =
    "ERR exactly one of BYRADIUS and BYBOX can be specified for %s";
const base::Error kErrNoSuchMember("ERR could not decode requested zset member");

constexpr char kHashAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";

// Replaces the first "%s" by the name. The pattern must contain one: without it find returns npos
// and replace throws std::out_of_range.
base::Error withName(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  out.replace(out.find("%s"), 2, name);
  return base::Error(std::move(out));
}

// ---- scores, units and coordinates ----

double codeToScore(const geo::CellCode& c) { return static_cast<double>(c.Bits); }

// A score back to its cell code bits (scores of points stay below 2^54; anything a plain sorted
// set may hold is mapped without undefined conversions).
uint64_t scoreToBits(double score) {
  // Written as a negated comparison so that NaN, which compares false with everything, is mapped
  // to 0 together with the negative scores.
  if (!(score >= 0)) return 0;
  constexpr double k63 = 9223372036854775808.0;
  // At 2^64 and above, infinity included, the value no longer fits and is clamped to all ones;
  // converting it directly would be undefined.
  if (score >= 2 * k63) return ~uint64_t{0};
  // For 2^63 up to 2^64 the top bit is taken off before the conversion and put back afterwards, so
  // the cast only sees values that fit a signed 64-bit integer too.
  if (score >= k63) return static_cast<uint64_t>(score - k63) | (uint64_t{1} << 63);
  return static_cast<uint64_t>(score);
}

// Turns a stored score back into a position. The result comes from the cell code, not from the
// coordinates GEOADD was given, so it can differ slightly from them.
void decodeScore(double score, double* lon, double* lat) {
  geo::DecodeToLongLatWGS84(scoreToBits(score), geo::kStoreStep, lon, lat);
}

// Refuses infinities and NaN besides unreadable text, so the range comparisons in the callers work
// on ordinary numbers.
std::optional<double> parseFiniteFloat(std::string_view text) {
  std::optional<double> v = store::ParseFloatText(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// On failure the refusal is already written and *out is untouched, so callers simply return. Zero
// is accepted: a radius of 0 matches points at distance 0 from the centre.
bool parseNonNegativeFiniteFloat(Client& client, std::string_view text, double* out) {
  std::optional<double> v = parseFiniteFloat(text);
  if (!v || *v < 0) {
    refuse(client, errors::kNotFloat);
    return false;
  }
  *out = *v;
  return true;
}

// Both numbers must parse before the ranges are looked at, so "abc" gives the not-a-float error
// and a readable but out-of-range value gives the invalid-pair error. The limits themselves are
// allowed. The outputs are written only on success.
bool parseGeoCoordinates(Client& client, std::string_view lon_text, std::string_view lat_text,
                         double* lon, double* lat) {
  std::optional<double> x = parseFiniteFloat(lon_text);
  std::optional<double> y = x ? parseFiniteFloat(lat_text) : std::nullopt;
  if (!x || !y) {
    refuse(client, errors::kNotFloat);
    return false;
  }
  if (*y < geo::kLatMin || *y > geo::kLatMax || *x < geo::kLongMin || *x > geo::kLongMax) {
    char buf[128];
    // snprintf bounds the text: a finite but huge value such as 1e300 prints over 300 digits, and
    // the message is then cut to fit the buffer.
    std::snprintf(buf, sizeof buf, kErrInvalidPair, *x, *y);
    refuse(client, base::Error(buf));
    return false;
  }
  *lon = *x;
  *lat = *y;
  return true;
}

// Gives the metres in one unit, in any letter case. Lengths from the client are multiplied by this
// factor and distances in replies divided by it: a 2 km radius becomes 2000 m, and 1500 m is shown
// as 1.5 km.
std::optional<double> distanceUnitToMeters(std::string_view unit) {
  const std::string u = absl::AsciiStrToLower(std::string(unit));
  if (u == "m") return 1;
  if (u == "km") return 1000;
  if (u == "ft") return 0.3048;
  if (u == "mi") return 1609.34;
  return std::nullopt;
}

bool parseUnit(Client& client, std::string_view text, double* out) {
  std::optional<double> f = distanceUnitToMeters(text);
  if (!f) {
    refuse(client, kErrUnsupportedUnit);
    return false;
  }
  *out = *f;
  return true;
}

std::string formatDistance(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", d);
  return buf;
}

// Compares an option word regardless of case; the second argument must be given in capitals. A
// word over 16 characters becomes an empty view and so matches no option.
bool is(std::string_view word, std::string_view upper) {
  char buf[16];
  return upperWord(word, buf) == upper;
}

// ---- GEOADD ----

struct AddState {
  std::string key;
  std::vector<ScoredMember> members;
  bool ch = false, nx = false, xx = false;
};

bool runGeoAdd(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, AddState& s) {
  // Works on state that cmdGeoAdd has fully checked, so the errors left here come from the store,
  // such as a key GetSortedSet cannot open.
  SortedSetStore zsets(db);
  auto g = zsets.GetSortedSet(s.key);
  if (!g.ok()) {
    c.WriteError(g.status.error());
    return false;
  }
  int64_t count = 0;
  for (const ScoredMember& m : s.members) {
    // The set is looked up afresh: the first add may have created it.
    auto cur = zsets.GetSortedSet(s.key);
    const SortedSetNode* node = cur.value ? cur.value->GetByKey(m.member) : nullptr;
    // NX skips members that exist and XX skips those that do not; a skipped member adds nothing to
    // the count.
    if ((s.nx && node) || (s.xx && !node)) continue;
    // Decided before Add, since afterwards the old score can no longer be relied on through node.
    const bool moved = node && node->Score() != m.score;
    auto r = zsets.Add(s.key, m.member, m.score);
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return count > 0;
    }
    notifyNew(e, ctx, r.events, s.key);
    // A move counts only with CH. Adding one new member and moving another replies 1 without CH
    // and 2 with it.
    if (r.value || (s.ch && moved)) ++count;
  }
  c.WriteInt(count);
  ctx.Blocking.NotifyKey(s.key);
  if (count == 0) return false;
  notifyEvent(e, ctx, notify::kSortedSet, s.key, "zadd");
  return true;
}

void cmdGeoAdd(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The least valid call is a key and one longitude, latitude, member triple.
  if (args.size() < 4) return wrongArgs(client, name);
  AddState s;
  size_t i = 1;
  // Options are two letters long, so the scan stops at the first word of another length. A
  // two-character longitude such as "10" gets in but matches no option, and the break leaves i
  // pointing at it.
  for (; i < args.size() && args[i].size() == 2; ++i) {
    if (is(args[i], "CH")) {
      s.ch = true;
    } else if (is(args[i], "NX")) {
      s.nx = true;
    } else if (is(args[i], "XX")) {
      s.xx = true;
    } else {
      break;
    }
  }
  if (s.nx && s.xx) return refuse(client, errors::kXXAndNX);
  const size_t rest = args.size() - i;
  // What follows the options must be whole triples, at least one. This also makes the reads of
  // args[k + 1] and args[k + 2] below stay in range.
  if (rest == 0 || rest % 3 != 0) return refuse(client, errors::kSyntax);
  // Maps a member to its index in s.members. The keys are views into args, so the member strings
  // there must stay unmoved while the loop runs; that is why they are copied into the list.
  absl::flat_hash_map<std::string_view, size_t> seen;
  for (size_t k = i; k < args.size(); k += 3) {
    double lon = 0, lat = 0;
    if (!parseGeoCoordinates(client, args[k], args[k + 1], &lon, &lat)) return;
    const double score = codeToScore(geo::EncodeWGS84(lon, lat));
    // A member named twice keeps its last position.
    auto [it, fresh] = seen.emplace(args[k + 2], s.members.size());
    // For "1 1 a 2 2 b 3 3 a" the list becomes a, b with a at 3,3. Each member is thus handled
    // once and cannot be counted twice in the reply.
    if (!fresh) {
      s.members[it->second].score = score;
      continue;
    }
    s.members.push_back({args[k + 2], score});
  }
  // The key is moved out only after all triples have parsed. bindWrite copies s for a queued call
  // instead of moving it, so s.key is still good as the key argument below.
  s.key = std::move(args[0]);
  e.Execute(client, name, s.key, bindWrite<AddState, runGeoAdd>(e, client, s));
}

// ---- GEODIST, GEOHASH, GEOPOS ----

struct PointsState {
  // Shared by GEODIST, GEOHASH and GEOPOS; unit is set only by GEODIST and holds the metres in the
  // requested unit.
  std::string key;
  std::vector<std::string> members;
  double unit = 1;
};

void runGeoDist(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PointsState& s) {
  auto g = SortedSetStore(db).GetSortedSet(s.key);
  if (!g.ok()) return c.WriteError(g.status.error());
  // A missing key answers null and records a key miss; a missing member in an existing set,
  // further down, answers null without an event.
  if (!g.value) {
    c.WriteNull();
    return notifyKeyMiss(e, ctx, s.key);
  }
  const SortedSetNode* a = g.value->GetByKey(s.members[0]);
  const SortedSetNode* b = g.value->GetByKey(s.members[1]);
  if (!a || !b) return c.WriteNull();
  double lon1, lat1, lon2, lat2;
  decodeScore(a->Score(), &lon1, &lat1);
  decodeScore(b->Score(), &lon2, &lat2);
  // GetDistance works in metres, so the division converts to the requested unit: 1500 m with unit
  // km is written as "1.5000".
  c.WriteBlob(formatDistance(geo::GetDistance(lon1, lat1, lon2, lat2) / s.unit));
}

void cmdGeoDist(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  // A fifth word is a syntax error rather than a wrong argument count, which is kept for too few
  // words.
  if (args.size() > 4) return refuse(client, errors::kSyntax);
  PointsState s;
  if (args.size() == 4 && !parseUnit(client, args[3], &s.unit)) return;
  s.key = std::move(args[0]);
  s.members = {std::move(args[1]), std::move(args[2])};
  e.Query(client, name, s.key, bindRead<PointsState, runGeoDist>(e, client, s));
}

// Builds the 11-character text. The score is decoded to a position and encoded again over the
// standard longitude and latitude ranges, because the stored code uses the WGS84 limits and its
// bits would spell a different text.
std::string geohashText(double score) {
  double lon, lat;
  decodeScore(score, &lon, &lat);
  const geo::CellCode c =
      geo::Encode(geo::kStandardLongitude, geo::kStandardLatitude, lon, lat, geo::kStoreStep);
  std::string out(11, '0');
  // Each character takes five bits from the top of the 52-bit code: the shift runs from 47 for i =
  // 0 down to 2 for i = 9. Ten characters use 50 bits; the two left over do not fill another, so
  // the eleventh is fixed to the first letter of the alphabet.
  for (int i = 0; i < 10; ++i)
    out[static_cast<size_t>(i)] = kHashAlphabet[(c.Bits >> (47 - 5 * i)) & 31];
  out[10] = kHashAlphabet[0];
  return out;
}

void runGeoHash(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PointsState& s) {
  auto g = SortedSetStore(db).GetSortedSet(s.key);
  if (!g.ok()) return c.WriteError(g.status.error());
  // The array has one element per requested member, in request order. A missing key therefore
  // yields all nulls, followed by a single key miss event after the loop.
  c.BeginArray(static_cast<int64_t>(s.members.size()));
  for (const std::string& m : s.members) {
    const SortedSetNode* n = g.value ? g.value->GetByKey(m) : nullptr;
    if (n) {
      c.WriteBlob(geohashText(n->Score()));
    } else {
      c.WriteNull();
    }
  }
  if (!g.value) notifyKeyMiss(e, ctx, s.key);
}

void runGeoPos(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PointsState& s) {
  auto g = SortedSetStore(db).GetSortedSet(s.key);
  if (!g.ok()) return c.WriteError(g.status.error());
  c.BeginArray(static_cast<int64_t>(s.members.size()));
  for (const std::string& m : s.members) {
    const SortedSetNode* n = g.value ? g.value->GetByKey(m) : nullptr;
    if (!n) {
      // A member that is not there is a null array here, since a found one is an array of
      // longitude and latitude.
      c.WriteNullArray();
      continue;
    }
    double lon, lat;
    decodeScore(n->Score(), &lon, &lat);
    c.BeginArray(2);
    c.WriteDouble(lon);
    c.WriteDouble(lat);
  }
  if (!g.value) notifyKeyMiss(e, ctx, s.key);
}

void cmdGeoHash(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  PointsState s;
  s.key = std::move(args[0]);
  s.members.assign(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
  e.Query(client, name, s.key, bindRead<PointsState, runGeoHash>(e, client, s));
}

void cmdGeoPos(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // A key without members is allowed, unlike in GEOHASH, and is answered with an empty array.
  if (args.empty()) return wrongArgs(client, name);
  PointsState s;
  s.key = std::move(args[0]);
  s.members.assign(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
  e.Query(client, name, s.key, bindRead<PointsState, runGeoPos>(e, client, s));
}

// ---- the searches ----

enum class From : uint8_t { kNone, kLonLat, kMember };
enum class Sort : uint8_t { kNone, kAsc, kDesc };

// The parsed form of a search, filled by cmdGeoRadius and cmdGeoSearch and run by runGeoSearch.
// Radius, Width and Height in shape stay in the client's unit, with Conversion holding the metres
// per unit. For a member search the centre is unknown until the set is read.
struct GeoSearchParams {
  geo::Shape shape;
  From from = From::kNone;
  std::string member;
  bool with_dist = false, with_coord = false, with_hash = false;
  Sort sort = Sort::kNone;
  int64_t count = 0;  // 0: no limit
  bool any = false;
  bool store_dist = false;
  std::string keys[2];  // source, destination (empty without a store key)
  bool store = false;
  bool is_geo_search = false;
  std::vector<std::string> index_keys;
};

// One hit of a search. The name is a view of the node's key, so a hit must not be used once the
// set it came from has been changed or dropped.
struct GeoPoint {
  std::string_view name;
  double score;
  double distance;  // metres from the centre
  double longitude, latitude;
};

// Whether a point lies inside the shape, with its distance from the centre.
bool geoWithinShape(const geo::Shape& shape, double score, GeoPoint* p) {
  // The coordinates are filled in even when the point turns out to lie outside. Points exactly on
  // the radius count as inside.
  decodeScore(score, &p->longitude, &p->latitude);
  if (shape.Type == geo::kShapeRadius) {
    p->distance = geo::GetDistance(shape.Longitude, shape.Latitude, p->longitude, p->latitude);
    return p->distance <= shape.Radius * shape.Conversion;
  }
  return geo::GetDistanceIfInRectangle(shape.Width * shape.Conversion,
                                       shape.Height * shape.Conversion, shape.Longitude,
                                       shape.Latitude, p->longitude, p->latitude, &p->distance);
}

// The members of one cell's score range that lie inside the shape.
void membersOfGeoHashBox(const SortedSet& set, const geo::Shape& shape, const geo::CellCode& cell,
                         int64_t limit, std::vector<GeoPoint>* hits) {
  // A cell at step n has 2n bits, and shifting by 52 - 2n lines it up with stored scores. At step
  // 26 the shift is 0 and the range is the one code; at step 25 it is 2, so cell 5 covers scores
  // 20 up to but not including 24.
  const uint8_t shift = static_cast<uint8_t>(52 - 2 * cell.Step);
  const uint64_t lo = shift >= 64 ? 0 : cell.Bits << shift;
  const uint64_t hi = shift >= 64 ? 0 : (cell.Bits + 1) << shift;
  GetByScoreRangeOptions o;
  // The upper bound is the start of the next cell; including it would report that cell's first
  // point here as well.
  o.ExcludeEnd = true;
  set.ForEachByScoreRange(o, static_cast<double>(lo), static_cast<double>(hi),
                          [&](const SortedSetNode& n) {
                            GeoPoint p{n.Key(), n.Score(), 0, 0, 0};
                            if (geoWithinShape(shape, n.Score(), &p)) hits->push_back(p);
                            // Zero means no limit. The test comes after a hit is stored, so the
                            // function must not be entered with the list already at its limit.
                            return limit == 0 || static_cast<int64_t>(hits->size()) < limit;
                          });
}

void membersOfAllNeighbors(const SortedSet& set, geo::Shape& shape, int64_t limit,
                           std::vector<GeoPoint>* hits) {
  const geo::SearchCells a = geo::CalculateAreasByShapeWGS84(shape);
  const geo::CellNeighbors& n = a.Neighbors;
  // The centre is scanned first, so a search that stops early with ANY takes its hits from there
  // before turning to the neighbours.
  const geo::CellCode cells[9] = {a.Center,    n.North,     n.South,     n.East,     n.West,
                                  n.NorthEast, n.NorthWest, n.SouthEast, n.SouthWest};
  geo::CellCode last;
  bool last_was_center = false;
  for (int i = 0; i < 9; ++i) {
    const geo::CellCode& cell = cells[i];
    if (cell.IsZero()) continue;
    // Neighbours equal to the cell searched just before are searched once (small areas near the
    // poles or the antimeridian can give repeated cells).
    if (i > 0 && cell == last && !last_was_center) continue;
    // Needed as well as the test inside the scan: that one runs only after a point was handled, so
    // each further cell could push one hit beyond the limit.
    if (limit > 0 && static_cast<int64_t>(hits->size()) >= limit) break;
    membersOfGeoHashBox(set, shape, cell, limit, hits);
    last = cell;
    last_was_center = i == 0;
  }
}

void writeHits(Client& c, const GeoSearchParams& p, const std::vector<GeoPoint>& hits) {
  // Adds the flags as 0 or 1. With none set the reply is a flat list of names; with WITHDIST and
  // WITHCOORD each hit is an array of three: name, distance and a coordinate pair.
  const int64_t extras = p.with_dist + p.with_hash + p.with_coord;
  c.BeginArray(static_cast<int64_t>(hits.size()));
  for (const GeoPoint& h : hits) {
    if (extras == 0) {
      c.WriteBlob(h.name);
      continue;
    }
    c.BeginArray(1 + extras);
    c.WriteBlob(h.name);
    // The order distance, hash, coordinates is fixed and does not follow the order of the options
    // in the request.
    if (p.with_dist) c.WriteBlob(formatDistance(h.distance / p.shape.Conversion));
    if (p.with_hash) c.WriteInt(static_cast<int64_t>(scoreToBits(h.score)));
    if (p.with_coord) {
      c.BeginArray(2);
      c.WriteDouble(h.longitude);
      c.WriteDouble(h.latitude);
    }
  }
}

// Replaces (or, with no hits, deletes) the destination; replies the count.
void storeHits(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, const GeoSearchParams& p,
               const std::vector<GeoPoint>& hits) {
  const std::string& dst = p.keys[1];
  // The new set is complete before the destination is touched. The destination may be the source
  // key itself, and the hits hold views into the source set; after this loop only their number is
  // used.
  auto set = std::make_unique<SortedSet>(static_cast<int64_t>(hits.size()));
  for (const GeoPoint& h : hits) {
    // STOREDIST keeps the distance in the requested unit as the score. Otherwise the cell code is
    // kept, and the destination can be searched as a geo set again.
    set->AddOrUpdate(h.name, p.store_dist ? h.distance / p.shape.Conversion : h.score);
  }
  // With indexes over the destination, the documents of its old value are removed from them first;
  // if that fails, the error is the reply and the destination is left as it was.
  if (!p.index_keys.empty()) {
    base::Status st = db.searchStore().DeleteDocuments(dst, db.indexStore().IndexesOf(dst));
    if (!st.ok()) return c.WriteError(st.error());
  }
  if (hits.empty()) {
    const bool existed = db.Delete(dst);
    c.WriteInt(0);
    // The event is recorded only if there was a key to delete; an empty result over a missing
    // destination replies 0 silently.
    if (existed) notifyEvent(e, ctx, notify::kGeneric, dst, "del");
    return;
  }
  const KeyEvents ev = SortedSetStore(db).Overwrite(dst, std::move(set));
  c.WriteInt(static_cast<int64_t>(hits.size()));
  ctx.Blocking.NotifyKey(dst);
  notifyNew(e, ctx, ev, dst);
  notifyEvent(e, ctx, notify::kSortedSet, dst,
              p.is_geo_search ? "geosearchstore" : "georadiusstore");
}

void runGeoSearch(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, GeoSearchParams& p) {
  const std::string& src = p.keys[0];
  auto g = SortedSetStore(db).GetSortedSet(src);
  if (!g.ok()) return c.WriteError(g.status.error());
  if (!g.value) {
    // A missing source counts as an empty result: a plain search replies an empty array, while a
    // storing one goes through storeHits with no hits, which deletes the destination and replies
    // 0.
    notifyKeyMiss(e, ctx, src);
    if (!p.store) return c.BeginArray(0);
    return storeHits(e, c, db, ctx, p, {});
  }
  // The centre of a member search is written into this copy, so the parsed parameters stay as the
  // handler bound them.
  geo::Shape shape = p.shape;
  if (p.from == From::kMember) {
    const SortedSetNode* n = g.value->GetByKey(p.member);
    if (!n) return c.WriteError(kErrNoSuchMember);
    decodeScore(n->Score(), &shape.Longitude, &shape.Latitude);
  }
  std::vector<GeoPoint> hits;
  // The scan may stop early only with ANY. Without it every hit is needed, because the cells are
  // not visited by distance and the nearest point may come last.
  membersOfAllNeighbors(*g.value, shape, p.any ? p.count : 0, &hits);
  if (p.sort != Sort::kNone) {
    const bool asc = p.sort == Sort::kAsc;
    // Stable, so hits at equal distance keep the order of the scan.
    std::stable_sort(hits.begin(), hits.end(), [asc](const GeoPoint& a, const GeoPoint& b) {
      return asc ? a.distance < b.distance : a.distance > b.distance;
    });
  }
  // Cut only after sorting: COUNT 2 with ASC over distances 30, 10, 20 gives 10 and 20.
  if (p.count > 0 && p.count < static_cast<int64_t>(hits.size())) {
    hits.resize(static_cast<size_t>(p.count));
  }
  GeoSearchParams shown = p;
  shown.shape = shape;
  if (!p.store) return writeHits(c, shown, hits);
  storeHits(e, c, db, ctx, shown, hits);
}

// Gives the search the bool-returning form bindWrite takes; the result is true whatever the search
// replied.
bool runGeoSearchStore(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, GeoSearchParams& p) {
  runGeoSearch(e, c, db, ctx, p);
  return true;
}

void cmdGeoSearchStoreImpl(CommandEnv& e, Client& client, std::string_view name,
                           GeoSearchParams& p) {
  // COUNT alone means the nearest n, which needs an ascending sort; with ANY whichever hits come
  // first will do. This has to be settled before the parameters are bound, as a queued call takes
  // its copy then.
  if (p.sort == Sort::kNone && p.count > 0 && !p.any) p.sort = Sort::kAsc;
  if (!p.store) {
    return e.Query(client, name, p.keys[0], bindRead<GeoSearchParams, runGeoSearch>(e, client, p));
  }
  // Also set before binding, since storeHits reads the list to decide whether old documents must
  // be removed. The same names are handed to the executor along with both keys.
  p.index_keys = store::IndexLockNames(e.Store().indexStore().IndexesOf(p.keys[1]));
  e.Execute(client, name, std::span<const std::string>(p.keys, 2),
            bindWrite<GeoSearchParams, runGeoSearchStore>(e, client, p),
            {.IndexKeys = p.index_keys});
}

// COUNT n [ANY] at args[i]; advances i past what it took.
bool parseCount(Client& client, Args args, size_t& i, GeoSearchParams& p) {
  // On entry i is at COUNT, on success at the last word taken, and the caller's loop steps past
  // it. With COUNT at 6, "COUNT 5 ANY" leaves i at 8. ANY is recognised only right after the
  // number; elsewhere the callers refuse it as a syntax error.
  if (i + 1 >= args.size()) {
    refuse(client, errors::kSyntax);
    return false;
  }
  int64_t n = 0;
  if (!parseInt(client, args[i + 1], &n)) return false;
  if (n <= 0) {
    refuse(client, kErrCountNotPositive);
    return false;
  }
  p.count = n;
  ++i;
  if (i + 1 < args.size() && is(args[i + 1], "ANY")) {
    p.any = true;
    ++i;
  }
  return true;
}

void cmdGeoRadius(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The four GEORADIUS commands share this handler and are told apart by name alone, compared in
  // capitals as registered.
  const bool by_member = name.starts_with("GEORADIUSBYMEMBER");
  const bool read_only = name.ends_with("_RO");
  // The minimum is key, member, radius and unit, or one more with longitude and latitude. It
  // guarantees that args[i] and args[i + 1] exist when the radius and unit are read below.
  if (args.size() < (by_member ? 4u : 5u)) return wrongArgs(client, name);
  GeoSearchParams p;
  p.shape.Type = geo::kShapeRadius;
  size_t i = 1;
  if (by_member) {
    p.from = From::kMember;
    p.member = args[1];
    i = 2;
  } else {
    p.from = From::kLonLat;
    if (!parseGeoCoordinates(client, args[1], args[2], &p.shape.Longitude, &p.shape.Latitude)) {
      return;
    }
    i = 3;
  }
  if (!parseNonNegativeFiniteFloat(client, args[i], &p.shape.Radius)) return;
  if (!parseUnit(client, args[i + 1], &p.shape.Conversion)) return;
  for (i += 2; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (is(w, "ASC")) {
      p.sort = Sort::kAsc;
    } else if (is(w, "DESC")) {
      p.sort = Sort::kDesc;
    } else if (is(w, "COUNT")) {
      if (!parseCount(client, args, i, p)) return;
    } else if (is(w, "STORE") || is(w, "STOREDIST")) {
      if (i + 1 >= args.size()) return refuse(client, errors::kSyntax);
      // STORE and STOREDIST fill the same fields, so when both are given the later one decides the
      // destination and what is stored as the score.
      p.store = true;
      p.store_dist = is(w, "STOREDIST");
      p.keys[1] = args[++i];
    } else if (is(w, "WITHDIST")) {
      p.with_dist = true;
    } else if (is(w, "WITHHASH")) {
      p.with_hash = true;
    } else if (is(w, "WITHCOORD")) {
      p.with_coord = true;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // The read-only variants take the same options except the storing ones.
  if (read_only && p.store) return refuse(client, errors::kSyntax);
  // A storing search replies only a count, which leaves no place for the extra fields.
  if (p.store && (p.with_dist || p.with_hash || p.with_coord)) {
    return refuse(client, withName(kErrStoreWith, name));
  }
  // The source key is moved out last, when nothing below reads args any more.
  p.keys[0] = std::move(args[0]);
  cmdGeoSearchStoreImpl(e, client, name, p);
}

void cmdGeoSearch(CommandEnv& e, Client& client, std::string_view name, Args args) {
  const bool store = name == "GEOSEARCHSTORE";
  // The smallest search is key, FROMMEMBER m, BYRADIUS r unit: six words, plus the destination for
  // the storing command.
  if (args.size() < (store ? 7u : 6u)) return wrongArgs(client, name);
  GeoSearchParams p;
  p.is_geo_search = true;
  size_t i = 1;
  if (store) {
    p.store = true;
    // The destination comes first in the command, but keys holds the source at 0 and the
    // destination at 1, the order the functions above expect.
    p.keys[1] = args[0];
    p.keys[0] = args[1];
    i = 2;
  } else {
    p.keys[0] = args[0];
  }
  bool from_given = false, from_twice = false, shape_given = false, shape_twice = false;
  // True if n more words follow the option at i. With six words and BYRADIUS at 3, need(2) holds
  // because index 5 is the last word.
  auto need = [&](size_t n) { return i + n < args.size(); };
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (is(w, "FROMMEMBER")) {
      if (!need(1)) return refuse(client, errors::kSyntax);
      // A second centre is only noted here, even one of the same form, and refused after the loop;
      // a syntax or number error later in the command is thus reported first. The shape options
      // work the same way.
      from_twice |= from_given;
      from_given = true;
      p.from = From::kMember;
      p.member = args[++i];
    } else if (is(w, "FROMLONLAT")) {
      if (!need(2)) return refuse(client, errors::kSyntax);
      from_twice |= from_given;
      from_given = true;
      p.from = From::kLonLat;
      if (!parseGeoCoordinates(client, args[i + 1], args[i + 2], &p.shape.Longitude,
                               &p.shape.Latitude)) {
        return;
      }
      i += 2;
    } else if (is(w, "BYRADIUS")) {
      if (!need(2)) return refuse(client, errors::kSyntax);
      shape_twice |= shape_given;
      shape_given = true;
      p.shape.Type = geo::kShapeRadius;
      if (!parseNonNegativeFiniteFloat(client, args[i + 1], &p.shape.Radius)) return;
      if (!parseUnit(client, args[i + 2], &p.shape.Conversion)) return;
      i += 2;
    } else if (is(w, "BYBOX")) {
      if (!need(3)) return refuse(client, errors::kSyntax);
      shape_twice |= shape_given;
      shape_given = true;
      p.shape.Type = geo::kShapeBox;
      if (!parseNonNegativeFiniteFloat(client, args[i + 1], &p.shape.Width)) return;
      if (!parseNonNegativeFiniteFloat(client, args[i + 2], &p.shape.Height)) return;
      if (!parseUnit(client, args[i + 3], &p.shape.Conversion)) return;
      i += 3;
    } else if (is(w, "ASC")) {
      p.sort = Sort::kAsc;
    } else if (is(w, "DESC")) {
      p.sort = Sort::kDesc;
    } else if (is(w, "COUNT")) {
      if (!parseCount(client, args, i, p)) return;
    } else if (is(w, "WITHDIST")) {
      p.with_dist = true;
    } else if (is(w, "WITHHASH")) {
      p.with_hash = true;
    } else if (is(w, "WITHCOORD")) {
      p.with_coord = true;
    } else if (is(w, "STOREDIST")) {
      p.store_dist = true;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  if (p.store && (p.with_dist || p.with_hash || p.with_coord)) {
    return refuse(client, kErrSearchStoreWith);
  }
  // Both forms of a pair given is refused as well: the second would silently replace the first.
  if (!from_given || from_twice) return refuse(client, withName(kErrExactlyOneFrom, name));
  if (!shape_given || shape_twice) return refuse(client, withName(kErrExactlyOneShape, name));
  cmdGeoSearchStoreImpl(e, client, name, p);
}

// Names that share a handler are told apart inside it by the name they were called with.
constexpr NamedHandler kHandlers[] = {
    {"GEOADD", cmdGeoAdd},
    {"GEODIST", cmdGeoDist},
    {"GEOHASH", cmdGeoHash},
    {"GEOPOS", cmdGeoPos},
    {"GEORADIUS", cmdGeoRadius},
    {"GEORADIUS_RO", cmdGeoRadius},
    {"GEORADIUSBYMEMBER", cmdGeoRadius},
    {"GEORADIUSBYMEMBER_RO", cmdGeoRadius},
    {"GEOSEARCH", cmdGeoSearch},
    {"GEOSEARCHSTORE", cmdGeoSearch},
};

}  // namespace

void RegisterGeoCommands() {
  // Points live in ordinary sorted sets, so the entry kind registered here is the sorted-set one.
  store::RegisterSortedSetEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine
