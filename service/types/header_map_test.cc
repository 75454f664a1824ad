#include "service/types/header_map.h"

#include <gtest/gtest.h>

#include "service/proto/message.pb.h"
#include "service/util/httpconv/header.h"

namespace zolvex::types {
namespace {

proto::HeaderMap Stored(const std::vector<std::pair<std::string, std::vector<std::string>>>& h) {
  proto::HeaderMap out;
  for (const auto& [name, values] : h) {
    auto& hv = out[name];
    for (const auto& v : values) hv.add_values(v);
  }
  return out;
}

// Stored maps may hold names as a caller wrote them in JSON; lookups go by canonical name.
TEST(HeaderMapTest, StoredNamesAreReadInCanonicalForm) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> stored;
    HeaderMap want;
  } cases[] = {
      {{{"Nelvora-Workflow-RunId", {"wfr_1"}}, {"nelvora-workflow-url", {"http://wf"}}},
       {{"Nelvora-Workflow-Runid", {"wfr_1"}}, {"Nelvora-Workflow-Url", {"http://wf"}}}},
      // Already canonical: kept as it is, an empty value list included.
      {{{"Content-Type", {"text/plain"}}, {"X-Empty", {}}},
       {{"Content-Type", {"text/plain"}}, {"X-Empty", {}}}},
      // Spellings of one name are joined, in the byte order of the stored names.
      {{{"x-a", {"3"}}, {"X-A", {"1", "2"}}}, {{"X-A", {"1", "2", "3"}}}},
      // A name that is no HTTP token has no canonical form and stays as stored.
      {{{"bad name", {"v"}}}, {{"bad name", {"v"}}}},
  };
  for (const auto& c : cases) {
    HeaderMap got = FromProtoHeaders(Stored(c.stored));
    EXPECT_EQ(got, c.want) << c.stored.front().first;
  }
  HeaderMap read = FromProtoHeaders(Stored({{"NELVORA-WORKFLOW-RUNID", {"wfr_2"}}}));
  EXPECT_EQ(util::httpconv::Get(read, "Nelvora-Workflow-RunId"), "wfr_2");
}

}  // namespace
}  // namespace zolvex::types
