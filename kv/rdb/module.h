// Module values (type 7): the JSON module's documents, read in both of its encodings (version
// 3, the JSON text; version 0, a node tree rendered as compact JSON text) and written as
// version 3. Values of other modules are skipped when the handler allows partial reads, else
// refused with the module's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {

// The JSON module's id without its 10 version bits ("ReJSON-RL").
inline constexpr uint64_t kJsonModuleId = 0x45e25238df912c00ULL;
inline constexpr std::string_view kJsonMarker = "json";
// Nested arrays and objects deeper than this are refused: the node tree is read recursively.
inline constexpr int kMaxJsonDepth = 512;

// The 9-character type name a module id encodes.
std::string ModuleTypeName(uint64_t id);

// Writes the type byte and a JSON document as a version-3 JSON module value.
base::Status WriteJSONValue(Writer& w, std::string_view json);

}  // namespace kv::rdb
