// A change of one stored user record that keeps every other field as it is in the store: the
// record is read under WATCH, changed, and written back in one transaction with the user
// cache's invalidation entry; a concurrent write makes the transaction fail and the change is
// applied again to the newer record. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "service/proto/records.h"
#include "service/users/store.h"
#include "service/util/context/context.h"

namespace zolvex::api::admin {

// `change` edits the record and tells whether there is anything to write. False when the user
// has no record (nothing is written). An error of `change` ends the update unchanged.
base::Result<bool> UpdateUserRecord(const util::context::Context& ctx, users::Store& store,
                                    const std::string& user_id,
                                    const std::function<base::Result<bool>(proto::User&)>& change);

}  // namespace zolvex::api::admin
