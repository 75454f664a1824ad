// The progress record of a bulk action as the public and admin APIs return it, read by the
// bulk-action operations of Database (database.h). A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "service/types/bulk_action.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::database {

struct BulkActionInfo {
  std::string ActionId;
  int64_t Total = 0;
  int64_t Processed = 0;
  int64_t CreatedAt = 0;
  int64_t CompletedAt = 0;  // left out of the JSON when 0
  std::string State;        // filled by the caller from the active bulk actions
  types::CancelFilter Filter;
  std::string Kind;

  // {"actionId","total","processed","createdAt"[,"completedAt"],"state","filter","kind"}
  void WriteJson(util::jsonutil::JsonWriter& w) const;
  std::string ToJson() const;
};

// Parses URL query text into its values (keys and values unescaped, "+" as a space), as a
// stored bulk-action filter is read back.
base::Result<types::CancelFilter> ParseQuery(std::string_view query);

}  // namespace zolvex::database
