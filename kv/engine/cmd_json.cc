// The JSON document commands: setting, reading, merging and deleting values at JSONPath
// positions of a key's document, the number, string, object, boolean and array operations on
// them, JSON.DEBUG MEMORY and JSON.RESP. Every handler parses its arguments on the connection's
// thread, then hands one closure to a read or write executor; the closure calls JsonStore and
// turns its result into the reply.
#include "kv/engine/cmd_json.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/json_store.h"
#include "kv/util/json/text.h"
#include "kv/util/json/writer.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace json = util::json;
namespace notify = util::notify;
using namespace cmdframe;
using store::JsonStore;
using store::RedisDB;

// Marks a match the operation does not apply to in the store's integer lists; it reaches the
// client as null and does not count as an applied change.
constexpr int64_t kNA = JsonStore::kNotApplicable;
const base::Error kErrNxXx("ERR XX and NX options at the same time are not compatible");
const base::Error kErrSyntax("ERR syntax error");
const base::Error kErrIndentCombo(
    "ERR Only INDENT \"\\t\" NEWLINE \"\\n\" SPACE \" \" combination is supported");
const base::Error kErrOldPath("ERR old path is not supported");
const base::Error kErrDebugSub("ERR unknown subcommand - try `JSON.DEBUG HELP`");

void notifyJson(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kJSON, key, event);
}

// Read handlers call this after the store has run. Those whose store call can fail on a missing
// key call it before they look at the status, so the miss is published even when the reply is an
// error.
void keyMissIf(CommandEnv& e, Context& ctx, store::KeyEvents ev, std::string_view key) {
  if (store::IsKeyMissed(ev)) notifyKeyMiss(e, ctx, key);
}

// The JSON search indexes covering a key: locked by the executor, kept current by the store.
std::vector<std::string> jsonIndexes(CommandEnv& e, const std::string& key) {
  store::KeyIndexes idx = e.Store().indexStore().IndexesOf(key);
  // The names are ordered so that the ones wanted here start at strEnd. With three names and
  // strEnd 1, the last two are returned; strEnd equal to the size gives an empty list.
  const auto from = static_cast<size_t>(idx.strEnd);
  if (from >= idx.names.size()) return {};
  return std::vector<std::string>(idx.names.begin() + static_cast<std::ptrdiff_t>(from),
                                  idx.names.end());
}

// Returns false so that a write closure can end with "return fail(...)": the client gets the
// store's error and the executor gets the closure's no-change result in one step.
bool fail(Client& c, const store::OpStatus& st) {
  c.WriteError(st.error());
  return false;
}

// A signed decimal argument; the refusal leaves an open transaction going.
bool parseIntSoft(Client& c, std::string_view text, int64_t* out) {
  // On a refusal the error reply is already written and *out keeps its old value, so the caller
  // must return at once and write nothing more.
  std::optional<int64_t> v = store::ParseDecimalInt(text);
  if (!v) {
    c.WriteError(errors::kNotInteger);
    return false;
  }
  *out = *v;
  return true;
}

// Turns one store integer into a reply element, with kNA as null, so a length of 0 and a match of
// the wrong type stay distinct for the client.
void writeIntOrNull(Client& c, int64_t v) {
  if (v == kNA) {
    c.WriteNull();
  } else {
    c.WriteInt(v);
  }
}

// Writes one element for each match in the store's order. A path that matches nothing gives an
// empty array, not null.
void writeIntList(Client& c, const std::vector<int64_t>& v) {
  c.BeginArray(static_cast<int64_t>(v.size()));
  for (int64_t x : v) writeIntOrNull(c, x);
}

// Decides whether a write publishes its event: {kNA, 3} counts as applied, while {kNA} and an
// empty list do not.
bool anyApplied(const std::vector<int64_t>& v) {
  for (int64_t x : v) {
    if (x != kNA) return true;
  }
  return false;
}

// One write on one key, its covering JSON indexes locked with it.
struct KeyState {
  std::string key;
  std::vector<std::string> args;  // what the command reads after the key
  // Filled for writes only; stateOf leaves it empty for reads. The same list is locked by the
  // executor and handed to the store, so the store updates no index that was not locked.
  std::vector<std::string> indexes;
};

