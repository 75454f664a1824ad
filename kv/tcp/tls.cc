/*
 * Runs the server side of TLS for a connection and decides from its first bytes whether a proxy
 * has already done that work. BuildTlsSettings loads the certificates into one shared SSL_CTX;
 * InitTLS then checks a proxy preamble or wraps the connection in a TlsConn that replays the bytes
 * already consumed. Inside a TlsConn, encrypted bytes pass through two memory BIOs: FeedIn fills
 * one from the inner connection and FlushOut drains the other. Read and Write share one SSL object
 * and one stored failure, so both touch them under ssl_mu.
 */
#include "kv/tcp/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "kv/shared/protocol/io.h"
#include "kv/shared/sync/typed_pool.h"

namespace kv::tcp {

namespace {

// Takes the oldest entry of the calling thread's error queue and drops the rest, so that a later
// call on this thread does not report them.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Reasons meaning the peer's first bytes were not a TLS record.
bool NotTls(unsigned long e) {
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  int r = ERR_GET_REASON(e);
  return r == SSL_R_WRONG_VERSION_NUMBER || r == SSL_R_HTTP_REQUEST ||
         r == SSL_R_HTTPS_PROXY_REQUEST || r == SSL_R_UNKNOWN_PROTOCOL ||
         r == SSL_R_PACKET_LENGTH_TOO_LONG || r == SSL_R_RECORD_LENGTH_MISMATCH;
}

// Allocated once and never deleted, so the pool stays usable while static objects are being
// destroyed.
shared::sync::TypedPool<std::string>& SignatureBuffers() {
  static auto* pool = new shared::sync::TypedPool<std::string>();
  return *pool;
}

// A buffer of at least n bytes: a pooled one when long enough, else n rounded up to a power of
// two.
std::unique_ptr<std::string> AcquireSignatureBuffer(size_t n) {
  // A pooled buffer keeps its old bytes and may be longer than n, so callers must go by n and not
  // by size().
  auto b = SignatureBuffers().Get();
  if (b && b->size() >= n) return b;
  if (b) SignatureBuffers().Put(std::move(b));
  // A 4-byte source and a 64-byte signature need n = 68, which gives 128; the largest accepted
  // preamble, 100 + 64 = 164, gives 256.
  size_t cap = 1;
  while (cap < n) cap <<= 1;
  return std::make_unique<std::string>(cap, '\0');
}

}  // namespace

TlsSettings::~TlsSettings() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

base::Result<std::shared_ptr<const TlsSettings>> BuildTlsSettings(const Config& config) {
  if (!config.TLS) return std::shared_ptr<const TlsSettings>();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Error("failed to create TLS context: " + OpenSslError());
  // From here the settings own ctx, so each early return below frees it. The constructor is
  // private, which rules out make_shared.
  std::shared_ptr<const TlsSettings> settings(new TlsSettings(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  for (const auto& pair : config.CertificatePaths()) {
    // The order matters: the key is matched against the certificate loaded just before it, and a
    // mismatch fails the whole build.
    if (SSL_CTX_use_certificate_chain_file(ctx, pair.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pair.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return base::Error("failed to load X509 key pair", base::Error(OpenSslError()));
    }
  }
  // ClientCert holds the PEM text itself, unlike the certificate pairs, which are file paths.
  if (!config.ClientCert.empty()) {
    BIO* bio =
        BIO_new_mem_buf(config.ClientCert.data(), static_cast<int>(config.ClientCert.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // The text may hold several certificates. The loop stops at the end of the text or at the
    // first block that does not parse; what was added before that stays.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store keeps its own reference, so this one is released whether or not the add
      // succeeded.
      X509_free(cert);
    }
    BIO_free(bio);
    // Running out of PEM blocks leaves an error in the queue, which a later TLS failure on this
    // thread would otherwise report as its own.
    ERR_clear_error();
    if (added == 0) return base::Error("failed to parse client cert: " + config.ClientCert);
    // With authorities configured, a client that presents no certificate fails the handshake as
    // well as one whose certificate does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return settings;
}

// The session runs over memory buffers: the connection's own reads and writes move the bytes,
// so deadlines, replayed bytes and closes work as on a plain connection. SSL calls hold ssl_mu;
// output leaves in order under out_mu, which is taken first.
struct TlsConn::Impl {
  std::shared_ptr<const TlsSettings> settings;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  std::mutex ssl_mu;
  std::mutex out_mu;
  bool handshaken = false;
  // The first fatal session error, guarded by ssl_mu. Once set, both directions return it without
  // calling into OpenSSL again.
  std::optional<base::Error> failed;

  // Sends whatever the session has produced. out_mu stays held across the write, so records
  // drained by the reader and by the writer reach the wire in the order they were made. ssl_mu is
  // released before the write, so a slow peer does not block the other thread's SSL calls.
  base::Status FlushOut(Conn& inner) {
    std::lock_guard<std::mutex> out(out_mu);
    std::string pending;
    {
      std::lock_guard<std::mutex> g(ssl_mu);
      char buf[16384];
      int n;
      while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) pending.append(buf, static_cast<size_t>(n));
    }
    if (pending.empty()) return base::Ok();
    auto w = inner.Write(pending);
    if (!w.ok()) return w.error();
    return base::Ok();
  }

  base::Status FeedIn(Conn& inner) {
    char buf[16384];
    // Waits for input without ssl_mu, so a writer can go on encrypting while the reader sits here.
    auto r = inner.Read(buf, sizeof buf);
    if (!r.ok()) return r.error();
    std::lock_guard<std::mutex> g(ssl_mu);
    BIO_write(rbio, buf, static_cast<int>(*r));
    return base::Ok();
  }

  // Turns a failed SSL call into the error to store. It must run on the thread that made the call,
  // because the error queue is per thread. The entry is only peeked at first, so that OpenSslError
  // can still take it.
  base::Error SslError(int code) {
    unsigned long e = ERR_peek_error();
    if (NotTls(e)) {
      ERR_clear_error();
      return ErrTlsRecordHeader();
    }
    if (code == SSL_ERROR_ZERO_RETURN) return shared::protocol::ErrEOF();
    return base::Error("tls: " + OpenSslError());
  }
};

TlsConn::TlsConn(std::shared_ptr<const TlsSettings> settings, std::unique_ptr<Conn> inner)
    : impl_(std::make_unique<Impl>()), inner_(std::move(inner)) {
  impl_->settings = std::move(settings);
  impl_->ssl = SSL_new(static_cast<SSL_CTX*>(impl_->settings->ctx_));
  impl_->rbio = BIO_new(BIO_s_mem());
  impl_->wbio = BIO_new(BIO_s_mem());
  // The session takes ownership of both BIOs here; rbio and wbio remain as plain pointers for
  // FeedIn and FlushOut.
  SSL_set_bio(impl_->ssl, impl_->rbio, impl_->wbio);
  SSL_set_accept_state(impl_->ssl);
}

TlsConn::~TlsConn() {
  if (impl_->ssl != nullptr) SSL_free(impl_->ssl);  // frees both BIOs
}

base::Result<size_t> TlsConn::Read(char* dst, size_t n) {
  Impl& m = *impl_;
  for (;;) {
    int r, code;
    {
      std::lock_guard<std::mutex> g(m.ssl_mu);
      if (m.failed) return *m.failed;
      r = SSL_read(m.ssl, dst, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      // Must follow the call directly, under the same lock, since it judges by the session state
      // and this thread's error queue.
      code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, r);
    }
    // Flushes before looking at the result: handshake replies have to leave before waiting for the
    // client, or both sides would wait for each other. A fatal alert also goes out this way.
    auto fl = m.FlushOut(*inner_);
    if (r > 0) return static_cast<size_t>(r);
    if (code == SSL_ERROR_WANT_READ) {
      if (!fl.ok()) return fl.error();
      auto st = m.FeedIn(*inner_);
      // Errors of the inner connection are returned but not stored in failed, so they do not end
      // the TLS session itself.
      if (!st.ok()) return st.error();
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) continue;
    std::lock_guard<std::mutex> g(m.ssl_mu);
    m.failed = m.SslError(code);
    return *m.failed;
  }
}

base::Result<size_t> TlsConn::Write(std::string_view data) {
  Impl& m = *impl_;
  size_t done = 0;
  while (done < data.size()) {
    int r, code;
    {
      std::lock_guard<std::mutex> g(m.ssl_mu);
      if (m.failed) return *m.failed;
      r = SSL_write(m.ssl, data.data() + done,
                    static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30)));
      code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, r);
    }
    auto fl = m.FlushOut(*inner_);
    if (!fl.ok()) return fl.error();
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (code == SSL_ERROR_WANT_READ) {
      // Writing before the handshake completed: the reader side drives it; wait for input here.
      auto st = m.FeedIn(*inner_);
      if (!st.ok()) return st.error();
      // done has not moved, so the retry passes the same pointer and length, as OpenSSL requires
      // after an unfinished SSL_write.
      continue;
    }
    std::lock_guard<std::mutex> g(m.ssl_mu);
    m.failed = m.SslError(code);
    return *m.failed;
  }
  return done;
}

base::Status VerifyProxySignature(const PublicKeyOf& key_of, std::string_view source,
                                  std::string_view signature) {
  // A missing lookup function and an unknown source both give an empty key and fail the length
  // check below.
  std::string key = key_of ? key_of(source) : std::string();
  if (key.size() != 32) return base::Error("invalid public key for " + std::string(source));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return base::Error("invalid public key for " + std::string(source));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the text is verified in a single call.
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(kProxySignedText.data()),
                             kProxySignedText.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  if (!ok) return base::Error("failed to verify signature from " + std::string(source));
  return base::Ok();
}

base::Result<InitTlsResult> InitTLS(Conn& conn, std::shared_ptr<const TlsSettings> settings,
                                    bool accept_preamble, const PublicKeyOf& key_of,
                                    std::chrono::nanoseconds proto_timeout,
                                    const TlsCounters& counters) {
  InitTlsResult out;
  if (!accept_preamble) {
    out.conn =
        std::make_unique<TlsConn>(std::move(settings), std::make_unique<ReplayConn>("", &conn));
    return out;
  }
  // One absolute deadline covers both preamble reads together, so sending slowly does not extend
  // it.
  conn.SetReadDeadline(Clock::now() + proto_timeout);
  struct Clear {
    Conn& c;
    // Runs on every return below, so the preamble's deadline does not carry over into the TLS or
    // plain traffic that follows.
    ~Clear() { c.SetReadDeadline(kNoDeadline); }
  } clear{conn};
  auto count_error = [&] {
    if (counters.tls_errors) counters.tls_errors->fetch_add(1);
  };
  char head[8];
  if (auto st = ReadFull(conn, head, 8); !st.ok()) {
    count_error();
    return st.error();
  }
  std::string replay(head, 8);
  if (std::string_view(head, 6) != kProxyMarker) {
    out.conn = std::make_unique<TlsConn>(std::move(settings),
                                         std::make_unique<ReplayConn>(std::move(replay), &conn));
    return out;
  }
  // Read as unsigned: a byte of 200 must stay 200 and not become a negative char that turns into a
  // huge size_t.
  const size_t s = static_cast<unsigned char>(head[6]);
  const size_t g = static_cast<unsigned char>(head[7]);
  // Checked before anything more is read, which bounds the second read. On this path only the 8
  // head bytes need replaying.
  if (s > kMaxProxySource || g != kProxySignatureSize) {
    out.preamble_error = base::Error("unexpected source or signature size: (" + std::to_string(s) +
                                     ", " + std::to_string(g) + ")");
  } else {
    auto buf = AcquireSignatureBuffer(s + g);
    if (auto st = ReadFull(conn, buf->data(), s + g); !st.ok()) {
      count_error();
      SignatureBuffers().Put(std::move(buf));
      return st.error();
    }
    auto v = VerifyProxySignature(key_of, std::string_view(buf->data(), s),
                                  std::string_view(buf->data() + s, g));
    if (v.ok()) {
      if (counters.proxy_verified) counters.proxy_verified->fetch_add(1);
      SignatureBuffers().Put(std::move(buf));
      return out;  // plain from here on
    }
    out.preamble_error = v.error();
    // The handshake must see the stream from its first byte, so the whole preamble is put back:
    // for a 4-byte source 8 + 4 + 64 = 76 bytes.
    replay.append(buf->data(), s + g);
    SignatureBuffers().Put(std::move(buf));
  }
  out.conn = std::make_unique<TlsConn>(std::move(settings),
                                       std::make_unique<ReplayConn>(std::move(replay), &conn));
  return out;
}

}  // namespace kv::tcp
