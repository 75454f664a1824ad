/*
 * Cleans users one after another in id order, with the context looked at before each of them.
 */
#include "service/dlq/dlq.h"

#include "service/proto/user.pb.h"

namespace zolvex::dlq {

void CleanupUsers(const Context& ctx, Dlq& dlq, const std::map<std::string, proto::User>& users,
                  const logging::Logger& log) {
  for (const auto& [id, user] : users) {
    if (ctx.Done()) return;
    dlq.Cleanup(ctx, user, log);
  }
}

}  // namespace zolvex::dlq
