// TLS client over Mbed TLS: the peer's certificate must chain to the CA
// certificates given and carry the server name, which also goes out as SNI.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lwip/sockets.h"
#include "mg_private.h"

// One block per connection, owned through c->priv->tls until mg_tls_free. The members point at one
// another (ssl to conf, conf to ca, cert, key and drbg), so the block must neither move nor be
// freed in part while the connection lives.
struct MgTls {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_ctr_drbg_context drbg;
  // Rewritten at each handshake step: true when that step stopped because the socket took no more
  // output.
  bool want_write;
};

namespace {

// Mbed TLS's socket errors (its net_sockets.h would bring the host's sockets in).
constexpr int kSendFailed = -0x004E;
constexpr int kRecvFailed = -0x004C;

// Mbed TLS expects 0 for success, so the bool of mg_random is turned round.
int entropy(void*, unsigned char* buf, size_t len) { return mg_random(buf, len) ? 0 : -1; }

// The socket is never waited on. A full one must come back as WANT_WRITE, which lets Mbed TLS keep
// its place and be called again; another error code would end the session.
int bio_send(void* ctx, const unsigned char* buf, size_t len) {
  auto* c = static_cast<mg_connection*>(ctx);
  ssize_t n = lwip_send(c->fd, buf, len, MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_WRITE : kSendFailed;
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* c = static_cast<mg_connection*>(ctx);
  ssize_t n = lwip_recv(c->fd, buf, len, MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;  // the peer went without a close notify
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_READ : kRecvFailed;
}

// PEM needs its terminating zero counted; DER is taken as it is.
std::string pem_or_der(struct mg_str s) {
  // Copied because the caller's text need not be zero-terminated, and the terminator has to be
  // added somewhere.
  std::string text(s.buf != nullptr ? s.buf : "", s.len);
  if (text.find("-----BEGIN") != std::string::npos) text.push_back('\0');
  return text;
}

std::string error_text(int rc) {
  char buf[100];
  mbedtls_strerror(rc, buf, sizeof(buf));
  return buf;
}

// Null for a connection without TLS state; the functions below test for it before touching a
// context.
MgTls* tls_of(const mg_connection* c) { return c->priv != nullptr ? static_cast<MgTls*>(c->priv->tls) : nullptr; }

}  // namespace

void mg_tls_init(mg_connection* c, const mg_tls_opts* opts) {
  if (opts == nullptr || opts->ca.len == 0) {
    // A peer nobody vouches for is not a secure peer: no CA, no TLS.
    mg_error(c, "TLS needs the CA certificates");
    return;
  }
  auto* tls = static_cast<MgTls*>(calloc(1, sizeof(MgTls)));
  if (tls == nullptr) {
    mg_error(c, "out of memory");
    return;
  }
  // Attached before the first step that can fail, with all the init calls following at once. The
  // early returns below therefore free nothing: mg_tls_free finds the state and each context is
  // fit to be freed.
  c->priv->tls = tls;
  mbedtls_ssl_init(&tls->ssl);
  mbedtls_ssl_config_init(&tls->conf);
  mbedtls_x509_crt_init(&tls->ca);
  mbedtls_x509_crt_init(&tls->cert);
  mbedtls_pk_init(&tls->key);
  mbedtls_ctr_drbg_init(&tls->drbg);
  // The seed comes from the entropy callback; the four bytes only personalise the generator and
  // are no secret.
  int rc = mbedtls_ctr_drbg_seed(&tls->drbg, entropy, nullptr, reinterpret_cast<const unsigned char*>("tavo"), 4);
  if (rc != 0) return mg_error(c, "TLS random source: %s", error_text(rc).c_str());
  std::string ca = pem_or_der(opts->ca);
  rc = mbedtls_x509_crt_parse(&tls->ca, reinterpret_cast<const unsigned char*>(ca.data()), ca.size());
  // A positive result counts certificates of a PEM bundle that did not parse. It is refused too,
  // so one bad entry fails the whole list.
  if (rc != 0) return mg_error(c, "TLS CA certificates: %s", error_text(rc).c_str());
  rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return mg_error(c, "TLS setup: %s", error_text(rc).c_str());
  // With this mode a bad chain or a wrong name fails the handshake itself, so MG_EV_TLS_HS is not
  // raised for such a peer.
  mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, nullptr);
  mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->drbg);
  // Version 3.3 on the wire is TLS 1.2.
  mbedtls_ssl_conf_min_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  // The client certificate is optional, but one half of the pair is enough to get here; the empty
  // other half then fails to parse and is reported.
  if (opts->cert.len > 0 || opts->key.len > 0) {
    std::string cert = pem_or_der(opts->cert);
    std::string key = pem_or_der(opts->key);
    rc = mbedtls_x509_crt_parse(&tls->cert, reinterpret_cast<const unsigned char*>(cert.data()), cert.size());
    if (rc != 0) return mg_error(c, "TLS certificate: %s", error_text(rc).c_str());
    rc = mbedtls_pk_parse_key(&tls->key, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    if (rc != 0) return mg_error(c, "TLS key: %s", error_text(rc).c_str());
    rc = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->cert, &tls->key);
    if (rc != 0) return mg_error(c, "TLS certificate and key: %s", error_text(rc).c_str());
  }
  rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
  if (rc != 0) return mg_error(c, "TLS setup: %s", error_text(rc).c_str());
  // The name checked in the peer's certificate and sent as SNI: the one
  // given, else the host the connection was made to.
  std::string name = opts->name.len > 0 ? std::string(opts->name.buf, opts->name.len) : std::string(c->priv->host);
  // Without a name the certificate could be checked against the CA only, not against the server
  // meant.
  if (name.empty()) return mg_error(c, "TLS needs the server's name");
  rc = mbedtls_ssl_set_hostname(&tls->ssl, name.c_str());
  if (rc != 0) return mg_error(c, "TLS server name: %s", error_text(rc).c_str());
  mbedtls_ssl_set_bio(&tls->ssl, c, bio_send, bio_recv, nullptr);
  c->is_tls = 1;
  // Must be set before the call below, which returns at once when no handshake is under way.
  c->is_tls_hs = 1;
  mg_tls_handshake(c);
}

