// ValidateValue checks, before RESTORE replaces anything, that a payload describes a value the
// stores can hold as it is. The checksum of a payload is public, so any byte string may arrive
// with a valid one: the size check (verify.h) bounds what a value costs, and this check refuses
// what would break a store's invariants once built:
//
// - a sorted-set score that is NaN (the skip list has no place for it);
// - a set member, sorted-set member or hash field named twice;
// - a list, set, sorted set or hash with no element (no such key exists; an empty stream does);
// - stream entries whose ids are 0-0 or not strictly ascending, or that carry no field;
// - consumer groups named twice, consumers named twice within a group, and a pending id that a
//   group lists twice (under one consumer or two);
// - a JSON document the JSON store would refuse: text longer than the value-size limit
//   (errors::MaxValueSize), or text its parser refuses (its own error, e.g. nested too deep).
//
// The reader itself refuses counts that the bytes left cannot hold and intsets out of order,
// so both this check and the size check see those too. Every other refusal here answers
// kErrBadDataFormat; errors of the reader keep their own texts.
//
// Pure; safe from any thread. The check keeps a copy of the names it has seen, so it holds at
// most about as many bytes as the (decompressed) payload.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kv::rdb {

// body: the payload without its 10-byte trailer. lzf_limit: the largest uncompressed length of
// a compressed string (0: none). max_value_size: the store's MaxValueSize (0: none).
base::Status ValidateValue(std::string_view body, uint64_t lzf_limit, uint64_t max_value_size = 0);

}  // namespace kv::rdb
