// Whether a script's text can only ever touch the keys it is given in KEYS, read from the text
// alone, without running it. Such a script needs no more than its declared keys' locks to be
// atomic, even without the "allow-key-locking" header flag.
//
// The reading is conservative: it accepts only a straight sequence of calls, with no loops,
// branches, functions, string building or globals, where every call is
//   redis.call('<COMMAND>', KEYS[<n>], <argument>, ...)  (or redis.pcall),
// optionally kept in a local (`local v = redis.call(...)`), and the last statement may return
// such a call, a local, a literal or a KEYS/ARGV element. The command must be one of a fixed
// list whose only key is its first argument (DEL, UNLINK, EXISTS and TOUCH with that key
// alone); the other arguments may be literals, locals, or KEYS/ARGV elements, which are values
// there. Anything else (comments of the long form included) makes the answer false, and the
// script runs as before.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace kv::scripting {

bool ConfinedToDeclaredKeys(std::string_view code);

}  // namespace kv::scripting