// Runs f as a write on the key. The closure owns the arguments through a shared pointer, so they
// outlive the handler's own frame, and copies of the closure share one KeyState. f must return a
// bool and must write exactly one reply on every path.
template <typename F>
void executeJson(CommandEnv& e, Client& client, std::string_view name, KeyState s, F f) {
  // From here on only *state may be read: s has been moved from, which is why the key passed to
  // Execute comes from state.
  auto state = std::make_shared<KeyState>(std::move(s));
  e.Execute(
      client, name, state->key,
      [&e, state, f](Client& c, RedisDB& db, Context& ctx) { return f(e, c, db, ctx, *state); },
      {.IndexKeys = state->indexes});
}

// The read counterpart of executeJson: f returns nothing, and no index is named for locking
// because a read changes none.
template <typename F>
void queryJson(CommandEnv& e, Client& client, std::string_view name, KeyState s, F f) {
  auto state = std::make_shared<KeyState>(std::move(s));
  e.Query(client, name, state->key,
          [&e, state, f](Client& c, RedisDB& db, Context& ctx) { f(e, c, db, ctx, *state); });
}

// Needs at least one argument and a from no larger than args.size(), so handlers check their
// argument count first. For {d, $.a, 1} and from 1, the key is d and args becomes {$.a, 1}.
// Passing write as false for a command that changes the document would leave its indexes unlocked
// and not updated.
KeyState stateOf(CommandEnv& e, Args args, size_t from, bool write) {
  KeyState s;
  s.key = args[0];
  s.args.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  if (write) s.indexes = jsonIndexes(e, s.key);
  return s;
}

// ---- JSON.SET, JSON.MERGE ----

void cmdJsonSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The key, path and value are required here, before anything indexes them or trims the copied
  // arguments down to two.
  if (args.size() < 3) return wrongArgs(client, name);
  bool nx = false, xx = false;
  char buf[16];
  // Option words are read from the fourth argument on and end at the first word that is neither NX
  // nor XX; that word and the rest are ignored. "NX junk XX" therefore sets nx alone and does not
  // trip the conflict check below.
  for (size_t i = 3; i < args.size(); ++i) {
    std::string_view w = upperWord(args[i], buf);
    if (w == "NX") {
      nx = true;
    } else if (w == "XX") {
      xx = true;
    } else {
      break;
    }
  }
  if (nx && xx) return refuse(client, kErrNxXx);
  KeyState s = stateOf(e, args, 1, true);
  // Keeps the path and the value and drops the option words. At least two entries exist by now, so
  // this never pads with empty strings.
  s.args.resize(2);
  executeJson(e, client, name, std::move(s),
              [nx, xx](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                // Three outcomes follow: an error from the store, a null reply when the NX or XX
                // condition was not met, and OK. Only the last one publishes events and returns
                // true.
                auto r = JsonStore(db).Set(s.key, s.args[0], s.args[1], nx, xx, s.indexes);
                if (!r.ok()) return fail(c, r.status);
                if (!r.value) {
                  c.WriteNull();
                  return false;
                }
                c.WriteOK();
                // The events of the store call go out first, so a key's creation is announced
                // before the json.set event on it.
                notifyNew(e, ctx, r.events, s.key);
                notifyJson(e, ctx, s.key, "json.set");
                return true;
              });
}

void cmdJsonMerge(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // An exact count, unlike JSON.SET: the state then holds just the path and the patch, so nothing
  // needs trimming.
  if (args.size() != 3) return wrongArgs(client, name);
  executeJson(e, client, name, stateOf(e, args, 1, true),
              [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                auto r = JsonStore(db).Merge(s.key, s.args[0], s.args[1], s.indexes);
                if (!r.ok()) return fail(c, r.status);
                // No error, but nothing was merged either: the client gets null, no event is
                // published and the closure reports no change.
                if (!r.value) {
                  c.WriteNull();
                  return false;
                }
                c.WriteOK();
                notifyNew(e, ctx, r.events, s.key);
                notifyJson(e, ctx, s.key, "json.merge");
                return true;
              });
}

// ---- JSON.GET, JSON.MGET, JSON.RESP ----

void cmdJsonGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  std::optional<std::string> indent, newline, space;
  size_t i = 1;
  char buf[16];
  // Leaves i at the first word that is not a formatting option. Everything from there on is a
  // path, so in "$.a INDENT" the second word is read as a path and refused as one by the store.
  for (; i < args.size(); ++i) {
    std::string_view w = upperWord(args[i], buf);
    std::optional<std::string>* opt = w == "INDENT"    ? &indent
                                      : w == "NEWLINE" ? &newline
                                      : w == "SPACE"   ? &space
                                                       : nullptr;
    if (opt == nullptr) break;
    // An option in last place has no value to take. Without this check the increment below would
    // read past the arguments.
    if (i + 1 >= args.size()) return refuse(client, kErrSyntax);
    *opt = args[++i];
  }
  // An option given as an empty string counts the same as one left out, so three empty options
  // still select the compact form.
  auto blank = [](const std::optional<std::string>& o) { return !o || o->empty(); };
  json::TextForm form = json::TextForm::kCompact;
  // Just two layouts exist, so all three options must match exactly for the indented one; an
  // option that was not given compares unequal to any string. INDENT "\t" alone is neither this
  // nor blank and ends in the error below.
  if (indent == "\t" && newline == "\n" && space == " ") {
    form = json::TextForm::kIndented;
  } else if (!(blank(indent) && blank(newline) && blank(space))) {
    return client.WriteError(kErrIndentCombo);
  }
  // Starts at i, not 1, so the formatting words never reach the store as paths. With no words left
  // the path list is empty and the reply is the document itself rather than an array of matches.
  queryJson(e, client, name, stateOf(e, args, i, false),
            [form](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              auto r = JsonStore(db).Get(s.key, s.args);
              if (!r.ok()) return c.WriteError(r.status.error());
              // A missing key is not an error for this command: the reply is null and the miss is
              // published afterwards.
              if (!r.value) {
                c.WriteNull();
                return keyMissIf(e, ctx, r.events, s.key);
              }
              std::string out;
              json::AppendJson(out, *r.value, form);
              c.WriteBlob(out);
            });
}

void cmdJsonMGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  // The last argument is the path and all before it are keys, so the size check above guarantees
  // at least one key.
  auto keys = std::make_shared<std::vector<std::string>>(args.begin(), args.end() - 1);
  auto path = std::make_shared<std::string>(args.back());
  e.Query(client, name, *keys, [&e, keys, path](Client& c, RedisDB& db, Context& ctx) {
    // Results are gathered before the array header is written. An error on a later key can then
    // still be the whole reply; with the header already sent, it would land inside a half-written
    // array.
    std::vector<std::optional<std::string>> out;
    JsonStore js(db);
    // Get takes a list of paths; this views the one shared string as a list of one without copying
    // it for each key.
    std::span<const std::string> paths(path.get(), 1);
    for (const std::string& k : *keys) {
      auto r = js.Get(k, paths);
      if (!r.ok()) return c.WriteError(r.status.error());
      if (!r.value) {
        // The miss is published as soon as it is seen, and the empty entry keeps the reply in step
        // with the keys, one element per key in argument order.
        keyMissIf(e, ctx, r.events, k);
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(json::WriteCompact(*r.value));
      }
    }
    c.BeginArray(static_cast<int64_t>(out.size()));
    for (const auto& o : out) {
      if (o) {
        c.WriteBlob(*o);
      } else {
        c.WriteNull();
      }
    }
  });
}

// Writes a JSON value as nested protocol values, calling itself for each child. Every call writes
// exactly one complete value, which is what lets the array counts below be announced before the
// children are written.
void writeJsonAsResp(Client& c, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return c.WriteNull();
    case boost::json::kind::int64:
      return c.WriteInt(v.get_int64());
    case boost::json::kind::uint64:
      return c.WriteInt(static_cast<int64_t>(v.get_uint64()));
    case boost::json::kind::bool_:
      return c.WriteInline(v.get_bool() ? "true" : "false");
    case boost::json::kind::double_:
      return c.WriteBlob(json::FormatJsonFloat(v.get_double()));
    case boost::json::kind::string:
      return c.WriteBlob(v.get_string());
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // The extra element is the "[" marker that tells an array from an object: [1,true,null] is
      // announced as four elements.
      c.BeginArray(static_cast<int64_t>(a.size()) + 1);
      c.WriteBlob("[");
      for (const auto& el : a) writeJsonAsResp(c, el);
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // Each member takes two elements, name and value, and the "{" marker one more, so an object
      // with two members is announced as five.
      c.BeginArray(2 * static_cast<int64_t>(o.size()) + 1);
      c.WriteBlob("{");
      for (const auto& m : o) {
        c.WriteBlob(m.key());
        writeJsonAsResp(c, m.value());
      }
      return;
    }
  }
}

