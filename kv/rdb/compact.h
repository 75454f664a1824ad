// Walkers of the compact containers that other RDB writers pack values into (ziplist,
// listpack, intset, zipmap) and that every stream uses (listpack). Each walker reads the bytes
// of one container string and hands its entries on in groups of `group` (1 for list and set
// elements, 2 for field and value or member and score pairs, 3 for hash fields with expiry);
// texts are views valid only during the call. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/buffer.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

inline constexpr std::string_view kErrZipmapEnd = "unexpected end of zipmap";
inline constexpr std::string_view kErrZiplistEnd = "unexpected end of ziplist";
inline constexpr std::string_view kErrListpackEnd = "unexpected end of listpack";
inline constexpr std::string_view kErrListpackEncoding = "unexpected listpack encoding";
inline constexpr std::string_view kErrIntsetEncoding = "unexpected intset encoding";
inline constexpr std::string_view kErrQuicklist2Container = "unexpected quicklist2 container";

using GroupFn = std::function<base::Status(std::span<const Str> entries)>;

// One entry of each container; `end` is set instead of an error when the entry is the end byte.
base::Result<Str> ReadZiplistEntry(MemoryBuffer& b, bool* end);
base::Result<Str> ReadListpackEntry(MemoryBuffer& b, bool* end);

// The containers. `groups` receives the number of groups handed on.
base::Status WalkZiplist(std::string_view bytes, int group, const GroupFn& fn, uint64_t* groups);
base::Status WalkListpack(std::string_view bytes, int group, const GroupFn& fn, uint64_t* groups);
base::Status WalkIntset(std::string_view bytes, const ValueHandler::ElementFn& fn);
base::Status WalkZipmap(std::string_view bytes, const ValueHandler::PairFn& fn);

}  // namespace kv::rdb
