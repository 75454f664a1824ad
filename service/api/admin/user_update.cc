#include "service/api/admin/user_update.h"

#include "service/cache/replicated.h"
#include "service/namespace/keys.h"
#include "service/proto/user.pb.h"

namespace zolvex::api::admin {

namespace {
constexpr int kAttempts = 20;
}  // namespace

base::Result<bool> UpdateUserRecord(const util::context::Context& ctx, users::Store& store,
                                    const std::string& user_id,
                                    const std::function<base::Result<bool>(proto::User&)>& change) {
  if (user_id.empty() || user_id.find(':') != std::string::npos) {
    return base::Error("invalid user id \"" + user_id + "\"");
  }
  const std::string key = std::string(ns::UsersKey) + ":" + user_id;
  auto& core = store.UserCache().Core();
  const std::string stream = core.Stream().Stream();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool found = false;
    base::Status st =
        store.Client().Watch(ctx,
                             [&](redis::Tx& tx) -> base::Status {
                               redis::Cmd get = tx.Do(ctx, {"GET", key});
                               if (get.Err().has_value()) {
                                 if (get.Err()->Is(redis::Nil())) return base::Ok();
                                 return *get.Err();
                               }
                               proto::User u;
                               ZV_RETURN_IF_ERROR(proto::Unmarshal(get.Value().str, &u));
                               found = true;
                               ZV_ASSIGN_OR_RETURN(bool write, change(u));
                               if (!write) return base::Ok();
                               ZV_ASSIGN_OR_RETURN(std::string bytes, proto::Marshal(u));
                               redis::Pipeliner p = tx.TxPipeline();
                               p.Do({"SET", key, bytes});
                               p.Do({"XADD", stream, "*", cache::kStreamKeyField, key});
                               return p.Exec(ctx);
                             },
                             {key});
    core.Local().Remove(key);
    if (st.ok()) return found;
    if (!st.error().Is(redis::TxFailed())) return st.error();
  }
  return base::Error("unable to update user " + user_id + ": the record kept changing");
}

}  // namespace zolvex::api::admin
