// Setting the store up for a log server configured with an Elasticsearch address: the client
// from the five settings, the namespace prepared under UntilSuccess (repeated with back-off
// until it succeeds or the context ends), then the store that the log server's configuration
// takes as its Store. Call once at start-up.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "logserver/db/elasticsearch/store.h"
#include "service/elasticsearch/client.h"
#include "service/logging/logger.h"

namespace zolvex::logserver::db::elasticsearch {

struct Setup {
  std::shared_ptr<::zolvex::elasticsearch::Client> client;  // also for the maintenance routes
  std::shared_ptr<ElasticsearchDB> store;
};

// Errors: the client's construction ("failed to create elasticsearch client: ..."), or the
// context's end before the namespace was ready.
base::Result<Setup> NewElasticsearchStore(const ::zolvex::elasticsearch::Context& ctx,
                                          const ::zolvex::elasticsearch::Settings& settings,
                                          const std::string& prefix, const logging::Logger& log);

}  // namespace zolvex::logserver::db::elasticsearch
