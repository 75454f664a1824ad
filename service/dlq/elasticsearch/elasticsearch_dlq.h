// ElasticSearchDlq keeps the dead-letter queue in three Elasticsearch data streams, one per
// retention tier (7, 30 and 90 days). Each stream has a lifecycle policy that rolls its backing
// index over daily or at 50 GB and deletes it at the tier's retention, so entries expire inside
// Elasticsearch and Cleanup does nothing. A user's new entries go to the stream of the user's
// tier; reads cover that stream, or all three for one retention period after a tier change.
//
// Documents are keyed "<user id>-<dlq id>" and created only when absent, so two appends in one
// millisecond get the sequence numbers 0 and 1. Every write asks for a refresh, so the next
// search sees it. The object holds no mutable state but its latency histogram (internally
// synchronised): share it between every worker and handler of the node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/dlq/dlq.h"
#include "service/elasticsearch/client.h"
#include "service/metrics/histogram/windowed_histogram.h"

namespace zolvex::dlq::elasticsearch {

struct Tier {
  std::string dataStreamName;
  std::string templateName;
  std::string policyName;
  std::string retention;
  int64_t retentionMs;
};

// The three tiers in their fixed order, unprefixed.
const std::vector<Tier>& DlqTiers();
// The tier for a retention in milliseconds: the first of the 7- and 30-day tiers that holds
// it, else the 90-day one.
const Tier& TierFor(int64_t retention_ms);

inline constexpr char kLogMarshalFailed[] =
    "failed to marshal dlq message, returning to avoid infinite loop";
inline constexpr char kLogTooLarge[] = "cannot retry this error, data exceeds the limits";
inline constexpr char kLogAppendFailed[] = "failed to append to dlq";

// Creates the policy (if absent) and the template of one tier.
base::Status InitTier(const Context& ctx, const ::zolvex::elasticsearch::Client& c,
                      const std::string& data_stream, const std::string& template_name,
                      const std::string& policy_name, const std::string& retention,
                      int64_t retention_ms);

class ElasticSearchDlq : public Dlq {
 public:
  // Sets up the three tiers (policies and templates) and starts the histogram rotation, which
  // ends with `ctx` or with the object. The first set-up failure is returned.
  static base::Result<std::shared_ptr<ElasticSearchDlq>> New(
      const Context& ctx, std::shared_ptr<const ::zolvex::elasticsearch::Client> client,
      const std::string& prefix, const logging::Logger& log);
  ~ElasticSearchDlq() override;

  std::string WriteDataStream(const proto::User& user) const;
  std::vector<std::string> ReadDataStreams(const proto::User& user) const;
  const std::vector<Tier>& Tiers() const { return tiers_; }

  base::Result<std::string> AppendFailed(const Context& ctx, const proto::User& user,
                                         const proto::Message& message) override;
  void Cleanup(const Context& ctx, const proto::User& user, const logging::Logger& log) override;
  std::pair<bool, ErrOpt> DeleteMessage(const Context& ctx, const proto::User& user,
                                        const std::string& dlq_id) override;
  std::pair<int64_t, ErrOpt> DeleteMessages(const Context& ctx, const proto::User& user,
                                            const std::vector<std::string>& dlq_ids) override;
  std::pair<std::optional<proto::Message>, ErrOpt> GetMessage(const Context& ctx,
                                                              const proto::User& user,
                                                              const std::string& dlq_id,
                                                              bool with_initial_request) override;
  base::Result<std::optional<proto::MessageFailureCallback>> IsFailureCallbackRegistered(
      const Context& ctx, const proto::User& user, const std::string& dlq_id) override;
  dlqshared::Metrics Metrics() override;
  std::pair<std::string, ErrOpt> PaginateMessages(const Context& ctx, const proto::User& user,
                                                  const std::string& cursor, const Filter& filter,
                                                  std::optional<int> count,
                                                  const std::string& order, int trim_body,
                                                  bool with_initial_request,
                                                  const Visitor& visitor) override;
  std::tuple<std::vector<MessageWithDlqId>, std::string, ErrOpt> PaginateMessagesWithResponse(
      const Context& ctx, const proto::User& user, const std::string& cursor, const Filter& filter,
      std::optional<int> count, const std::string& order, int trim_body,
      bool with_initial_request) override;
  base::Status RegisterFailureCallback(const Context& ctx, const proto::User& user,
                                       const std::string& dlq_id,
                                       const proto::MessageFailureCallback& record) override;
  base::Result<int64_t> Size(const Context& ctx, const proto::User& user) override;
  base::Status UnregisterFailureCallback(const Context& ctx, const proto::User& user,
                                         const std::string& dlq_id) override;

 private:
  ElasticSearchDlq() = default;

  std::shared_ptr<const ::zolvex::elasticsearch::Client> client_;
  logging::Logger logger_;
  std::unique_ptr<metrics::histogram::WindowedHistogram> latency_;
  std::string prefix_;
  std::vector<Tier> tiers_;
  std::vector<std::string> data_streams_;
  std::jthread rotation_;
};

}  // namespace zolvex::dlq::elasticsearch
