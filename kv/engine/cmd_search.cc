// The full-text search commands: defining, rebuilding, describing and dropping indexes,
// aliases, counting matches and committing on demand (queries and aggregations are in
// cmd_search_query.cc), and what the search commands share.
#include "kv/engine/cmd_search.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/command_env.h"
#include "kv/errors/errors.h"
#include "kv/search/binding.h"
#include "kv/shared/sync/with_lock.h"
#include "kv/store/config.h"
#include "kv/store/search_store.h"
#include "kv/store/stream_store.h"
#include "kv/util/glob.h"

namespace kv::engine {
namespace searchcmd {

// Arguments keep the case the client sent, so keywords and type names are compared only after
// passing through here.
std::string Upper(std::string_view s) { return absl::AsciiStrToUpper(std::string(s)); }

// A name that is no alias comes back unchanged, so callers can pass either an alias or an index
// name. They resolve before they call Query or Execute, because the resolved name is the key the
// command is run on.
std::string Resolve(CommandEnv& e, const std::string& name) {
  auto aliased = e.Store().indexStore().GetAliasedIndex(name);
  return aliased ? *aliased : name;
}

// An index gives out the contents of the keys it covers, so one denied prefix refuses the whole
// index. A stream index keeps a single entry in prefixes, which is checked as a full key and not
// as a prefix.
bool MayReadCoveredKeys(const Context& ctx, store::IndexType type,
                        const std::vector<std::string>& prefixes) {
  const clients::ACL* acl = ctx.Auth.ACL.get();
  // A context without an ACL is denied, not let through.
  if (acl == nullptr) return false;
  if (type == store::IndexType::kStream) {
    return !prefixes.empty() && acl->AllowKeyAccess(prefixes[0]);
  }
  for (const std::string& p : prefixes) {
    if (!acl->AllowKeyPrefixAccess(p)) return false;
  }
  return true;
}

// Gives a message an error code if it has none. The leading run of capitals counts as a code when
// it is at least two long and ends the message or is followed by a space. "WRONGTYPE Operation"
// has a run of 9 and stays as it is, while "Index a is gone" has a run of 1 and becomes "ERR Index
// a is gone".
base::Error ReplyError(const base::Error& e) {
  const std::string& m = e.Message();
  size_t n = 0;
  while (n < m.size() && m[n] >= 'A' && m[n] <= 'Z') ++n;
  // The minimum of two keeps a sentence that opens with a one-letter word, such as "A field", from
  // passing as a code.
  if (n >= 2 && (n == m.size() || m[n] == ' ')) return e;
  return base::Error("ERR " + m);
}

// True when the locks belong to a surrounding transaction or script. A single command must not
// release them then, since the steps around it count on them.
bool HoldsOwnLocks(const Context& ctx) { return ctx.Txn.Started || ctx.Script.Nested; }

// The transaction's flag counts only once the transaction has started; a script carries a flag of
// its own.
bool HoldsGlobalLock(const Context& ctx) {
  return ctx.Script.GlobalLock || (ctx.Txn.Started && ctx.Txn.GlobalLock);
}

// There are three outcomes to tell apart: an error, a null pointer when the key does not exist,
// and a searcher that is ready for use. Callers must test for the null pointer before they use the
// result, as cmdSearchCount does to answer -1.
base::Result<std::unique_ptr<Searcher>> OpenSearcher(RedisEngine& e, store::RedisDB& db,
                                                     Context& ctx, const std::string& name) {
  auto [entry, ev] = db.GetEntry(name);
  if (!entry) return std::unique_ptr<Searcher>();
  store::SearchEntry* se = store::OpenSearchIndex(db, name);
  // The key exists at this point, so a null entry means that it holds some other type.
  if (!se) return errors::kWrongType;
  auto meta = db.indexStore().DescribeIndex(name);
  if (!se->Value() || !meta) return base::Error("ERR Index " + name + " is not found");
  // The check is made on every open against the prefixes stored with the index, so a user who did
  // not create the index is held to the same rule as its creator.
  if (!MayReadCoveredKeys(ctx, meta->Type, meta->Prefixes)) return errors::kNoPermissionForKeys;
  // Searches read the last commit; a read-only server leaves a disk backlog where it is.
  auto ref = store::GetSearcherContext(db, name, e.ReadonlyModes().Any());
  if (!ref) return ref.error();
  if (!*ref) return base::Error("ERR Index " + name + " is not found");
  auto s = std::make_unique<Searcher>();
  s->ref = std::move(*ref);
  // These two pointers borrow from what ref holds. They are taken after ref has moved into the
  // searcher and are good for as long as the searcher keeps it.
  s->index = &s->ref->context();
  s->schema = &s->ref->schema();
  s->type = meta->Type;
  s->prefixes = meta->Prefixes;
  return s;
}

}  // namespace searchcmd

namespace {

// How a fill or a rebuild reads the keys: the index key's lock is let go once the disk store's
// view is taken (the shared global lock stays held) and taken back before the scan returns, and
// so while a fill waits for the writers in flight; inside a script or a transaction the locks
// stay as they are.
store::SearchScanEnv ScanEnv(CommandEnv& env, Context& ctx) {
  // Starts with no callbacks set. It is returned that way when the environment is not a
  // RedisEngine or the command has no key locker, as there is then nothing to let go or take back.
  store::SearchScanEnv scan;
  auto* e = dynamic_cast<RedisEngine*>(&env);
  shared::sync::locks::Locker* key = ctx.Exec.Locker;
  if (e == nullptr || key == nullptr) return scan;
  if (searchcmd::HoldsOwnLocks(ctx)) {
    // No release or retake callback is given here, so the scan cannot drop locks that the
    // transaction or script relies on. It is told only whether the global lock is held.
    scan.keyspace_held = searchcmd::HoldsGlobalLock(ctx);
    return scan;
  }
  // Runs read while holding the read lock of that one key, so the value cannot change under it.
  // The lambda keeps a pointer to the engine's locker, so it must not outlive the engine.
  scan.lock_key = [locks = &e->Locker()](std::string_view k, const std::function<void()>& read) {
    shared::sync::locks::SlotLock l = locks->KeyReadLock({k});
    shared::sync::WithLock(l, read);
  };
  // The two lockers are swapped and not stacked: each callback below unlocks one before it locks
  // the other. What was learned under the index key's lock may therefore have changed once a swap
  // is done.
  shared::sync::locks::Locker* global = &e->Locker().GlobalR();
  scan.release_lock = [key, global] {
    key->Unlock();
    global->Lock();
  };
  // The exact reverse of release_lock. The two must be called in pairs, since a retake without a
  // release before it would unlock a global lock that was not taken.
  scan.retake_lock = [key, global] {
    global->Unlock();
    key->Lock();
  };
  // Built last because it copies the two callbacks above. The wait sits between release and retake
  // so that a writer needing the index key's lock is not held up by the very command that waits
  // for it.
  scan.settle_writers = [release = scan.release_lock, retake = scan.retake_lock,
                         locks = &e->Locker()] {
    release();
    locks->PassEverySlot();
    retake();
  };
  return scan;
}

}  // namespace

namespace {

using cmdframe::refuse;
using cmdframe::wrongArgs;
using search::FieldOptions;
using search::FieldType;
using searchcmd::Resolve;
using searchcmd::Upper;
using store::IndexType;

// Returns the same words that ParseCreate accepts after ON, so a kind read from a listing can be
// used to create an index. The switch has no default, which lets compilers warn when a new kind is
// not handled.
std::string_view KindName(IndexType t) {
  switch (t) {
    case IndexType::kHash:
      return "HASH";
    case IndexType::kJson:
      return "JSON";
    case IndexType::kStream:
      return "STREAM";
    case IndexType::kString:
      return "STRING";
  }
  return "UNKNOWN";
}

// The reverse of TypeByName. A new field type has to be added to both, or SEARCH.DESCRIBE would
// print a type that SEARCH.CREATE does not accept.
std::string_view TypeName(FieldType t) {
  switch (t) {
    case FieldType::kDate:
      return "DATE";
    case FieldType::kF64:
      return "F64";
    case FieldType::kFacet:
      return "FACET";
    case FieldType::kI64:
      return "I64";
    case FieldType::kKeyword:
      return "KEYWORD";
    case FieldType::kBool:
      return "BOOL";
    case FieldType::kText:
      return "TEXT";
    case FieldType::kU64:
      return "U64";
  }
  return "UNKNOWN";
}

// Expects upper case, since the lookup is exact; an unknown name gives nullopt, which ParseCreate
// turns into a syntax error.
std::optional<FieldType> TypeByName(std::string_view upper) {
  // std::less<> allows a lookup by string_view without building a std::string, and the static map
  // is built once, on the first call.
  static const std::map<std::string, FieldType, std::less<>> kTypes = {
      {"TEXT", FieldType::kText},       {"U64", FieldType::kU64},    {"I64", FieldType::kI64},
      {"F64", FieldType::kF64},         {"BOOL", FieldType::kBool},  {"DATE", FieldType::kDate},
      {"KEYWORD", FieldType::kKeyword}, {"FACET", FieldType::kFacet}};
  auto it = kTypes.find(upper);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// Decides which types take the FAST option, both when a schema is parsed and when it is described.
// BOOL and DATE count as numeric here.
bool IsNumericKind(FieldType t) {
  return t == FieldType::kU64 || t == FieldType::kI64 || t == FieldType::kF64 ||
         t == FieldType::kBool || t == FieldType::kDate;
}

// Simple strings carry no line breaks.
std::string Simple(std::string_view s) {
  std::string out(s);
  // Each break is replaced by a space and not removed, so the length stays the same: "a\r\nb"
  // comes out with two spaces between the letters.
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// ---- SEARCH.CREATE ----

struct CreateState {
  std::string name;
  store::SearchIndexDefinition def;
  bool skip_initial_scan = false;
};

// Parses the arguments after the index name; writes the refusal and answers false on error.
bool ParseCreate(Client& client, std::string_view cmd, Args args, CreateState& s) {
  bool have_kind = false;
  // args[0] is the index name, which the caller has already taken.
  size_t i = 1;
  while (i < args.size()) {
    std::string word = Upper(args[i]);
    if (word == "ON") {
      // The comma operator writes the reply first and then yields false. Each failing path writes
      // one reply, so the caller must not add another.
      if (i + 1 >= args.size()) return wrongArgs(client, cmd), false;
      std::string kind = Upper(args[i + 1]);
      if (kind == "STREAM") {
        // A stream index covers one key, so a PREFIX list given earlier may not be combined with
        // it. The check at PREFIX refuses the same mix in the other order.
        if (!s.def.Prefixes.empty() && s.def.Type != IndexType::kStream) {
          return refuse(client, errors::kSyntax), false;
        }
        if (i + 2 >= args.size()) return refuse(client, errors::kSyntax), false;
        s.def.Type = IndexType::kStream;
        // The stream's key takes the only place in Prefixes, where MayReadCoveredKeys and
        // RebuildIndex look for it.
        s.def.Prefixes = {args[i + 2]};
        i += 3;
      } else {
        if (kind == "HASH") {
          s.def.Type = IndexType::kHash;
        } else if (kind == "JSON") {
          s.def.Type = IndexType::kJson;
        } else if (kind == "STRING") {
          s.def.Type = IndexType::kString;
        } else {
          return refuse(client, errors::kSyntax), false;
        }
        i += 2;
      }
      have_kind = true;
    } else if (word == "PREFIX") {
      if (have_kind && s.def.Type == IndexType::kStream) {
        return refuse(client, errors::kSyntax), false;
      }
      if (i + 2 >= args.size()) return wrongArgs(client, cmd), false;
      int64_t n = 0;
      if (!cmdframe::parseInt(client, args[i + 1], &n)) return false;
      if (n < 0) return refuse(client, errors::kSyntax), false;
      // The check above ensures i + 2 < args.size(), so the subtraction cannot wrap. The count is
      // compared before the iterators are formed, so a large number cannot make them run past the
      // end.
      if (static_cast<uint64_t>(n) > args.size() - i - 2) return wrongArgs(client, cmd), false;
      std::vector<std::string> prefixes(args.begin() + i + 2, args.begin() + i + 2 + n);
      // After sorting, a prefix that begins any other prefix also begins its direct neighbour, so
      // one pass over neighbours is enough. "a:", "b:", "a:x" sorts to "a:", "a:x", "b:" and is
      // refused at the first pair. Equal prefixes are caught the same way, and an empty one is
      // refused with the same error.
      std::sort(prefixes.begin(), prefixes.end());
      for (size_t p = 0; p < prefixes.size(); ++p) {
        if (prefixes[p].empty() ||
            (p + 1 < prefixes.size() && prefixes[p + 1].starts_with(prefixes[p]))) {
          return refuse(client, base::Error("ERR found duplicate index prefixes")), false;
        }
      }
      s.def.Prefixes = std::move(prefixes);
      // Skips the word, the count and the n prefixes: with PREFIX at 3 and a count of 2, the
      // prefixes are at 5 and 6 and parsing goes on at 7.
      i += 2 + static_cast<size_t>(n);
    } else if (word == "LANGUAGE") {
      if (i + 1 >= args.size()) return wrongArgs(client, cmd), false;
      auto lang = search::LanguageByName(absl::AsciiStrToLower(args[i + 1]));
      if (!lang) {
        return refuse(client, base::Error("ERR Unsupported langauge " + args[i + 1])), false;
      }
      s.def.Lang = *lang;
      i += 2;
    } else if (word == "EXISTSOK") {
      s.def.ExistsOk = true;
      ++i;
    } else if (word == "SKIPINITIALSCAN") {
      s.skip_initial_scan = true;
      ++i;
    } else if (word == "SCHEMA") {
      ++i;
      // Runs to the end of the arguments, so SCHEMA has to be the last clause; a word such as
      // EXISTSOK after it is read as part of the schema.
      while (i < args.size()) {
        if (args.size() - i < 2) return wrongArgs(client, cmd), false;
        const std::string& fname = args[i];
        if (s.def.Fields.contains(fname)) {
          return refuse(client, base::Error("ERR found duplicate schema fields")), false;
        }
        if (fname.empty()) return refuse(client, errors::kSyntax), false;
        auto type = TypeByName(Upper(args[i + 1]));
        if (!type) return refuse(client, errors::kSyntax), false;
        FieldOptions o;
        o.Type = *type;
        bool seen_from = false;
        i += 2;
        while (i < args.size()) {
          std::string opt = Upper(args[i]);
          // Points at the option's flag when the word is an option that this field type allows. If
          // it stays null, the word is left for the next field.
          bool* flag = nullptr;
          if (opt == "FROM") {
            if (seen_from) return refuse(client, errors::kSyntax), false;
            if (i + 1 >= args.size()) return wrongArgs(client, cmd), false;
            if (args[i + 1].empty()) return refuse(client, errors::kSyntax), false;
            o.Alias = args[i + 1];
            seen_from = true;
            i += 2;
            continue;
          }
          if (o.Type == FieldType::kText && opt == "NOSTEM") flag = &o.NoStem;
          if (o.Type == FieldType::kText && opt == "NOTOKENIZE") flag = &o.NoTokenize;
          if (IsNumericKind(o.Type) && opt == "FAST") flag = &o.Fast;
          // Any other word ends the options and becomes the next field's name. In "n U64 NOSTEM
          // TEXT" the word NOSTEM is no option of a U64 field, so it names a second field of type
          // TEXT.
          if (!flag) break;
          // A flag that is already set means the option was given twice, which is refused just
          // like a second FROM.
          if (*flag) return refuse(client, errors::kSyntax), false;
          *flag = true;
          ++i;
        }
        // fname still refers to the argument where this field began, although i has moved past its
        // options.
        s.def.Fields[fname] = std::move(o);
      }
    } else {
      return refuse(client, errors::kSyntax), false;
    }
  }
  // The clauses may come in varying order, so whether all the required ones are there can be
  // checked only at the end. PREFIX 0 parses but leaves the list empty and fails here unless a
  // later clause fills it.
  if (!have_kind || s.def.Prefixes.empty() || s.def.Fields.empty()) {
    return refuse(client, errors::kSyntax), false;
  }
  return true;
}

// Runs inside Execute. The order matters: the name is checked, the index is created, and only then
// is it filled from the keys that already exist.
bool runCreate(CommandEnv& e, Client& c, store::RedisDB& db, Context& ctx, CreateState& s) {
  // With EXISTSOK an existing key is not refused here but left to CreateSearchIndex. Without it,
  // the reply tells an existing index from a key of another type.
  if (!s.def.ExistsOk) {
    auto [existing, ev] = db.GetEntry(s.name);
    if (existing) {
      c.WriteError(existing->Type() == "search"
                       ? base::Error("ERR Index " + s.name + " already exists")
                       : errors::kBusyKey);
      return false;
    }
  }
  auto r = store::CreateSearchIndex(db, s.name, s.def);
  if (!r) {
    c.WriteError(searchcmd::ReplyError(r.error()));
    return false;
  }
  // A false result means that no index was created, so there is nothing to fill and the reply is
  // 0.
  if (*r && !s.skip_initial_scan) {
    if (auto st = store::InitialScan(db, s.name, ScanEnv(e, ctx)); !st) {
      c.WriteError(searchcmd::ReplyError(st.error()));
      // The index has been created by now, so the result is true even though the reply is an
      // error; the failures before this point return false.
      return true;
    }
  }
  c.WriteInt(*r ? 1 : 0);
  return *r;
}

void cmdSearchCreate(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  CreateState s;
  s.name = args[0];
  // ParseCreate has already written the refusal.
  if (!ParseCreate(client, name, args, s)) return;
  // The index hands out what every key it covers holds.
  Context& ctx = clients::GetContext(client);
  if (!searchcmd::MayReadCoveredKeys(ctx, s.def.Type, s.def.Prefixes)) {
    return refuse(client, errors::kNoPermissionForKeys);
  }
  // A fill must see every write of a covered key that another command made without knowing of
  // the new index: on its own the command waits for the writers in flight (ScanEnv). Inside a
  // transaction or a script it keeps its locks and cannot wait for theirs (a writer of one of
  // its keys may hold another), so it fills only where no other command runs: a transaction
  // that creates an index with a fill takes the global lock, and a script that holds only its
  // keys' locks is refused, as FLUSHDB is.
  if (!s.skip_initial_scan && ctx.Script.Nested && !searchcmd::HoldsGlobalLock(ctx)) {
    return client.WriteError(errors::NotAllowedInKeyLockingScript(name));
  }
  // Must be set before Execute, because HoldsGlobalLock reads the flag when ScanEnv is built for
  // the fill. A script inside a transaction is left out, as the check above has dealt with it.
  if (!s.skip_initial_scan && ctx.Txn.Started && !ctx.Script.Nested) ctx.Txn.GlobalLock = true;
  e.Execute(client, name, s.name, cmdframe::bindWrite<CreateState, runCreate>(e, client, s));
}

// ---- SEARCH.DROP ----

struct NameState {
  std::string name;
};

// Replies 1 when an index was dropped and 0 when there was none to drop, and returns the same
// answer as its result.
bool runDrop(CommandEnv&, Client& c, store::RedisDB& db, Context&, NameState& s) {
  auto r = store::DropSearchIndex(db, s.name);
  if (!r) {
    c.WriteError(searchcmd::ReplyError(r.error()));
    return false;
  }
  c.WriteInt(*r ? 1 : 0);
  return *r;
}

void cmdSearchDrop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  // The name is used as given and not resolved, unlike in SEARCH.REINDEX or SEARCH.DESCRIBE.
  NameState s{args[0]};
  e.Execute(client, name, s.name, cmdframe::bindWrite<NameState, runDrop>(e, client, s));
}

// ---- SEARCH.DESCRIBE ----

void cmdSearchDescribe(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string index = Resolve(e, args[0]);
  e.Query(client, name, index, [index](Client& c, store::RedisDB& db, Context&) {
    auto r = store::DescribeSearchIndex(db, index);
    if (!r) return c.WriteError(searchcmd::ReplyError(r.error()));
    // A missing index gives a null array, not an error.
    if (!r->has_value()) return c.WriteNullArray();
    const store::SearchIndexInfo& info = **r;
    // Seven labels, each followed by its value. The count is sent ahead of the elements, so adding
    // a pair means raising it by two.
    c.BeginArray(14);
    c.WriteInline("name");
    c.WriteInline(Simple(info.Name));
    c.WriteInline("type");
    c.WriteInline(KindName(info.Type));
    c.WriteInline("prefixes");
    c.BeginArray(static_cast<int64_t>(info.Prefixes.size()));
    for (const std::string& p : info.Prefixes) c.WriteInline(Simple(p));
    c.WriteInline("language");
    c.WriteInline(search::LanguageName(info.Lang));
    c.WriteInline("indexSize");
    c.WriteInt(static_cast<int64_t>(info.IndexSize));
    c.WriteInline("pendingUpdates");
    c.WriteInt(static_cast<int64_t>(info.PendingUpdates));
    c.WriteInline("schema");
    c.BeginArray(static_cast<int64_t>(info.Schema->NumFields()));
    info.Schema->ForEachField([&](const std::string& fname, const search::Field& f) {
      const FieldOptions& o = f.Opts;
      // Collected before anything is written, because the array header needs the number of words.
      // A TEXT field with FROM t and NOSTEM has three words, so its array has 2 + 3 = 5 elements.
      std::vector<std::string> words;
      if (!o.Alias.empty()) {
        words.push_back("FROM");
        words.push_back(o.Alias);
      }
      if (o.Type == FieldType::kText && o.NoStem) words.push_back("NOSTEM");
      if (o.Type == FieldType::kText && o.NoTokenize) words.push_back("NOTOKENIZE");
      if (IsNumericKind(o.Type) && o.Fast) words.push_back("FAST");
      c.BeginArray(static_cast<int64_t>(2 + words.size()));
      c.WriteInline(Simple(fname));
      c.WriteInline(TypeName(o.Type));
      for (const std::string& w : words) c.WriteInline(Simple(w));
      return true;
    });
  });
}

// ---- SEARCH.COUNT ----

struct CountState {
  std::string index;
  std::string query;
  bool library_syntax = false;
};

void cmdSearchCount(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2 && args.size() != 3) return wrongArgs(client, name);
  if (args[1].empty()) return refuse(client, errors::kSyntax);
  auto s = std::make_shared<CountState>();
  s->index = Resolve(e, args[0]);
  s->query = args[1];
  if (args.size() == 3) {
    if (Upper(args[2]) != searchcmd::kLibrarySyntax) return refuse(client, errors::kSyntax);
    s->library_syntax = true;
  }
  // Counted after the arguments have been checked, so a malformed call does not add to it. Relaxed
  // order is enough for a counter that guards no other data.
  e.Metrics().searchQueryCommands.fetch_add(1, std::memory_order_relaxed);
  e.Query(client, name, s->index, [&e, s](Client& c, store::RedisDB& db, Context& ctx) {
    auto opened = searchcmd::OpenSearcher(e, db, ctx, s->index);
    if (!opened) return c.WriteError(searchcmd::ReplyError(opened.error()));
    // A missing index answers -1, which keeps it apart from an index with 0 matches.
    if (!*opened) return c.WriteInt(-1);
    // Takes ownership before the key lock is let go: the count below reads the index through the
    // reference that the searcher holds, not through the keyspace entry.
    std::unique_ptr<searchcmd::Searcher> searcher = std::move(*opened);
    auto n = searchcmd::WithoutKeyLock(
        e, ctx, [&] { return searcher->index->Count(s->query, s->library_syntax); });
    if (!n) return c.WriteError(searchcmd::ReplyError(n.error()));
    c.WriteInt(static_cast<int64_t>(*n));
  });
}

// ---- SEARCH.REINDEX ----

// Rebuilds an index from the keys it covers, after the permission check; the store's reindex
// keeps changes made meanwhile on the index's disk queue and applies them after the rebuild.
base::Result<bool> RebuildIndex(CommandEnv& e, store::RedisDB& db, Context& ctx,
                                const std::string& name) {
  auto [entry, ev] = db.GetEntry(name);
  // A missing key is not an error; runReindex turns false into the reply 0.
  if (!entry) return false;
  store::SearchEntry* se = store::OpenSearchIndex(db, name);
  if (!se) return errors::kWrongType;
  auto meta = db.indexStore().DescribeIndex(name);
  search::Context* index = se->Value();
  if (!index || !meta) return base::Error("ERR Index " + name + " is not found");
  if (!searchcmd::MayReadCoveredKeys(ctx, meta->Type, meta->Prefixes)) {
    return errors::kNoPermissionForKeys;
  }
  // A string or hash index's rebuild reads a resident string or hash kept behind from the
  // keyspace, and a stream index's the entries its stream keeps in memory, under the key's lock
  // (store::SearchScanEnv): a script that holds only its own keys' locks cannot take another
  // key's without risking a wait for a writer that waits for one of them, and would read an
  // older value (or too few fields or entries) from the disk instead.
  if (ctx.Script.Nested && !searchcmd::HoldsGlobalLock(ctx)) {
    // Only some kinds can be ahead of the disk. String and hash indexes ask the persistence layer,
    // a stream index asks about its one stream, and a JSON index comes out false and is not
    // refused.
    const bool behind = meta->Type == IndexType::kString || meta->Type == IndexType::kHash
                            ? db.persistence().MayHoldValuesBehind()
                            : meta->Type == IndexType::kStream && !meta->Prefixes.empty() &&
                                  store::StreamStore::KeepsEntriesInMemory(db, meta->Prefixes[0]);
    if (behind) return errors::NotAllowedInKeyLockingScript("SEARCH.REINDEX");
  }
  return store::ReindexSearchIndex(db, name, ScanEnv(e, ctx));
}

struct ReindexState {
  std::string name;
};

bool runReindex(CommandEnv& e, Client& c, store::RedisDB& db, Context& ctx, ReindexState& s) {
  auto r = RebuildIndex(e, db, ctx, s.name);
  if (!r) {
    c.WriteError(searchcmd::ReplyError(r.error()));
    return false;
  }
  c.WriteInt(*r ? 1 : 0);
  return *r;
}

void cmdSearchReindex(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  ReindexState s{Resolve(e, args[0])};
  // A rebuild reads what a resident key keeps in memory ahead of the disk from the keyspace
  // (ScanEnv), which a transaction that holds only its own keys' locks may not: a transaction
  // that rebuilds an index takes the global lock, as one that fills an index does.
  Context& ctx = clients::GetContext(client);
  // There is no option to skip the scan, so this holds for each rebuild in a transaction. A script
  // is left out because RebuildIndex makes its own check for scripts.
  if (ctx.Txn.Started && !ctx.Script.Nested) ctx.Txn.GlobalLock = true;
  e.Execute(client, name, s.name, cmdframe::bindWrite<ReindexState, runReindex>(e, client, s));
}

// ---- SEARCH.WAITINDEXING ----

// The commit is prepared under the index key's lock, waited for without it (the wait ends when
// the client goes away or the engine stops), and finished under the lock again.
bool runWaitIndexing(CommandEnv& e, Client& c, store::RedisDB& db, Context& ctx, NameState& s) {
  // An error and an empty result are different: the first is reported, while the second means
  // there is no commit to wait for and answers 0.
  auto prepared = store::PrepareSearchCommit(db, s.name);
  if (!prepared) {
    c.WriteError(searchcmd::ReplyError(prepared.error()));
    return false;
  }
  if (!*prepared) {
    c.WriteInt(0);
    return false;
  }
  auto* engine = dynamic_cast<RedisEngine*>(&e);
  // Ends the wait when the client is gone or the engine is stopping. In an environment that is not
  // a RedisEngine only the client is checked.
  auto stopped = [&] { return !c.CheckAlive() || (engine && !engine->RunState().Running()); };
  shared::sync::locks::Locker* key = ctx.Exec.Locker;
  if (key) key->Unlock();
  const bool waited = store::WaitSearchCommit(**prepared, stopped);
  // Taken back before the result is looked at, so every path below returns with the lock held, as
  // it was on entry.
  if (key) key->Lock();
  if (!waited) {
    c.WriteInt(0);
    return false;
  }
  // Works from the prepared commit and not from a fresh lookup by name, since other commands could
  // change the keyspace while the lock was released.
  auto r = store::FinishSearchCommit(db, **prepared);
  if (!r) {
    c.WriteError(searchcmd::ReplyError(r.error()));
    return false;
  }
  c.WriteInt(*r ? 1 : 0);
  return *r;
}

void cmdSearchWaitIndexing(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  Context& ctx = clients::GetContext(client);
  // The command lets go of its key lock halfway, which would break the isolation that a
  // transaction or script depends on, so it is refused before it reaches Execute.
  if (ctx.Txn.Started || ctx.Script.Nested) {
    return refuse(client, base::Error("ERR SEARCH.WAITINDEXING in MULTI or EVAL"));
  }
  NameState s{Resolve(e, args[0])};
  e.Execute(client, name, s.name, cmdframe::bindWrite<NameState, runWaitIndexing>(e, client, s));
}

// ---- aliases and listings ----

struct AliasState {
  std::string alias;
  std::string index;
};

bool runAliasAdd(CommandEnv&, Client& c, store::RedisDB& db, Context&, AliasState& s) {
  // The configured maximum number of indexes is passed along as the limit for the alias.
  auto r = db.indexStore().AddAlias(s.alias, s.index,
                                    static_cast<int>(db.config()->MaxSearchIndexCount));
  if (!r) {
    c.WriteError(searchcmd::ReplyError(r.error()));
    return false;
  }
  // Replies 1 for a new alias and 2 when the alias was already there; both count as a change and
  // return true.
  c.WriteInt(r->added ? 1 : 2);
  return true;
}

// The alias and the index it names are both checked for write access by the executor.
void cmdSearchAliasAdd(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  AliasState s{args[0], args[1]};
  std::vector<std::string> keys{s.alias, s.index};
  e.Execute(client, name, keys, cmdframe::bindWrite<AliasState, runAliasAdd>(e, client, s));
}

bool runAliasDel(CommandEnv&, Client& c, store::RedisDB& db, Context&, AliasState& s) {
  bool removed = db.indexStore().DeleteAlias(s.alias);
  c.WriteInt(removed ? 1 : 0);
  return removed;
}

void cmdSearchAliasDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  // runAliasDel reads only the alias, so the index is left blank.
  AliasState s{args[0], ""};
  std::vector<std::string> keys{s.alias};
  // The index the alias names must be writable too.
  if (auto target = e.Store().indexStore().GetAliasedIndex(s.alias)) keys.push_back(*target);
  e.Execute(client, name, keys, cmdframe::bindWrite<AliasState, runAliasDel>(e, client, s));
}

void cmdSearchListAliases(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) return wrongArgs(client, name);
  // The command names no key, so the key list is empty; the aliases come from the index store.
  e.Query(client, name, std::span<const std::string>(),
          [](Client& c, store::RedisDB& db, Context&) {
            auto aliases = db.indexStore().ListAliases();
            c.BeginArray(static_cast<int64_t>(aliases.size()));
            for (const auto& [alias, index] : aliases) {
              c.BeginArray(2);
              c.WriteInline(Simple(alias));
              c.WriteInline(Simple(index));
            }
          });
}

