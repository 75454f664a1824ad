// The user list of the ACL file in a self-describing binary record encoding: every record
// carries its field names and typed values, so a reader skips fields it does not know and
// tolerates missing ones. Layout (integers big-endian):
//   list    := u32 count, record*
//   record  := u16 field count, field*
//   field   := u8 name length, name, u8 tag, value
//   tag 1 bool (u8), 2 int64 (8 bytes), 3 text (u32 length, bytes), 4 text list (u32 count,
//   text*), 5 record.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/acls/definitions.h"

namespace kv::acls {

std::string EncodeUserList(const std::vector<Definition>& list);
base::Result<std::vector<Definition>> DecodeUserList(std::string_view data);

}  // namespace kv::acls