// Runs the handshake as far as the socket allows and is called again until it ends. WANT_READ and
// WANT_WRITE are not errors; they leave is_tls_hs set for the next call.
void mg_tls_handshake(mg_connection* c) {
  MgTls* tls = tls_of(c);
  if (tls == nullptr || !c->is_tls_hs) return;
  int rc = mbedtls_ssl_handshake(&tls->ssl);
  tls->want_write = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
  if (rc == 0) {
    // Cleared before the event, so that the handler already sees an open channel.
    c->is_tls_hs = 0;
    mg_call(c, MG_EV_TLS_HS, nullptr);
  } else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
    uint32_t flags = mbedtls_ssl_get_verify_result(&tls->ssl);
    // All bits set means that no verification result exists, as when the handshake broke off
    // earlier; the plain error text is used then.
    if (flags != 0 && flags != static_cast<uint32_t>(-1)) {
      char why[200];
      mbedtls_x509_crt_verify_info(why, sizeof(why), "", flags);
      // The text has a line for each reason; only the first goes into the message.
      why[strcspn(why, "\n")] = '\0';
      mg_error(c, "TLS handshake: certificate not accepted: %s", why);
    } else {
      mg_error(c, "TLS handshake: %s", error_text(rc).c_str());
    }
  }
}

bool mg_tls_wants_write(const mg_connection* c) {
  MgTls* tls = tls_of(c);
  return tls != nullptr && tls->want_write;
}

// Translates Mbed TLS results to the MG_IO codes. An orderly end and a dropped socket both become
// MG_IO_CLOSED, since bio_recv reports the latter as a close notify.
long mg_tls_recv(mg_connection* c, void* buf, size_t len) {
  MgTls* tls = tls_of(c);
  if (tls == nullptr) return MG_IO_ERR;
  int rc = mbedtls_ssl_read(&tls->ssl, static_cast<unsigned char*>(buf), len);
  if (rc > 0) return rc;
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return MG_IO_WAIT;
  if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return MG_IO_CLOSED;
  return MG_IO_ERR;
}

long mg_tls_send(mg_connection* c, const void* buf, size_t len) {
  MgTls* tls = tls_of(c);
  if (tls == nullptr) return MG_IO_ERR;
  // At most MG_IO_SIZE bytes go per call, and the count returned may be smaller than `len`; the
  // caller keeps the rest and sends it later.
  int rc = mbedtls_ssl_write(&tls->ssl, static_cast<const unsigned char*>(buf), len > MG_IO_SIZE ? MG_IO_SIZE : len);
  if (rc > 0) return rc;
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return MG_IO_WAIT;
  return MG_IO_ERR;
}

// Bytes already decrypted and held by Mbed TLS. They have left the socket, so waiting for it to
// become readable would not reveal them.
size_t mg_tls_pending(const mg_connection* c) {
  MgTls* tls = tls_of(c);
  return tls != nullptr && !c->is_tls_hs ? mbedtls_ssl_get_bytes_avail(&tls->ssl) : 0;
}

void mg_tls_free(mg_connection* c) {
  MgTls* tls = tls_of(c);
  if (tls == nullptr) return;
  mbedtls_ssl_free(&tls->ssl);
  mbedtls_ssl_config_free(&tls->conf);
  mbedtls_x509_crt_free(&tls->ca);
  mbedtls_x509_crt_free(&tls->cert);
  mbedtls_pk_free(&tls->key);
  mbedtls_ctr_drbg_free(&tls->drbg);
  free(tls);
  // A second call then finds nothing to free.
  c->priv->tls = nullptr;
}

// Nothing is shared between connections: each one parses its own CA list and seeds its own
// generator.
void mg_tls_ctx_free(mg_mgr*) {}
