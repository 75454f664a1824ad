/*
 * Drains the response into the reader's own members on the first Read and afterwards hands out
 * references to them, so the body and header returned live only as long as the reader.
 */
#include "service/util/responsereader/http_response_reader.h"

#include <algorithm>

#include "service/util/decompress.h"

namespace zolvex::util {

HTTPResponseReader::Values HTTPResponseReader::Read() {
  if (!ready_ && res_ != nullptr) {
    std::string body;
    const size_t limit = max_message_size_ > 0 ? static_cast<size_t>(max_message_size_) : 0;
    char buf[16384];
    // A limit of zero or less reads nothing, and a longer body is cut without an error.
    while (body.size() < limit) {
      size_t want = std::min(sizeof buf, limit - body.size());
      auto n = res_->Read(buf, want);
      if (!n.ok()) {
        logger_.Warn().Err(n.error()).Msg(kErrReadingBody);
        break;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    status_ = res_->Status();
    header_ = res_->TakeHeader();
    std::string encoding = httpconv::Get(header_, kContentEncodingHeader);
    if (!encoding.empty()) {
      auto decoded = Decompress(body, header_, max_message_size_);
      if (!decoded.ok()) {
        logger_.Warn().Err(decoded.error()).Msg(kErrDecompressingBody);
      } else {
        body = std::move(decoded).value();
        // The header goes only when decoding worked, so it still describes the bytes in the body.
        header_.erase(httpconv::CanonicalHeaderKey(kContentEncodingHeader));
      }
    }
    body_ = std::move(body);
  }
  // Set without a response too.
  ready_ = true;
  return Values{body_, status_, header_};
}

void HTTPResponseReader::Close() {
  if (cncl_) cncl_();
  if (res_ == nullptr) return;
  auto st = res_->Close();
  if (!st.ok()) logging::LogError(st.error(), kErrClosingBody, logger_);
}

}  // namespace zolvex::util
