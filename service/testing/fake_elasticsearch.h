// FakeElasticsearch is a small in-process HTTP server that answers the subset of the
// Elasticsearch API that the service's Elasticsearch back ends use, so that their tests run
// against real HTTP without a cluster: lifecycle policies, index templates (data streams made
// on first write), indexes with HEAD/_mapping/_settings/_refresh, single documents (_doc),
// _bulk (create and delete), _search with the query subset the back ends build (bool, term,
// terms, range, wildcard, prefix, exists, match_all), sort, search_after, from/size, _source
// lists and the aggregations date_histogram, terms, avg, sum, min, max and percentiles,
// _count, _delete_by_query, _update_by_query (the three failure-callback scripts only),
// _reindex, _tasks, rethrottles and rollover.
//
// It records every request and can inject statuses, dropped connections and bulk item errors.
// It listens on 127.0.0.1 on a port the system picks, plain or with TLS. Thread-safe: the
// server threads and the test thread share its state under one mutex.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zolvex::testing {

// A self-signed certificate for 127.0.0.1 made at run time.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string sha256_hex;  // lower-case hexadecimal digest of the DER certificate
};
TestCertificate MakeTestCertificate();

class FakeElasticsearch {
 public:
  struct Options {
    bool tls = false;
    TestCertificate cert;  // used when tls is set
    std::string username;  // basic authentication required when not empty
    std::string password;
  };

  struct Recorded {
    std::string method;
    std::string path;  // decoded, without the query
    std::string raw_target;
    std::map<std::string, std::string> params;
    std::string body;
    std::string authorization;
  };

  FakeElasticsearch();
  explicit FakeElasticsearch(Options options);
  ~FakeElasticsearch();
  FakeElasticsearch(const FakeElasticsearch&) = delete;
  FakeElasticsearch& operator=(const FakeElasticsearch&) = delete;

  // "http://127.0.0.1:<port>" or "https://..."
  std::string Address() const;

  std::vector<Recorded> Requests() const;
  // Requests whose method is `method` (any when empty) and whose path contains `part`.
  std::vector<Recorded> RequestsTo(const std::string& method, const std::string& part) const;
  void ClearRequests();

  // The next `times` requests whose path contains `part` (times < 0: all of them) get
  // `status` with `body` instead of being served.
  void InjectStatus(const std::string& part, int status, int times, std::string body = "{}");
  // The next `times` requests whose path contains `part` see the connection closed unanswered.
  void InjectDrop(const std::string& part, int times);
  // The next `times` bulk items for document `doc_id` fail with this status and error.
  void InjectItemError(const std::string& doc_id, int status, const std::string& type,
                       const std::string& reason, int times = 1);
  // Tasks the _tasks list shows as running, with their action ("indices:data/write/reindex").
  void AddRunningTask(const std::string& action, boost::json::object task);
  void ClearRunningTasks();

  // Documents of an index or data stream, by id.
  std::map<std::string, boost::json::object> Docs(const std::string& index) const;
  std::optional<boost::json::object> Doc(const std::string& index, const std::string& id) const;
  bool HasIndex(const std::string& name) const;
  std::optional<boost::json::value> Template(const std::string& name) const;
  std::optional<boost::json::value> Policy(const std::string& name) const;
  bool IsDataStream(const std::string& name) const;
  // Puts a document straight into the store (making the index when needed).
  void PutDoc(const std::string& index, const std::string& id, boost::json::object doc);

  struct State;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolvex::testing
