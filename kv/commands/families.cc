// The registration of every command family, in the order that fixes the command IDs. Each
// family function registers its commands with their type and flags; weights follow from them.
// Runs once, on the thread that first touches the table, before any lookup returns.
#include "kv/commands/registry.h"

namespace kv::commands::internal {

namespace {
// Short names for the tables below. kNone gets none, being the type of the zero word. A type
// covers the whole command name, whatever subcommand or option a call uses.
constexpr CommandType kWrite = CommandType::kWrite;
constexpr CommandType kRead = CommandType::kRead;
constexpr CommandType kConnection = CommandType::kConnection;
constexpr CommandType kPubSub = CommandType::kPubSub;
constexpr CommandType kScripting = CommandType::kScripting;
constexpr CommandType kTransaction = CommandType::kTransaction;
constexpr CommandType kOther = CommandType::kOther;

// ARCOUNT is the first command registered. One more command here moves the IDs of all later
// families up by one. ARMGET and ARMSET go without FlagMultiKey, so they do not get weight 3 from
// it as MGET and MSET do.
void RegisterArray(Registrar& r) {
  r.Register("ARCOUNT", kRead, {FlagArrayFamily});
  r.Register("ARDEL", kWrite, {FlagArrayFamily});
  r.Register("ARDELRANGE", kWrite, {FlagArrayFamily});
  r.Register("ARGET", kRead, {FlagArrayFamily});
  r.Register("ARGETRANGE", kRead, {FlagArrayFamily});
  r.Register("ARGREP", kRead, {FlagArrayFamily});
  r.Register("ARINFO", kRead, {FlagArrayFamily});
  r.Register("ARINSERT", kWrite, {FlagArrayFamily});
  r.Register("ARLASTITEMS", kRead, {FlagArrayFamily});
  r.Register("ARLEN", kRead, {FlagArrayFamily});
  r.Register("ARMGET", kRead, {FlagArrayFamily});
  r.Register("ARMSET", kWrite, {FlagArrayFamily});
  r.Register("ARNEXT", kRead, {FlagArrayFamily});
  r.Register("AROP", kRead, {FlagArrayFamily});
  r.Register("ARRING", kWrite, {FlagArrayFamily});
  r.Register("ARSCAN", kRead, {FlagArrayFamily});
  r.Register("ARSEEK", kWrite, {FlagArrayFamily});
  r.Register("ARSET", kWrite, {FlagArrayFamily});
}

// Type kConnection does not make a command read-only: Readonly() needs kRead or FlagRead, which
// ECHO and PING pass and SELECT does not. AUTH and HELLO need FlagNoAuth, or a connection that has
// to log in could never do so.
void RegisterConnection(Registrar& r) {
  r.Register("AUTH", kConnection,
             {FlagNoAuth, FlagConnection, FlagNoScript, FlagUncounted, FlagNoRest});
  // RESET and QUIT alone carry FlagAllowedInMonitor, so they are the commands a client in MONITOR
  // mode can still use to leave it.
  r.Register("RESET", kConnection,
             {FlagNoAuth, FlagConnection, FlagAllowedInMonitor, FlagNoScript, FlagUncounted,
              FlagPubSubContext, FlagNoRest});
  r.Register("HELLO", kConnection,
             {FlagNoAuth, FlagConnection, FlagNoScript, FlagUncounted, FlagNoRest});
  r.Register("CLIENT", kConnection,
             {FlagDangerous, FlagConnection, FlagAdmin, FlagNoScript, FlagNoRest});
  r.Register("ECHO", kConnection, {FlagRead, FlagConnection});
  r.Register("PING", kConnection, {FlagRead, FlagConnection, FlagUncounted, FlagPubSubContext});
  r.Register("SELECT", kConnection, {FlagKeyspace, FlagUncounted});
  // A kOther command is listed and has an ID, but the REST path refuses it by its type, so it
  // needs no FlagNoRest.
  r.Register("SWAPDB", kOther, {FlagKeyspace});
  r.Register("QUIT", kConnection,
             {FlagNoAuth, FlagConnection, FlagSkipMonitor, FlagAllowedInMonitor, FlagNoScript,
              FlagUncounted, FlagPubSubContext, FlagNoRest});
  r.Register("__PRAGMA__", kConnection,
             {FlagNoAuth, FlagConnection, FlagAdmin, FlagSkipMonitor, FlagNoScript, FlagUncounted,
              FlagNoRest});
}

// FlagNoScript on all three means that a script cannot start a function. FCALL_RO needs FlagRead
// for Readonly() to hold, as its type is kScripting.
void RegisterFunction(Registrar& r) {
  r.Register("FCALL", kScripting, {FlagNoScript});
  r.Register("FCALL_RO", kScripting, {FlagRead, FlagNoScript});
  r.Register("FUNCTION", kScripting, {FlagNoScript});
}

// COPY, DEL, EXISTS and UNLINK get weight 3 through FlagMultiKey, so IsSimple() is false for them
// although they are plain reads or writes by type. KEYS gets weight 10 through FlagWholeKeyspace.
void RegisterGeneric(Registrar& r) {
  r.Register("COPY", kWrite, {FlagKeyspace, FlagMultiKey});
  r.Register("DEL", kWrite, {FlagKeyspace, FlagMultiKey});
  r.Register("EXISTS", kRead, {FlagKeyspace, FlagMultiKey});
  r.Register("EXPIRE", kWrite, {FlagKeyspace});
  r.Register("EXPIREAT", kWrite, {FlagKeyspace});
  r.Register("EXPIRETIME", kRead, {FlagKeyspace});
  r.Register("KEYS", kRead, {FlagKeyspace, FlagDangerous, FlagWholeKeyspace});
  r.Register("MIGRATE", kOther, {FlagKeyspace, FlagDangerous});
  r.Register("MOVE", kOther, {FlagKeyspace});
  r.Register("OBJECT", kOther, {FlagKeyspace});
  r.Register("PERSIST", kWrite, {FlagKeyspace});
  r.Register("PEXPIRE", kWrite, {FlagKeyspace});
  r.Register("PEXPIREAT", kWrite, {FlagKeyspace});
  r.Register("PEXPIRETIME", kRead, {FlagKeyspace});
  r.Register("PTTL", kRead, {FlagKeyspace});
  r.Register("RANDOMKEY", kRead, {FlagKeyspace});
  r.Register("RENAME", kWrite, {FlagKeyspace});
  r.Register("RENAMENX", kWrite, {FlagKeyspace});
  // The type kOther does not tell that SORT can write (its STORE option saves the result), so
  // FlagWrite says it.
  r.Register("SORT", kOther, {FlagWrite});
  r.Register("TOUCH", kWrite, {FlagKeyspace});
  r.Register("TTL", kRead, {FlagKeyspace});
  r.Register("TYPE", kRead, {FlagKeyspace});
  // With type kConnection, Readonly() rests on FlagRead here, and IsSimple() is false whatever the
  // weight. A test of Type() against kRead alone would miss SCAN.
  r.Register("SCAN", kConnection, {FlagRead, FlagKeyspace, FlagWholeKeyspace});
  r.Register("UNLINK", kWrite, {FlagKeyspace, FlagMultiKey});
  r.Register("MEMORY", kRead, {});
  r.Register("DUMP", kRead, {FlagKeyspace});
  r.Register("RESTORE", kWrite, {FlagKeyspace, FlagDangerous});
  r.Register("WAIT", kWrite, {FlagConnection});
  r.Register("WAITAOF", kWrite, {FlagConnection});
}

// GEORADIUS and GEORADIUSBYMEMBER are writes because their STORE and STOREDIST options save the
// result under a key. The _RO forms lack these options and are reads. GEOSEARCH can be a read
// because storing is a command of its own, GEOSEARCHSTORE.
void RegisterGeo(Registrar& r) {
  r.Register("GEOADD", kWrite, {FlagGeoFamily});
  r.Register("GEODIST", kRead, {FlagGeoFamily});
  r.Register("GEOHASH", kRead, {FlagGeoFamily});
  r.Register("GEOPOS", kRead, {FlagGeoFamily});
  r.Register("GEORADIUS", kWrite, {FlagGeoFamily});
  r.Register("GEORADIUS_RO", kRead, {FlagGeoFamily});
  r.Register("GEORADIUSBYMEMBER", kWrite, {FlagGeoFamily});
  r.Register("GEORADIUSBYMEMBER_RO", kRead, {FlagGeoFamily});
  r.Register("GEOSEARCH", kRead, {FlagGeoFamily});
  r.Register("GEOSEARCHSTORE", kWrite, {FlagGeoFamily});
}

// Commands that return data but may also change the hash are writes: HGETDEL removes the fields it
// returns, and HGETEX can set or drop their expiry. HMGET and HMSET take several fields of one
// key, not several keys, so FlagMultiKey does not apply.
void RegisterHash(Registrar& r) {
  r.Register("HDEL", kWrite, {FlagHashFamily});
  r.Register("HEXISTS", kRead, {FlagHashFamily});
  r.Register("HGET", kRead, {FlagHashFamily});
  r.Register("HGETALL", kRead, {FlagHashFamily});
  r.Register("HINCRBY", kWrite, {FlagHashFamily});
  r.Register("HINCRBYFLOAT", kWrite, {FlagHashFamily});
  r.Register("HKEYS", kRead, {FlagHashFamily});
  r.Register("HLEN", kRead, {FlagHashFamily});
  r.Register("HMGET", kRead, {FlagHashFamily});
  r.Register("HMSET", kWrite, {FlagHashFamily});
  // FlagWholeKeyspace also stands for walking a whole value, here one hash, and gives weight 10.
  // SSCAN and ZSCAN carry it too.
  r.Register("HSCAN", kRead, {FlagHashFamily, FlagWholeKeyspace});
  r.Register("HSET", kWrite, {FlagHashFamily});
  r.Register("HSETNX", kWrite, {FlagHashFamily});
  r.Register("HSTRLEN", kRead, {FlagHashFamily});
  r.Register("HVALS", kRead, {FlagHashFamily});
  r.Register("HRANDFIELD", kRead, {FlagHashFamily});
  r.Register("HEXPIRE", kWrite, {FlagHashFamily});
  r.Register("HPEXPIRE", kWrite, {FlagHashFamily});
  r.Register("HEXPIREAT", kWrite, {FlagHashFamily});
  r.Register("HPEXPIREAT", kWrite, {FlagHashFamily});
  r.Register("HPERSIST", kWrite, {FlagHashFamily});
  r.Register("HEXPIRETIME", kRead, {FlagHashFamily});
  r.Register("HPEXPIRETIME", kRead, {FlagHashFamily});
  r.Register("HTTL", kRead, {FlagHashFamily});
  r.Register("HPTTL", kRead, {FlagHashFamily});
  r.Register("HGETDEL", kWrite, {FlagHashFamily});
  r.Register("HGETEX", kWrite, {FlagHashFamily});
  r.Register("HSETEX", kWrite, {FlagHashFamily});
}

// PFCOUNT is typed as a write: in Redis it can refresh the cached count stored inside the value,
// so it is not a pure read.
void RegisterHyperLogLog(Registrar& r) {
  r.Register("PFADD", kWrite, {FlagHyperLogLogFamily});
  r.Register("PFCOUNT", kWrite, {FlagHyperLogLogFamily});
  r.Register("PFMERGE", kWrite, {FlagHyperLogLogFamily});
}

// JSON.DEL and JSON.FORGET are two names for one operation in Redis; each name has its own entry
// and so its own ID. JSON.ARRPOP returns an element but also removes it, hence kWrite.
void RegisterJson(Registrar& r) {
  r.Register("JSON.ARRINSERT", kWrite, {FlagJSONFamily});
  r.Register("JSON.ARRAPPEND", kWrite, {FlagJSONFamily});
  r.Register("JSON.ARRINDEX", kRead, {FlagJSONFamily});
  r.Register("JSON.ARRLEN", kRead, {FlagJSONFamily});
  r.Register("JSON.ARRPOP", kWrite, {FlagJSONFamily});
  r.Register("JSON.ARRTRIM", kWrite, {FlagJSONFamily});
  r.Register("JSON.CLEAR", kWrite, {FlagJSONFamily});
  r.Register("JSON.DEBUG", kRead, {FlagJSONFamily});
  r.Register("JSON.DEL", kWrite, {FlagJSONFamily});
  r.Register("JSON.FORGET", kWrite, {FlagJSONFamily});
  r.Register("JSON.GET", kRead, {FlagJSONFamily});
  r.Register("JSON.MGET", kRead, {FlagJSONFamily});
  r.Register("JSON.MSET", kWrite, {FlagJSONFamily, FlagMultiKey});
  r.Register("JSON.MERGE", kWrite, {FlagJSONFamily});
  r.Register("JSON.NUMINCRBY", kWrite, {FlagJSONFamily});
  r.Register("JSON.NUMMULTBY", kWrite, {FlagJSONFamily});
  r.Register("JSON.OBJKEYS", kRead, {FlagJSONFamily});
  r.Register("JSON.OBJLEN", kRead, {FlagJSONFamily});
  r.Register("JSON.RESP", kRead, {FlagJSONFamily});
  r.Register("JSON.SET", kWrite, {FlagJSONFamily});
  r.Register("JSON.STRAPPEND", kWrite, {FlagJSONFamily});
  r.Register("JSON.STRLEN", kRead, {FlagJSONFamily});
  r.Register("JSON.TOGGLE", kWrite, {FlagJSONFamily});
  r.Register("JSON.TYPE", kRead, {FlagJSONFamily});
}

// The five commands with FlagBlocking may wait for an element; each has a counterpart that returns
// at once, such as LPOP for BLPOP and LMPOP for BLMPOP. The flag says that a call may block, not
// that it will. Pops are writes, since they remove what they return.
void RegisterList(Registrar& r) {
  r.Register("BLPOP", kWrite, {FlagBlocking, FlagListFamily});
  r.Register("BRPOP", kWrite, {FlagBlocking, FlagListFamily});
  r.Register("BRPOPLPUSH", kWrite, {FlagBlocking, FlagListFamily});
  r.Register("LINDEX", kRead, {FlagListFamily});
  r.Register("LINSERT", kWrite, {FlagListFamily});
  r.Register("LLEN", kRead, {FlagListFamily});
  r.Register("LPOP", kWrite, {FlagListFamily});
  r.Register("LPUSH", kWrite, {FlagListFamily});
  r.Register("LPUSHX", kWrite, {FlagListFamily});
  r.Register("LRANGE", kRead, {FlagListFamily});
  r.Register("LREM", kWrite, {FlagListFamily});
  r.Register("LSET", kWrite, {FlagListFamily});
  r.Register("LTRIM", kWrite, {FlagListFamily});
  r.Register("LPOS", kRead, {FlagListFamily});
  r.Register("RPOP", kWrite, {FlagListFamily});
  r.Register("RPOPLPUSH", kWrite, {FlagListFamily});
  r.Register("RPUSH", kWrite, {FlagListFamily});
  r.Register("RPUSHX", kWrite, {FlagListFamily});
  r.Register("LMOVE", kWrite, {FlagListFamily});
  r.Register("BLMOVE", kWrite, {FlagBlocking, FlagListFamily});
  r.Register("LMPOP", kWrite, {FlagListFamily});
  r.Register("BLMPOP", kWrite, {FlagBlocking, FlagListFamily});
}

// The four subscribing and unsubscribing commands change what one lasting connection receives, so
// REST and scripts are refused. Without FlagPubSubContext on UNSUBSCRIBE, a subscribed RESP2
// client could not give up a single channel.
void RegisterPubSub(Registrar& r) {
  r.Register("SUBSCRIBE", kPubSub, {FlagRead, FlagNoScript, FlagPubSubContext, FlagNoRest});
  r.Register("UNSUBSCRIBE", kPubSub, {FlagRead, FlagNoScript, FlagPubSubContext, FlagNoRest});
  r.Register("PSUBSCRIBE", kPubSub, {FlagRead, FlagNoScript, FlagPubSubContext, FlagNoRest});
  r.Register("PUNSUBSCRIBE", kPubSub, {FlagRead, FlagNoScript, FlagPubSubContext, FlagNoRest});
  // No FlagPubSubContext here: a RESP2 connection that has subscribed cannot publish. Scripts and
  // REST are not barred by a flag.
  r.Register("PUBLISH", kPubSub, {});
  r.Register("PUBSUB", kPubSub, {});
}

// EVAL and EVALSHA may write, so just their _RO twins pass FlagRead; the type kScripting leaves
// Readonly() false. The four commands that run a script are not echoed to MONITOR, while SCRIPT
// has no flag against it.
void RegisterScripting(Registrar& r) {
  r.Register("EVAL", kScripting, {FlagSkipMonitor, FlagNoScript});
  r.Register("EVAL_RO", kScripting, {FlagRead, FlagSkipMonitor, FlagNoScript});
  r.Register("EVALSHA", kScripting, {FlagSkipMonitor, FlagNoScript});
  r.Register("EVALSHA_RO", kScripting, {FlagRead, FlagSkipMonitor, FlagNoScript});
  r.Register("SCRIPT", kScripting, {FlagNoScript});
}

// Commands that change indexes or aliases are kWrite; querying, describing and listing are kRead.
// SEARCH.WAITINDEXING is kWrite as well, so Readonly() is false for it.
void RegisterSearch(Registrar& r) {
  r.Register("SEARCH.CREATE", kWrite, {FlagSearchFamily});
  r.Register("SEARCH.REINDEX", kWrite, {FlagSearchFamily});
  r.Register("SEARCH.QUERY", kRead, {FlagSearchFamily});
  r.Register("SEARCH.COUNT", kRead, {FlagSearchFamily});
  r.Register("SEARCH.AGGREGATE", kRead, {FlagSearchFamily});
  r.Register("SEARCH.DROP", kWrite, {FlagSearchFamily});
  r.Register("SEARCH.DESCRIBE", kRead, {FlagSearchFamily});
  r.Register("SEARCH.WAITINDEXING", kWrite, {FlagSearchFamily});
  r.Register("SEARCH.ALIASADD", kWrite, {FlagSearchFamily});
  r.Register("SEARCH.ALIASDEL", kWrite, {FlagSearchFamily});
  r.Register("SEARCH.LISTALIASES", kRead, {FlagSearchFamily});
  r.Register("SEARCH.LISTINDEXES", kRead, {FlagSearchFamily});
}

// TIME passes FlagRead and is Readonly(); INFO, COMMAND, ACL and MONITOR share its type but lack
// the flag and are not. CONFIG is kWrite as a whole, so reading a setting through it counts as a
// write too.
void RegisterServer(Registrar& r) {
  r.Register("ACL", kConnection, {FlagDangerous, FlagAdmin, FlagNoScript});
  r.Register("DBSIZE", kRead, {FlagKeyspace, FlagWholeKeyspace});
  r.Register("FLUSHALL", kWrite, {FlagKeyspace, FlagDangerous, FlagWholeKeyspace});
  r.Register("FLUSHDB", kWrite, {FlagKeyspace, FlagDangerous, FlagWholeKeyspace});
  r.Register("TIME", kConnection, {FlagRead});
  r.Register("INFO", kConnection, {FlagDangerous, FlagUncounted});
  r.Register("CONFIG", kWrite, {FlagDangerous, FlagAdmin, FlagNoScript, FlagUncounted});
  r.Register("COMMAND", kConnection, {FlagConnection, FlagUncounted});
  r.Register("CLUSTER", kOther, {FlagDangerous, FlagAdmin, FlagNoScript});
  r.Register("MONITOR", kConnection, {FlagDangerous, FlagAdmin, FlagNoScript, FlagNoRest});
}

// The plain set operations are reads, and their STORE forms, which save the result under a key,
// are writes. SPOP removes the members it returns and SRANDMEMBER leaves them, so their types
// differ. The lines are not sorted: moving SINTERCARD up from the end would change the IDs of the
// commands it passes.
void RegisterSet(Registrar& r) {
  r.Register("SADD", kWrite, {FlagSetFamily});
  r.Register("SCARD", kRead, {FlagSetFamily});
  r.Register("SDIFF", kRead, {FlagSetFamily});
  r.Register("SDIFFCARD", kRead, {FlagSetFamily});
  r.Register("SDIFFSTORE", kWrite, {FlagSetFamily});
  r.Register("SINTER", kRead, {FlagSetFamily});
  r.Register("SINTERSTORE", kWrite, {FlagSetFamily});
  r.Register("SISMEMBER", kRead, {FlagSetFamily});
  r.Register("SMISMEMBER", kRead, {FlagSetFamily});
  r.Register("SMEMBERS", kRead, {FlagSetFamily});
  r.Register("SMOVE", kWrite, {FlagSetFamily});
  r.Register("SPOP", kWrite, {FlagSetFamily});
  r.Register("SRANDMEMBER", kRead, {FlagSetFamily});
  r.Register("SREM", kWrite, {FlagSetFamily});
  r.Register("SSCAN", kRead, {FlagSetFamily, FlagWholeKeyspace});
  r.Register("SUNION", kRead, {FlagSetFamily});
  r.Register("SUNIONCARD", kRead, {FlagSetFamily});
  r.Register("SUNIONSTORE", kWrite, {FlagSetFamily});
  r.Register("SINTERCARD", kRead, {FlagSetFamily});
}

// ZRANGE can be a read because storing its result is a separate command, ZRANGESTORE. ZMPOP,
// ZPOPMAX and ZPOPMIN remove what they return and so are writes; their B forms add FlagBlocking,
// as they may wait for a member.
void RegisterSortedSet(Registrar& r) {
  r.Register("ZADD", kWrite, {FlagSortedSetFamily});
  r.Register("ZCARD", kRead, {FlagSortedSetFamily});
  r.Register("ZCOUNT", kRead, {FlagSortedSetFamily});
  r.Register("ZINCRBY", kWrite, {FlagSortedSetFamily});
  r.Register("ZDIFF", kRead, {FlagSortedSetFamily});
  r.Register("ZDIFFSTORE", kWrite, {FlagSortedSetFamily});
  r.Register("ZINTER", kRead, {FlagSortedSetFamily});
  r.Register("ZINTERCARD", kRead, {FlagSortedSetFamily});
  r.Register("ZINTERSTORE", kWrite, {FlagSortedSetFamily});
  r.Register("ZLEXCOUNT", kRead, {FlagSortedSetFamily});
  r.Register("ZRANGE", kRead, {FlagSortedSetFamily});
  r.Register("ZRANGESTORE", kWrite, {FlagSortedSetFamily});
  r.Register("ZRANGEBYLEX", kRead, {FlagSortedSetFamily});
  r.Register("ZRANGEBYSCORE", kRead, {FlagSortedSetFamily});
  r.Register("ZRANK", kRead, {FlagSortedSetFamily});
  r.Register("ZREM", kWrite, {FlagSortedSetFamily});
  r.Register("ZREMRANGEBYLEX", kWrite, {FlagSortedSetFamily});
  r.Register("ZREMRANGEBYRANK", kWrite, {FlagSortedSetFamily});
  r.Register("ZREMRANGEBYSCORE", kWrite, {FlagSortedSetFamily});
  r.Register("ZREVRANGE", kRead, {FlagSortedSetFamily});
  r.Register("ZREVRANGEBYLEX", kRead, {FlagSortedSetFamily});
  r.Register("ZREVRANGEBYSCORE", kRead, {FlagSortedSetFamily});
  r.Register("ZREVRANK", kRead, {FlagSortedSetFamily});
  r.Register("ZSCORE", kRead, {FlagSortedSetFamily});
  r.Register("ZMSCORE", kRead, {FlagSortedSetFamily});
  r.Register("ZRANDMEMBER", kRead, {FlagSortedSetFamily});
  r.Register("ZUNION", kRead, {FlagSortedSetFamily});
  r.Register("ZUNIONSTORE", kWrite, {FlagSortedSetFamily});
  r.Register("ZSCAN", kRead, {FlagSortedSetFamily, FlagWholeKeyspace});
  r.Register("ZPOPMAX", kWrite, {FlagSortedSetFamily});
  r.Register("ZPOPMIN", kWrite, {FlagSortedSetFamily});
  r.Register("BZPOPMAX", kWrite, {FlagBlocking, FlagSortedSetFamily});
  r.Register("BZPOPMIN", kWrite, {FlagBlocking, FlagSortedSetFamily});
  r.Register("ZMPOP", kWrite, {FlagSortedSetFamily});
  r.Register("BZMPOP", kWrite, {FlagBlocking, FlagSortedSetFamily});
}

// XREADGROUP is a write, unlike XREAD, because delivering entries to a consumer updates the
// group's state. XCLAIM and XAUTOCLAIM change which consumer owns a pending entry, so they are
// writes, while XPENDING just reports.
void RegisterStream(Registrar& r) {
  r.Register("XACK", kWrite, {FlagStreamFamily});
  r.Register("XADD", kWrite, {FlagStreamFamily});
  r.Register("XAUTOCLAIM", kWrite, {FlagStreamFamily});
  r.Register("XCLAIM", kWrite, {FlagStreamFamily});
  r.Register("XDEL", kWrite, {FlagStreamFamily});
  r.Register("XGROUP", kWrite, {FlagStreamFamily});
  r.Register("XINFO", kRead, {FlagStreamFamily});
  r.Register("XLEN", kRead, {FlagStreamFamily});
  r.Register("XPENDING", kRead, {FlagStreamFamily});
  r.Register("XRANGE", kRead, {FlagStreamFamily});
  // The one command in these tables that has both kRead and FlagBlocking: read-only does not imply
  // that a call returns at once.
  r.Register("XREAD", kRead, {FlagBlocking, FlagStreamFamily});
  r.Register("XREADGROUP", kWrite, {FlagBlocking, FlagStreamFamily});
  r.Register("XREVRANGE", kRead, {FlagStreamFamily});
  r.Register("XTRIM", kWrite, {FlagStreamFamily});
  r.Register("XDELEX", kWrite, {FlagStreamFamily});
  r.Register("XACKDEL", kWrite, {FlagStreamFamily});
}

// Two families share this function: the seven bit commands carry FlagBitmapFamily instead of
// FlagStringFamily, though in Redis they work on string values. GETSET, GETDEL and GETEX return a
// value but can also change the key, hence kWrite.
void RegisterStrings(Registrar& r) {
  r.Register("APPEND", kWrite, {FlagStringFamily});
  r.Register("BITCOUNT", kRead, {FlagBitmapFamily});
  r.Register("BITOP", kWrite, {FlagBitmapFamily});
  r.Register("BITPOS", kRead, {FlagBitmapFamily});
  r.Register("DECRBY", kWrite, {FlagStringFamily});
  r.Register("DECR", kWrite, {FlagStringFamily});
  r.Register("GETBIT", kRead, {FlagBitmapFamily});
  // The SET and INCRBY operations of BITFIELD change the value, so the whole command is a write;
  // BITFIELD_RO accepts just GET and is a read.
  r.Register("BITFIELD", kWrite, {FlagBitmapFamily});
  r.Register("BITFIELD_RO", kRead, {FlagBitmapFamily});
  r.Register("GET", kRead, {FlagStringFamily});
  r.Register("GETRANGE", kRead, {FlagStringFamily});
  r.Register("SUBSTR", kRead, {FlagStringFamily});
  r.Register("GETSET", kWrite, {FlagStringFamily});
  r.Register("GETDEL", kWrite, {FlagStringFamily});
  r.Register("GETEX", kWrite, {FlagStringFamily});
  r.Register("INCRBYFLOAT", kWrite, {FlagStringFamily});
  r.Register("INCRBY", kWrite, {FlagStringFamily});
  r.Register("INCR", kWrite, {FlagStringFamily});
  // In the command's word, kRead puts 2 in bits 40-47, the two flags set bits 5 and 27, and
  // FlagMultiKey makes the weight in bits 32-39 a 3. MSET, MSETEX and MSETNX get the same weight.
  r.Register("MGET", kRead, {FlagStringFamily, FlagMultiKey});
  r.Register("MSET", kWrite, {FlagStringFamily, FlagMultiKey});
  r.Register("MSETEX", kWrite, {FlagStringFamily, FlagMultiKey});
  r.Register("MSETNX", kWrite, {FlagStringFamily, FlagMultiKey});
  r.Register("PSETEX", kWrite, {FlagStringFamily});
  r.Register("SETBIT", kWrite, {FlagBitmapFamily});
  r.Register("SETEX", kWrite, {FlagStringFamily});
  r.Register("SET", kWrite, {FlagStringFamily});
  r.Register("SETNX", kWrite, {FlagStringFamily});
  r.Register("SETRANGE", kWrite, {FlagStringFamily});
  r.Register("STRLEN", kRead, {FlagStringFamily});
  r.Register("DELEX", kWrite, {FlagStringFamily});
  r.Register("DIGEST", kRead, {FlagStringFamily});
}

// Transaction state belongs to one connection (its TxnContext), so all five are refused to scripts
// and REST. None passes FlagRead, so Readonly() is false even for WATCH.
void RegisterTransactions(Registrar& r) {
  r.Register("DISCARD", kTransaction, {FlagNoScript, FlagNoRest});
  // The weight in the table is 3 however many commands are queued; Command::withWeight makes a
  // copy with another weight and leaves the original word as it is.
  r.Register("EXEC", kTransaction, {FlagNoScript, FlagMultiKey, FlagNoRest});
  r.Register("MULTI", kTransaction, {FlagSkipMonitor, FlagNoScript, FlagNoRest});
  r.Register("UNWATCH", kTransaction, {FlagNoScript, FlagNoRest});
  r.Register("WATCH", kTransaction, {FlagNoScript, FlagNoRest});
}

// The last family: a command added after VECTOR.DROP takes the next free ID and leaves the others
// as they are.
void RegisterVector(Registrar& r) {
  r.Register("VECTOR.CREATE", kWrite, {FlagVectorFamily});
  r.Register("VECTOR.ADD", kWrite, {FlagVectorFamily});
  r.Register("VECTOR.GET", kRead, {FlagVectorFamily});
  r.Register("VECTOR.QUERY", kRead, {FlagVectorFamily});
  r.Register("VECTOR.DEL", kWrite, {FlagVectorFamily});
  r.Register("VECTOR.COUNT", kRead, {FlagVectorFamily});
  r.Register("VECTOR.INFO", kRead, {FlagVectorFamily});
  r.Register("VECTOR.DROP", kWrite, {FlagVectorFamily});
}

}  // namespace

// The family functions have internal linkage, so a family that is not called here is missing from
// the table. RegisterArray registers 18 commands, which makes AUTH the 19th and, after ten
// connection commands, FCALL the 29th. Swapping two calls can renumber both families and those
// between them, so a new family disturbs no ID when its call comes last.
void RegisterAll(Registrar& r) {
  RegisterArray(r);
  RegisterConnection(r);
  RegisterFunction(r);
  RegisterGeneric(r);
  RegisterGeo(r);
  RegisterHash(r);
  RegisterHyperLogLog(r);
  RegisterJson(r);
  RegisterList(r);
  RegisterPubSub(r);
  RegisterScripting(r);
  RegisterSearch(r);
  RegisterServer(r);
  RegisterSet(r);
  RegisterSortedSet(r);
  RegisterStream(r);
  RegisterStrings(r);
  RegisterTransactions(r);
  RegisterVector(r);
}

}  // namespace kv::commands::internal
