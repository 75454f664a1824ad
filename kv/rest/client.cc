/*
 * Collects a command's reply in the current writer and hands it over on flush, replacing an
 * oversized one with an error. A successful Flush ends a reply, while Reset ends a request and
 * also clears the Context.
 */
#include "kv/rest/client.h"

#include "base/quote.h"
#include "kv/clients/context.h"
#include "kv/errors/errors.h"

namespace kv::rest {

RestClient::RestClient(int64_t max_req_size, std::atomic<uint64_t>* oversize)
    : oversize_(oversize) {
  SetMaxRequestSize(max_req_size);
  SetAddr(clients::kPlaceholderAddr);
  SetLAddr(clients::kPlaceholderAddr);
}

bool RestClient::Oversize() const {
  return writer_ && writer_->ResponseSize() > MaxRequestSize() && !LastErr.has_value();
}

std::pair<int64_t, base::Status> RestClient::Flush(std::string& out, bool base64) {
  ReplyWriter& w = W();
  int64_t size = w.ResponseSize();
  if (size > MaxRequestSize() && !LastErr.has_value()) {
    base::Error err = errors::MaxRequestSize(MaxRequestSize(), size);
    w.Reset();
    // Written straight to the writer, so LastErr stays unset; size is then measured again to cover
    // the error text.
    w.WriteError(err.ToString());
    if (oversize_ != nullptr) oversize_->fetch_add(1);
    size = w.ResponseSize();
  }
  auto st = w.WriteTo(out, base64);
  // A failed write keeps both the buffered reply and LastErr.
  if (st.ok()) {
    w.Reset();
    LastErr.reset();
  }
  return {size, st};
}

bool RestClient::CheckAlive() {
  if (closed_.load()) return false;
  return !req_alive_ || req_alive_();
}

// closed_ is not cleared, so a closed client stays closed for later requests.
void RestClient::Reset() {
  if (writer_) {
    writer_->Reset();
    LastErr.reset();
    // JSON writers are made per request; the stream and RESP2 writers stay until replaced.
    const ReplyWriter& w = *writer_;
    if (typeid(w) == typeid(JsonWriter)) writer_.reset();
  }
  RunCloseHooks();
  if (Context() != nullptr) Context()->Reset();
  req_alive_ = nullptr;
  MarkConsoleClient(false);
}

base::Result<bool> ShouldBase64Encode(std::string_view header) {
  if (header.empty()) return false;
  if (header == "base64") return true;
  return base::Error("ERR invalid Nelvora-Encoding header: " + base::Quote(header));
}

}  // namespace kv::rest
