// Users with the development quotas, for the tests of this package.
#pragma once

#include <memory>
#include <string>

#include "service/proto/records.h"
#include "service/proto/user.pb.h"

namespace zolvex::publish::testusers {

// The "payg" quota of the development server's built-in users.
inline proto::Quota PaygQuota() {
  proto::Quota q;
  q.set_maxtopics(100);
  q.set_maxendpointspertopic(100);
  q.set_maxmessagesize(10485760);
  q.set_maxretries(5);
  q.set_maxschedules(1000);
  q.set_maxmessagesperday(-1);
  q.set_maxdlqsize(INT64_MAX);
  q.set_maxdlqretentiontimemillis(259200000);
  q.set_httptimeout(3600);
  q.set_maxdelay(31557600);
  q.set_maxrequestspersecond(100);
  q.set_maxqueues(100);
  q.set_maxparallelism(10);
  q.set_maxworkflowsteps(100);
  q.set_maxworkflowcontextsize(10485760);
  q.set_maxglobalparallelism(100);
  return q;
}

inline std::shared_ptr<const proto::User> Payg(const std::string& id = "user1",
                                               const std::string& database_id = "db0") {
  auto u = std::make_shared<proto::User>();
  u->set_id(id);
  u->set_active(true);
  u->set_databaseid(database_id);
  *u->mutable_quota() = PaygQuota();
  return u;
}

}  // namespace zolvex::publish::testusers