void cmdJsonResp(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  queryJson(e, client, name, stateOf(e, args, 1, false),
            [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              auto r = JsonStore(db).Get(s.key, s.args);
              if (!r.ok()) return c.WriteError(r.status.error());
              if (!r.value) {
                c.WriteNull();
                return keyMissIf(e, ctx, r.events, s.key);
              }
              // With a single path Get returns an array of matches. Sending that through
              // writeJsonAsResp would add a "[" marker the client could mistake for document
              // content, so the outer array is written by hand and only the matches are converted.
              if (s.args.size() == 1) {
                // One path: one converted element per match.
                const auto& a = r.value->get_array();
                c.BeginArray(static_cast<int64_t>(a.size()));
                for (const auto& m : a) writeJsonAsResp(c, m);
                return;
              }
              // No path: the document; several: the object of each path's matches.
              writeJsonAsResp(c, *r.value);
            });
}

// ---- JSON.MSET ----

void cmdJsonMSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The empty test is needed separately because 0 % 3 is 0.
  if (args.empty() || args.size() % 3 != 0) return wrongArgs(client, name);
  // Parallel lists: entry i of keys, paths, values and indexes belongs to triple i. lock_indexes
  // is the union of all the index lists.
  struct Triples {
    std::vector<std::string> keys, paths, values;
    std::vector<std::vector<std::string>> indexes;
    std::vector<std::string> lock_indexes;
  };
  auto t = std::make_shared<Triples>();
  for (size_t i = 0; i < args.size(); i += 3) {
    t->keys.push_back(args[i]);
    t->paths.push_back(args[i + 1]);
    t->values.push_back(args[i + 2]);
    t->indexes.push_back(jsonIndexes(e, args[i]));
    for (const std::string& n : t->indexes.back()) {
      // Keeps each index name once in the lock list, since several keys, or one key named twice,
      // can be covered by the same index.
      if (std::find(t->lock_indexes.begin(), t->lock_indexes.end(), n) == t->lock_indexes.end()) {
        t->lock_indexes.push_back(n);
      }
    }
  }
  e.Execute(client, name, t->keys,
            [&e, t](Client& c, RedisDB& db, Context& ctx) {
              JsonStore js(db);
              // Everything a triple could be refused for is checked before the first write, so the
              // command applies all of its triples or none.
              for (size_t i = 0; i < t->keys.size(); ++i) {
                if (auto st = store::CheckValueLen(db, t->values[i].size()); !st.ok())
                  return fail(c, st);
                // Parsed here only to find errors and measure the depth; the write loop hands the
                // original text to Set again.
                auto v = json::Parse(t->values[i]);
                if (!v.ok()) return fail(c, v.error());
                if (json::Depth(*v) > json::kMaxJsonDepth)
                  return fail(c, base::Error(std::string(json::kErrTooDeep)));
                std::span<const std::string> p(&t->paths[i], 1);
                auto r = js.Get(t->keys[i], p);
                if (!r.ok()) return fail(c, r.status);
                // An empty result means the key does not exist, and a new document can only be
                // created at the root. The check sees the state before any triple is applied, so
                // "k $ {} k $.a 1" on a missing k is refused even though the first triple would
                // have created it.
                if (!r.value && t->paths[i] != "$") {
                  return fail(c, base::Error(std::string(store::kErrNewObjectsAtRoot)));
                }
                if (auto st = store::CheckDocumentLimits(db, t->indexes[i]); !st.ok())
                  return fail(c, st);
              }
              // Runs in argument order, so a later triple on the same key works on the document
              // the earlier ones left. Neither NX nor XX applies here.
              for (size_t i = 0; i < t->keys.size(); ++i) {
                auto r = js.Set(t->keys[i], t->paths[i], t->values[i], false, false, t->indexes[i]);
                if (r.ok() && r.value) {
                  notifyNew(e, ctx, r.events, t->keys[i]);
                  notifyJson(e, ctx, t->keys[i], "json.mset");
                }
              }
              c.WriteOK();
              return true;
            },
            {.IndexKeys = t->lock_indexes});
}