// A limit of 0 means no limit, and match stays unset unless MATCH was given.
struct ListState {
  uint64_t limit = 0;
  uint64_t offset = 0;
  std::optional<std::string> match;
};

void cmdSearchListIndexes(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() > 6) return wrongArgs(client, name);
  auto s = std::make_shared<ListState>();
  // Options come as pairs of word and value, which is why i moves by two and six arguments are the
  // most allowed. If a word is repeated, the last value wins.
  for (size_t i = 0; i < args.size(); i += 2) {
    std::string word = Upper(args[i]);
    if (word != "LIMIT" && word != "OFFSET" && word != "MATCH") {
      return refuse(client, errors::kSyntax);
    }
    if (i + 1 >= args.size()) return wrongArgs(client, name);
    if (word == "MATCH") {
      s->match = args[i + 1];
      continue;
    }
    auto v = store::ParseDecimalInt(args[i + 1]);
    if (!v || *v < 0) return refuse(client, errors::kNotInteger);
    (word == "LIMIT" ? s->limit : s->offset) = static_cast<uint64_t>(*v);
  }
  std::optional<base::Error> glob_err;
  util::Predicate pred;
  if (s->match) {
    // Compiled once, before the query, so a bad pattern is refused before any index is listed.
    pred = util::GlobToPredicate(*s->match, &glob_err);
    if (glob_err) return refuse(client, *glob_err);
  }
  e.Query(client, name, std::span<const std::string>(),
          [s, pred](Client& c, store::RedisDB& db, Context&) {
            auto indexes = db.indexStore().ListIndexes();  // ordered by name
            std::vector<std::pair<std::string, IndexType>> rows;
            for (const auto& [n, meta] : indexes) {
              // Filtering comes before paging, so LIMIT and OFFSET count matching indexes only.
              // pred is set only when there is a pattern, hence the test in front of it.
              if (s->match && !pred(n)) continue;
              rows.emplace_back(n, meta.Type);
            }
            // Clamping keeps from <= to. With 5 rows, OFFSET 3 LIMIT 10 gives 3 to 5 and two rows,
            // while OFFSET 9 gives 5 to 5 and an empty array. The sum below cannot wrap, since a
            // parsed limit fits in a signed 64-bit integer.
            size_t from = std::min<uint64_t>(s->offset, rows.size());
            size_t to = rows.size();
            if (s->limit != 0) to = std::min<uint64_t>(to, from + s->limit);
            c.BeginArray(static_cast<int64_t>(to - from));
            for (size_t i = from; i < to; ++i) {
              c.BeginMap(2);
              c.WriteInline("name");
              c.WriteInline(Simple(rows[i].first));
              c.WriteInline("type");
              c.WriteInline(KindName(rows[i].second));
            }
          });
}

// Ties each command name to its handler; a handler that is not listed here is not registered by
// this table.
constexpr NamedHandler kHandlers[] = {
    {"SEARCH.CREATE", cmdSearchCreate},
    {"SEARCH.DROP", cmdSearchDrop},
    {"SEARCH.DESCRIBE", cmdSearchDescribe},
    {"SEARCH.ALIASADD", cmdSearchAliasAdd},
    {"SEARCH.ALIASDEL", cmdSearchAliasDel},
    {"SEARCH.LISTALIASES", cmdSearchListAliases},
    {"SEARCH.LISTINDEXES", cmdSearchListIndexes},
    {"SEARCH.QUERY", searchcmd::cmdSearchQuery},
    {"SEARCH.COUNT", cmdSearchCount},
    {"SEARCH.AGGREGATE", searchcmd::cmdSearchAggregate},
    {"SEARCH.REINDEX", cmdSearchReindex},
    {"SEARCH.WAITINDEXING", cmdSearchWaitIndexing},
};

}  // namespace

// The entry kind is registered ahead of the commands, so it is known before any handler that opens
// such an entry can be reached.
void RegisterSearchCommands() {
  store::RegisterSearchEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine
