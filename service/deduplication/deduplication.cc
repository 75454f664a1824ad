/*
 * Reduces a request to a SHA-256 hash and uses it as a key under which the first message's id is
 * kept for the window. The hash covers either the deduplication id or the content, always together
 * with user and destination. The order of the fields and their tags shape the key, so changing
 * them stops new requests from matching entries already stored.
 */
#include "service/deduplication/deduplication.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/ascii.h"
#include "service/namespace/keys.h"
#include "service/util/base64/base64.h"

namespace zolvex::deduplication {

namespace {

// Owns the OpenSSL context, so copying is deleted: two copies would free it twice.
class Hasher {
 public:
  Hasher() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(c_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  // Each field is written as its length (8 bytes, big-endian) and its bytes, so that the
  // boundary between two fields is part of what is hashed.
  void Field(std::string_view s) {
    unsigned char len[8];
    uint64_t n = s.size();
    // Fills from the last byte backwards: a length of 258 ends in the bytes 1, 2.
    for (int i = 7; i >= 0; --i) {
      len[i] = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    EVP_DigestUpdate(c_, len, sizeof len);
    EVP_DigestUpdate(c_, s.data(), s.size());
  }
  // Finishes the hash, so it comes once, after the last Field.
  std::string Digest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c_, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }

 private:
  EVP_MD_CTX* c_;
};

// Names lower-cased and sorted; for each the first value under its canonical name.
void WriteHeader(Hasher& h, const util::httpconv::Header& header) {
  std::vector<std::string> names;
  names.reserve(header.size());
  for (const auto& [name, values] : header) names.push_back(base::AsciiStrToLower(name));
  std::sort(names.begin(), names.end());
  // The count marks where one header map ends, so a header moved from Header to CallbackHeader
  // changes the hash.
  h.Field(std::to_string(names.size()));
  for (const std::string& name : names) {
    h.Field(name);
    auto it = header.find(util::httpconv::CanonicalHeaderKey(name));
    h.Field(it == header.end() || it->second.empty() ? std::string() : it->second.front());
  }
}

}  // namespace

std::string HashDeduplicationRequest(const DeduplicationRequest& req) {
  Hasher h;
  h.Field(req.UserId);
  h.Field(req.Destination);
  if (!req.DeduplicationId.empty()) {
    // The tag keeps the two modes apart.
    h.Field("id");
    h.Field(req.DeduplicationId);
  } else {
    h.Field("content");
    h.Field(req.Body);
    WriteHeader(h, req.Header);
    WriteHeader(h, req.CallbackHeader);
    h.Field(req.WorkflowRunId);
    h.Field(req.WorkflowCreatedAt != 0 ? std::to_string(req.WorkflowCreatedAt) : std::string());
  }
  // The 32-byte digest encodes to 44 characters, 43 without the padding.
  std::string b64 = util::base64::Encode(h.Digest());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

std::pair<bool, std::string> Deduplicate(const redisutil::Context& ctx, redisutil::Client& client,
                                         const DeduplicationRequest& req) {
  if (req.DeduplicationId.empty() && !req.ContentBasedDeduplication) {
    return {false, req.MessageId};
  }
  std::string hash = HashDeduplicationRequest(req);
  logging::Logger log = req.Logger.With({logging::Str("deduplicationId", hash)});
  redis::Cmd cmd = client.Do(ctx, {"SET", ns::DeduplicationKey(req.UserId, hash), req.MessageId,
                                   "EX", std::to_string(kWindowSeconds), "NX", "GET"});
  // A value in the reply is the first message's id. NX left that entry and its expiry alone, so
  // repeats do not extend the window.
  if (!cmd.Err()) return {true, cmd.Value().str};
  // Nil means that no entry existed and this request's id is now stored.
  if (cmd.Err()->Is(redis::Nil())) return {false, req.MessageId};
  log.Error().Str("error", cmd.Err()->ToString()).Msg("failed to set deduplication for message");
  return {false, req.MessageId};
}

}  // namespace zolvex::deduplication