// ---- JSON.DEL, JSON.FORGET, JSON.CLEAR ----

void cmdJsonDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 2) return wrongArgs(client, name);
  KeyState s = stateOf(e, args, 1, true);
  // A missing path means the root, so the closure can count on args[0].
  if (s.args.empty()) s.args.emplace_back("$");
  executeJson(e, client, name, std::move(s),
              [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                auto r = JsonStore(db).Del(s.key, s.args[0], s.indexes);
                if (!r.ok()) return fail(c, r.status);
                // The reply is the number of values deleted. Zero is a normal answer, but it
                // publishes no event and reports no change to the executor.
                c.WriteInt(r.value);
                if (r.value > 0) notifyJson(e, ctx, s.key, "json.del");
                return r.value > 0;
              });
}

// Follows the same pattern as cmdJsonDel: an optional path that defaults to the root, a count as
// the reply, and an event only when that count is above zero.
void cmdJsonClear(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 2) return wrongArgs(client, name);
  KeyState s = stateOf(e, args, 1, true);
  if (s.args.empty()) s.args.emplace_back("$");
  executeJson(e, client, name, std::move(s),
              [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                auto r = JsonStore(db).Clear(s.key, s.args[0], s.indexes);
                if (!r.ok()) return fail(c, r.status);
                c.WriteInt(r.value);
                if (r.value > 0) notifyJson(e, ctx, s.key, "json.clear");
                return r.value > 0;
              });
}

// ---- JSON.NUMINCRBY, JSON.NUMMULTBY ----

template <bool kMul>
void cmdJsonNum(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  KeyState s = stateOf(e, args, 1, true);
  // Drops whatever follows the number; the size check ensures that a path and a number are there.
  s.args.resize(2);
  executeJson(e, client, name, std::move(s),
              [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                JsonStore js(db);
                auto r = kMul ? js.NumMultBy(s.key, s.args[0], s.args[1], s.indexes)
                              : js.NumIncrBy(s.key, s.args[0], s.args[1], s.indexes);
                // Unlike the other write handlers, this one also publishes a key miss when the
                // store refuses the call.
                if (!r.ok()) {
                  keyMissIf(e, ctx, r.events, s.key);
                  return fail(c, r.status);
                }
                const auto& vals = r.value.values;
                // The reply depends on the connection's protocol. For one match whose new value is
                // 2, version 3 gets an array holding the integer 2, while older versions get the
                // text "[2]" as a single string.
                if (c.ProtoVersion() >= 3) {
                  c.BeginArray(static_cast<int64_t>(vals.size()));
                  for (const auto& v : vals) {
                    if (v.is_int64()) {
                      c.WriteInt(v.get_int64());
                    } else if (v.is_double()) {
                      c.WriteDouble(v.get_double());
                    } else {
                      // Any value that is neither a signed integer nor a double is sent as null,
                      // so the array still has the length announced.
                      c.WriteNull();
                    }
                  }
                } else {
                  json::Array list(vals.begin(), vals.end());
                  c.WriteBlob(json::WriteCompact(json::Value(std::move(list))));
                }
                // Tied to the store's own flag rather than to the reply, which can hold values
                // even when nothing was changed.
                if (r.value.changed) {
                  notifyJson(e, ctx, s.key, kMul ? "json.nummultby" : "json.numincrby");
                }
                return true;
              });
}

// ---- strings, objects, booleans, types ----

