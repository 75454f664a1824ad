/*
 * Builds the client, prepares the namespace through it and only then constructs the store on the
 * same client and prefix. The admin tools come afterwards, because they take the client out of the
 * finished Setup.
 */
#include "logserver/db/elasticsearch/setup.h"

#include "logserver/db/elasticsearch/namespace.h"
#include "service/elasticsearch/operations.h"
#include "service/util/until_success.h"

namespace zolvex::logserver::db::elasticsearch {
namespace es = ::zolvex::elasticsearch;

base::Result<Setup> NewElasticsearchStore(const es::Context& ctx, const es::Settings& settings,
                                          const std::string& prefix, const logging::Logger& log) {
  auto client = es::Client::New(settings);
  if (!client.ok()) return es::WrapError("failed to create elasticsearch client", client.error());
  auto st = ::zolvex::util::UntilSuccess(
      ctx, [&] { return InitNamespace(ctx, **client, prefix); }, kInitNamespaceFailed, log);
  if (!st.ok()) return st.error();
  // A context that has ended by now gets no success message.
  if (!ctx.Done()) log.Info().Msg(kNamespaceInitialized);
  Setup s;
  s.client = *client;
  s.store = std::make_shared<ElasticsearchDB>(*client, prefix, log);
  return s;
}

std::shared_ptr<IndexCleanup> InstallAdminToolsFor(const Setup& setup,
                                                   std::shared_ptr<redis::Client> consensus,
                                                   const std::string& prefix,
                                                   IndexCleanupSettings settings,
                                                   const logging::Logger& log) {
  // One cleanup object goes both to the admin tools and to the caller, so the periodic run and the
  // admin routes work on the same instance.
  auto cleanup =
      std::make_shared<IndexCleanup>(setup.client, std::move(consensus), prefix, settings, log);
  InstallAdminTools({setup.client, cleanup});
  return cleanup;
}

}  // namespace zolvex::logserver::db::elasticsearch
