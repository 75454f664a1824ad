/*
 * Tests the server's TLS over real loopback sockets, with certificates and proxy keys generated
 * for each run. The fixture starts a Server whose dispatcher answers PONG to everything, so a PONG
 * on the wire means the request got past the TLS or preamble stage. Each server test calls Start
 * first, then plays the client with OpenSSL or with raw sends and checks the replies and the
 * server's counters. The last test calls BuildTlsSettings directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "kv/clients/client.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/tcp/server.h"

namespace kv::tcp {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate and key in a temporary directory.
struct CertFiles {
  std::string dir, cert, key;
  CertFiles() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kvtlsXXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid for 3600 seconds from now, which is ample for one test run.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the signature below uses the certificate's own key, which makes it
    // self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }
};

int Dial(int port) {
  const int fd = kv::shared::netutil::ConnectLoopback(port);
  // A fatal ASSERT is not allowed in a function that returns a value, so a failed dial is recorded
  // and the test goes on.
  EXPECT_GE(fd, 0);
  return fd;
}

// Folds the outcome of one wait and one recv into a string. A reset connection reads as "<eof>",
// just like an orderly close.
std::string ReadSome(int fd, std::chrono::milliseconds timeout = 3000ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "<timeout>";
  char b[256];
  ssize_t n = ::recv(fd, b, sizeof b, 0);
  return n <= 0 ? "<eof>" : std::string(b, static_cast<size_t>(n));
}

clients::DispatcherFunc PingOnly() {
  return clients::DispatcherFunc([](clients::Client& c, std::string_view, clients::Args) {
    c.WriteInline("PONG");
    return commands::Command();
  });
}

class TlsServerTest : public ::testing::Test {
 protected:
  // The ASSERT inside leaves only Start, not the calling test, so server_ can still be null
  // afterwards; TearDown allows for that.
  void Start(bool proxy, PublicKeyOf keys = nullptr) {
    Options o;
    o.Config.Host = "127.0.0.1";
    o.Config.TLS = true;
    o.Config.CertFile = certs_.cert;
    o.Config.KeyFile = certs_.key;
    o.Config.ProtocolTimeout = 2s;
    if (proxy) o.Config.Proxy = "platform-proxy";
    o.Dispatcher = &dispatcher_;
    o.PublicKeyOf = std::move(keys);
    auto s = Server::New("tls", o);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  CertFiles certs_;
  // The server is given a pointer to this, so it is declared before server_ and is destroyed after
  // it.
  clients::DispatcherFunc dispatcher_ = PingOnly();
  std::unique_ptr<Server> server_;
};

TEST_F(TlsServerTest, TlsClientsAreServedPlainClientsRefused) {
  Start(false);
  EXPECT_TRUE(server_->TlsEnabled());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The certificate is self-signed, so the client would otherwise refuse it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  int fd = Dial(server_->Port());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  // PING as a RESP array of one bulk string. The sends use sizeof req - 1 to leave out the
  // terminating zero.
  const char req[] = "*1\r\n$4\r\nPING\r\n";
  ASSERT_GT(SSL_write(ssl, req, sizeof req - 1), 0);
  char buf[64];
  int n = SSL_read(ssl, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "+PONG\r\n");
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);

  // A client that does not speak TLS is dropped and counted; nothing readable is sent back.
  int plain = Dial(server_->Port());
  ASSERT_EQ(::send(plain, req, sizeof req - 1, 0), (ssize_t)(sizeof req - 1));
  std::string got = ReadSome(plain);
  // The server may send a TLS alert before closing, so bytes are accepted as long as they contain
  // no PONG.
  EXPECT_TRUE(got == "<eof>" || got.find("PONG") == std::string::npos) << got;
  ::close(plain);
  // The client can see the close before the counter moves, so this polls for up to 200 * 10 ms = 2
  // s.
  for (int i = 0; i < 200 && server_->Counters().tlsErrorCount.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Exactly 1 also shows that the successful TLS client above was not counted as an error.
  EXPECT_EQ(server_->Counters().tlsErrorCount.load(), 1);
}

struct ProxyKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~ProxyKey() { EVP_PKEY_free(key); }
  std::string Public() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return std::string(reinterpret_cast<char*>(raw), len);
  }
  // Signs in one call with no digest named, the counterpart of VerifyProxySignature. An Ed25519
  // signature is 64 bytes, which fills sig exactly.
  std::string Sign(std::string_view text) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
};

// Both lengths go out as single bytes. For "eu-1" that is 6 + 1 + 1 + 4 + 64 = 76 bytes.
std::string Preamble(std::string_view source, const std::string& sig) {
  std::string p(kProxyMarker);
  p.push_back(static_cast<char>(source.size()));
  p.push_back(static_cast<char>(sig.size()));
  p += source;
  p += sig;
  return p;
}

TEST_F(TlsServerTest, VerifiedProxyPreambleTurnsConnectionPlain) {
  ProxyKey k;
  const std::string pub = k.Public();
  // Only "eu-1" has a key; "us-9" below gets an empty one and fails before its signature is
  // examined.
  Start(true, [pub](std::string_view source) { return source == "eu-1" ? pub : std::string(); });
  int fd = Dial(server_->Port());
  // PING travels in the same send as the preamble, so the test also shows that the server consumes
  // no byte beyond the signature.
  std::string msg = Preamble("eu-1", k.Sign(kProxySignedText)) + "PING\r\n";
  ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), (ssize_t)msg.size());
  EXPECT_EQ(ReadSome(fd), "+PONG\r\n");
  ::close(fd);
  EXPECT_EQ(server_->Counters().proxyTlsCount.load(), 1);

  // A wrong signature or an unknown source falls back to TLS, which a plain client fails.
  for (const std::string& bad :
       {Preamble("eu-1", k.Sign("something else")), Preamble("us-9", k.Sign(kProxySignedText))}) {
    int b = Dial(server_->Port());
    std::string m = bad + "PING\r\n";
    ASSERT_EQ(::send(b, m.data(), m.size(), 0), (ssize_t)m.size());
    EXPECT_EQ(ReadSome(b).find("PONG"), std::string::npos);
    ::close(b);
  }
  // Still 1: neither bad preamble was counted as verified.
  EXPECT_EQ(server_->Counters().proxyTlsCount.load(), 1);
  // An empty lookup function is treated as an unknown source, and the error names that source.
  EXPECT_EQ(VerifyProxySignature(nullptr, "x", std::string(64, 'a')).error().ToString(),
            "invalid public key for x");
}

TEST_F(TlsServerTest, PreambleIgnoredWhereProxyIsNotEnabled) {
  ProxyKey k;
  const std::string pub = k.Public();
  // The key and signature are both valid here, so the missing proxy setting alone has to cause the
  // refusal.
  Start(false, [pub](std::string_view) { return pub; });
  int fd = Dial(server_->Port());
  std::string msg = Preamble("eu-1", k.Sign(kProxySignedText)) + "PING\r\n";
  ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), (ssize_t)msg.size());
  EXPECT_EQ(ReadSome(fd).find("PONG"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(server_->Counters().proxyTlsCount.load(), 0);
}

// One Config is reused and changed step by step, so each step gets past the failure before it and
// reaches the next check.
TEST(TlsSettingsTest, LoadFailures) {
  Config c;
  c.TLS = true;
  c.CertFile = "/nonexistent/cert.pem";
  c.KeyFile = "/nonexistent/key.pem";
  auto s = BuildTlsSettings(c);
  ASSERT_FALSE(s.ok());
  // Compares the outer message only; the OpenSSL cause attached to it is left out.
  EXPECT_EQ(s.error().Message(), "failed to load X509 key pair");
  CertFiles certs;
  c.CertFile = certs.cert;
  c.KeyFile = certs.key;
  c.ClientCert = "not a certificate";
  s = BuildTlsSettings(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "failed to parse client cert: not a certificate");
  // The bad ClientCert is still set, which shows that nothing else is looked at once TLS is off.
  c.TLS = false;
  s = BuildTlsSettings(c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, nullptr);
}

}  // namespace
}  // namespace kv::tcp