void cmdJsonStrAppend(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2 || args.size() > 3) return wrongArgs(client, name);
  const bool single = args.size() == 2;
  KeyState s = stateOf(e, args, 1, true);
  // Without a path the only word after the key is the value, so "$" goes in front of it and the
  // closure finds path and value in the same places either way.
  if (single) s.args.insert(s.args.begin(), "$");
  executeJson(e, client, name, std::move(s),
              [single](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                auto r = JsonStore(db).StrAppend(s.key, s.args[0], s.args[1], s.indexes);
                if (!r.ok()) return fail(c, r.status);
                if (single) {
                  // The short form answers with a bare integer instead of an array; no match and a
                  // match that is not a string both become null.
                  writeIntOrNull(c, r.value.empty() ? kNA : r.value[0]);
                } else {
                  writeIntList(c, r.value);
                }
                if (anyApplied(r.value)) notifyJson(e, ctx, s.key, "json.strappend");
                return true;
              });
}

// JSON.STRLEN and JSON.OBJLEN: single reply without a path, an array with one.
template <bool kObj>
void cmdJsonLen(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  KeyState s = stateOf(e, args, 1, false);
  // Must be read before the default path is added, since afterwards the two forms look alike and
  // the reply shape could not be chosen.
  const bool single = s.args.empty();
  if (single) s.args.emplace_back("$");
  queryJson(e, client, name, std::move(s),
            [single](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              JsonStore js(db);
              auto r = kObj ? js.ObjLen(s.key, s.args[0]) : js.StrLen(s.key, s.args[0]);
              // Comes before the status check because a missing key is an error for these
              // commands: returning first would lose the miss event.
              keyMissIf(e, ctx, r.events, s.key);
              if (!r.ok()) return c.WriteError(r.status.error());
              if (single) return writeIntOrNull(c, r.value.empty() ? kNA : r.value[0]);
              writeIntList(c, r.value);
            });
}

void cmdJsonObjKeys(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  // The path is mandatory here, and leaving it out has its own error text rather than the
  // argument-count one.
  if (args.size() < 2) return refuse(client, kErrOldPath);
  queryJson(e, client, name, stateOf(e, args, 1, false),
            [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              auto r = JsonStore(db).ObjKeys(s.key, s.args[0]);
              keyMissIf(e, ctx, r.events, s.key);
              if (!r.ok()) return c.WriteError(r.status.error());
              c.BeginArray(static_cast<int64_t>(r.value.size()));
              for (const auto& k : r.value) {
                // An empty entry stands for a match that has no key list and is sent as null; an
                // object without members gives an empty array instead.
                if (!k) {
                  c.WriteNull();
                  continue;
                }
                c.BeginArray(static_cast<int64_t>(k->size()));
                for (const auto& n : *k) c.WriteBlob(n);
              }
            });
}

void cmdJsonToggle(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The path is required, so the reply always has one form, a list with one entry per match.
  if (args.size() != 2) return wrongArgs(client, name);
  executeJson(e, client, name, stateOf(e, args, 1, true),
              [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                auto r = JsonStore(db).Toggle(s.key, s.args[0], s.indexes);
                if (!r.ok()) return fail(c, r.status);
                writeIntList(c, r.value);
                if (anyApplied(r.value)) notifyJson(e, ctx, s.key, "json.toggle");
                return true;
              });
}

void cmdJsonType(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  KeyState s = stateOf(e, args, 1, false);
  const bool single = s.args.empty();
  // Leaves exactly one slot: extra words are cut off, and with no path an empty string is added
  // for the next line to replace with "$".
  s.args.resize(1);
  if (single) s.args[0] = "$";
  queryJson(e, client, name, std::move(s),
            [single](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              auto r = JsonStore(db).Type(s.key, s.args[0]);
              if (!r.ok()) return c.WriteError(r.status.error());
              // Version 3 clients get the whole answer wrapped in a one-element array. It is
              // opened before the key is known to exist, so a missing key gives an array holding
              // null there and a plain null in older versions.
              if (c.ProtoVersion() >= 3) c.BeginArray(1);
              if (!r.value) {
                c.WriteNull();
                return keyMissIf(e, ctx, r.events, s.key);
              }
              if (single) {
                // The form without a path replies with one type name, not a list, so an empty
                // result has to become null before front() is called.
                if (r.value->empty()) return c.WriteNull();
                return c.WriteBlob(r.value->front());
              }
              c.BeginArray(static_cast<int64_t>(r.value->size()));
              for (const auto& t : *r.value) c.WriteBlob(t);
            });
}

// ---- arrays ----

