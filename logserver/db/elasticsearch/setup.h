// Setting the store up for a log server configured with an Elasticsearch address: the client
// from the five settings, the namespace prepared under UntilSuccess (repeated with back-off
// until it succeeds or the context ends), then the store that the log server's configuration
// takes as its Store. Call once at start-up.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "logserver/db/elasticsearch/maintenance.h"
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

// After the store: the index cleanup on the consensus database with the manager's settings,
// installed with the client for the admin routes. The caller runs PeriodicIndexCleanup of the
// returned cleanup on a task of its own (outside read-only mode) until shutdown.
std::shared_ptr<IndexCleanup> InstallAdminToolsFor(const Setup& setup,
                                                   std::shared_ptr<redis::Client> consensus,
                                                   const std::string& prefix,
                                                   IndexCleanupSettings settings,
                                                   const logging::Logger& log);

}  // namespace zolvex::logserver::db::elasticsearch