void cmdJsonArrAppend(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  KeyState s = stateOf(e, args, 1, true);
  // A first word that does not start with "$" is taken as a value for the root: {1} becomes {$,
  // 1}. The size check above guarantees that the word exists.
  if (s.args[0].empty() || s.args[0][0] != '$') s.args.insert(s.args.begin(), "$");
  // Checked after the default path is added, because only then is it clear whether a value is
  // left: "$.a" alone is a path with nothing to append.
  if (s.args.size() < 2) return wrongArgs(client, name);
  executeJson(e, client, name, std::move(s),
              [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                std::span<const std::string> vals(s.args.data() + 1, s.args.size() - 1);
                auto r = JsonStore(db).ArrAppend(s.key, s.args[0], vals, s.indexes);
                if (!r.ok()) return fail(c, r.status);
                writeIntList(c, r.value);
                if (anyApplied(r.value)) notifyJson(e, ctx, s.key, "json.arrappend");
                return true;
              });
}

void cmdJsonArrInsert(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 4) return wrongArgs(client, name);
  int64_t index = 0;
  // The index is parsed before the command is handed on, so a malformed one is refused without
  // looking at the key.
  if (!parseIntSoft(client, args[2], &index)) return;
  executeJson(e, client, name, stateOf(e, args, 1, true),
              [index](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                // Skips the path and the index text, which is still in the state; four arguments
                // at least means one value or more remains.
                std::span<const std::string> vals(s.args.data() + 2, s.args.size() - 2);
                auto r = JsonStore(db).ArrInsert(s.key, s.args[0], index, vals, s.indexes);
                if (!r.ok()) return fail(c, r.status);
                writeIntList(c, r.value);
                if (anyApplied(r.value)) notifyJson(e, ctx, s.key, "json.arrinsert");
                return true;
              });
}

void cmdJsonArrIndex(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  // Bounds left out are passed to the store as 0, so it cannot tell them from bounds given as 0.
  int64_t start = 0, stop = 0;
  if (args.size() > 3 && !parseIntSoft(client, args[3], &start)) return;
  if (args.size() > 4 && !parseIntSoft(client, args[4], &stop)) return;
  KeyState s = stateOf(e, args, 1, false);
  // Keeps the path and the value searched for; the bounds travel in the closure as numbers.
  s.args.resize(2);
  queryJson(e, client, name, std::move(s),
            [start, stop](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              auto r = JsonStore(db).ArrIndex(s.key, s.args[0], s.args[1], start, stop);
              keyMissIf(e, ctx, r.events, s.key);
              if (!r.ok()) return c.WriteError(r.status.error());
              writeIntList(c, r.value);
            });
}

// Replies with an array even without a path, so unlike cmdJsonLen it does not need to remember
// which form was used.
void cmdJsonArrLen(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 2) return wrongArgs(client, name);
  KeyState s = stateOf(e, args, 1, false);
  if (s.args.empty()) s.args.emplace_back("$");
  queryJson(e, client, name, std::move(s),
            [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              auto r = JsonStore(db).ArrLen(s.key, s.args[0]);
              keyMissIf(e, ctx, r.events, s.key);
              if (!r.ok()) return c.WriteError(r.status.error());
              writeIntList(c, r.value);
            });
}

void cmdJsonArrPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 3) return wrongArgs(client, name);
  // What the store receives when no index is given. An index can only follow a path, since it is
  // read from the third argument.
  int64_t index = -1;
  if (args.size() == 3 && !parseIntSoft(client, args[2], &index)) return;
  KeyState s = stateOf(e, args, 1, true);
  if (s.args.empty()) s.args.emplace_back("$");
  executeJson(e, client, name, std::move(s),
              [index](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                auto r = JsonStore(db).ArrPop(s.key, s.args[0], index, s.indexes);
                if (!r.ok()) return fail(c, r.status);
                // Does the work of anyApplied, which cannot be used because the popped values are
                // optional strings, not integers.
                bool any = false;
                c.BeginArray(static_cast<int64_t>(r.value.size()));
                for (const auto& v : r.value) {
                  if (v) {
                    any = true;
                    c.WriteBlob(*v);
                  } else {
                    c.WriteNull();
                  }
                }
                if (any) notifyJson(e, ctx, s.key, "json.arrpop");
                return true;
              });
}

void cmdJsonArrTrim(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 4) return wrongArgs(client, name);
  int64_t start = 0, stop = 0;
  // The second number is not parsed once the first has failed, so only one error reply is written.
  if (!parseIntSoft(client, args[2], &start) || !parseIntSoft(client, args[3], &stop)) return;
  executeJson(e, client, name, stateOf(e, args, 1, true),
              [start, stop](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
                auto r = JsonStore(db).ArrTrim(s.key, s.args[0], start, stop, s.indexes);
                if (!r.ok()) return fail(c, r.status);
                writeIntList(c, r.value);
                if (anyApplied(r.value)) notifyJson(e, ctx, s.key, "json.arrtrim");
                return true;
              });
}

// ---- JSON.DEBUG ----

void cmdJsonDebug(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  const std::string sub = absl::AsciiStrToUpper(args[0]);
  // Answered on the spot: it names no key, so no executor is involved.
  if (sub == "HELP") {
    client.BeginArray(2);
    client.WriteBlob("\"MEMORY <key> [path] - reports memory usage\"");
    client.WriteBlob("\"HELP                - this message\"");
    return;
  }
  if (sub != "MEMORY") return client.WriteError(kErrDebugSub);
  if (args.size() < 2) return wrongArgs(client, name);
  // Built by hand because the subcommand comes first here; stateOf would take it for the key.
  KeyState s;
  s.key = args[1];
  const bool single = args.size() < 3;
  s.args.push_back(single ? std::string("$") : args[2]);
  queryJson(e, client, name, std::move(s),
            [single](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyState& s) {
              auto r = JsonStore(db).DebugMemory(s.key, s.args[0]);
              keyMissIf(e, ctx, r.events, s.key);
              if (!r.ok()) return c.WriteError(r.status.error());
              // A missing key is treated like a path without matches: the reply is 0 in the short
              // form and an empty array when a path was given.
              std::vector<int64_t> sizes = r.value ? *r.value : std::vector<int64_t>{};
              if (single) return c.WriteInt(sizes.empty() ? 0 : sizes[0]);
              c.BeginArray(static_cast<int64_t>(sizes.size()));
              for (int64_t x : sizes) c.WriteInt(x);
            });
}

// JSON.DEL and JSON.FORGET share one handler. The number commands and the two length commands are
// each a pair of instantiations of one template, chosen by the bool.
constexpr NamedHandler kHandlers[] = {
    {"JSON.ARRAPPEND", cmdJsonArrAppend},
    {"JSON.ARRINDEX", cmdJsonArrIndex},
    {"JSON.ARRINSERT", cmdJsonArrInsert},
    {"JSON.ARRLEN", cmdJsonArrLen},
    {"JSON.ARRPOP", cmdJsonArrPop},
    {"JSON.ARRTRIM", cmdJsonArrTrim},
    {"JSON.CLEAR", cmdJsonClear},
    {"JSON.DEBUG", cmdJsonDebug},
    {"JSON.DEL", cmdJsonDel},
    {"JSON.FORGET", cmdJsonDel},
    {"JSON.GET", cmdJsonGet},
    {"JSON.MERGE", cmdJsonMerge},
    {"JSON.MGET", cmdJsonMGet},
    {"JSON.MSET", cmdJsonMSet},
    {"JSON.NUMINCRBY", cmdJsonNum<false>},
    {"JSON.NUMMULTBY", cmdJsonNum<true>},
    {"JSON.OBJKEYS", cmdJsonObjKeys},
    {"JSON.OBJLEN", cmdJsonLen<true>},
    {"JSON.RESP", cmdJsonResp},
    {"JSON.SET", cmdJsonSet},
    {"JSON.STRAPPEND", cmdJsonStrAppend},
    {"JSON.STRLEN", cmdJsonLen<false>},
    {"JSON.TOGGLE", cmdJsonToggle},
    {"JSON.TYPE", cmdJsonType},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const NamedHandler> JsonCommandHandlers() { return kHandlers; }

void RegisterJsonCommands() {
  // The document kind is registered first, so it is known before any handler that works on such
  // values is installed.
  store::RegisterJsonEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine
