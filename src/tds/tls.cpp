/*
 * Runs an OpenSSL client over two memory BIOs, so OpenSSL itself does no socket I/O and the code
 * here carries ciphertext between the BIOs and the inner transport. The handshake sends its
 * records as PRELOGIN messages through the PacketBuffer and strips the packet headers from the
 * server's replies before feeding them in. Afterwards reads and writes move bare records through
 * the same SSL object. A call into OpenSSL can leave records in the outgoing BIO, so it is drained
 * and sent after reads as well as writes.
 */
#include "tds/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/mutex.h"

namespace zi::tds {
namespace {

// Takes the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a stale one.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Reads one TDS packet straight from the transport.
base::Result<void> ReadRawPacket(Transport* t, uint8_t& type, std::string& body) {
  uint8_t h[kPacketHeaderSize];
  // Reads exactly n bytes, since one Read may return fewer. Asking for no more than is missing
  // leaves whatever follows the packet in the transport.
  auto fill = [&](uint8_t* dst, size_t n) -> base::Result<void> {
    size_t have = 0;
    while (have < n) {
      auto r = t->Read(std::span<uint8_t>(dst + have, n - have));
      if (!r) return std::unexpected(r.error());
      have += *r;
    }
    return {};
  };
  if (auto r = fill(h, sizeof h); !r) return r;
  type = h[0];
  // The length is big-endian and includes the header: bytes 01 2C give 300, hence a body of 292. A
  // value below 8 would wrap in the subtraction further down.
  size_t len = size_t(h[2]) << 8 | h[3];
  if (len < kPacketHeaderSize)
    return base::Fail("invalid packet size, it is shorter than header size",
                      base::ErrorKind::kProtocol);
  body.resize(len - kPacketHeaderSize);
  return fill(reinterpret_cast<uint8_t*>(body.data()), body.size());
}

}  // namespace

// Owns ctx and ssl and borrows inner. Once SSL_set_bio has run, ssl owns both BIOs and these
// pointers are only a way to reach them.
struct TlsTransport::Impl {
  Transport* inner = nullptr;
  SSL_CTX* ctx = nullptr;
  SSL* ssl ZI_GUARDED_BY(mu) = nullptr;
  BIO* rbio ZI_GUARDED_BY(mu) = nullptr;  // network -> SSL
  BIO* wbio ZI_GUARDED_BY(mu) = nullptr;  // SSL -> network
  base::Mutex mu;                         // guards ssl and the BIOs; after write_mu, a leaf
  base::Mutex write_mu;                   // keeps record order on the socket; before mu

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the BIOs too
    if (ctx) SSL_CTX_free(ctx);
  }
  // Returns a copy so that Read and Write can release mu before they touch the socket.
  std::string DrainOut() ZI_REQUIRES(mu) {
    std::string out;
    char tmp[16384];
    int n;
    while ((n = BIO_read(wbio, tmp, sizeof tmp)) > 0) out.append(tmp, size_t(n));
    return out;
  }
};

TlsTransport::TlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsTransport::~TlsTransport() = default;

// Not checked: impl belongs to this thread alone until it is returned, so its
// SSL state is used without impl->mu.
base::Result<std::unique_ptr<TlsTransport>> TlsTransport::Handshake(
    const ConnectParams& p, Transport* inner, PacketBuffer& buf) ZI_NO_THREAD_SAFETY_ANALYSIS {
  // From here on an early return frees whatever was created so far through ~Impl.
  auto impl = std::make_unique<Impl>();
  impl->inner = inner;
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx)
    return base::Fail("TLS Handshake failed: " + OpenSslError(), base::ErrorKind::kProtocol);
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);

  if (!p.certificate.empty()) {
    std::ifstream f(p.certificate, std::ios::binary);
    if (!f) {
      return base::Fail(base::Sprintf("cannot read certificate %q: %v", p.certificate,
                                      "open " + p.certificate + ": " + std::strerror(errno)),
                        base::ErrorKind::kInvalidArgument);
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string pem = ss.str();
    X509_STORE* store = X509_STORE_new();
    BIO* mem = BIO_new_mem_buf(pem.data(), int(pem.size()));
    while (X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so the local one is released.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(mem);
    // The loop ends when no further certificate can be read, which leaves an error queued that a
    // later message would otherwise pick up.
    ERR_clear_error();
    SSL_CTX_set_cert_store(impl->ctx, store);  // trust exactly these
  } else {
    SSL_CTX_set_default_verify_paths(impl->ctx);
  }
  // SSL_VERIFY_NONE lets the handshake finish whatever the chain check finds; the name checks
  // below are skipped in the same case.
  SSL_CTX_set_verify(impl->ctx, p.trust_server_certificate ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);

  impl->ssl = SSL_new(impl->ctx);
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(impl->ssl, impl->rbio, impl->wbio);
  SSL_set_connect_state(impl->ssl);
  const std::string& name = p.host_in_certificate;
  if (!name.empty()) {
    SSL_set_tlsext_host_name(impl->ssl, name.c_str());
    if (!p.trust_server_certificate) {
      X509_VERIFY_PARAM* vp = SSL_get0_param(impl->ssl);
      // Parsed only to learn whether the name is an IP literal, which is matched against the
      // certificate's IP entries; other names are matched as DNS hosts.
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
      if (ip) {
        ASN1_OCTET_STRING_free(ip);
        X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
      } else {
        ERR_clear_error();
        SSL_set1_host(impl->ssl, name.c_str());
      }
    }
  }

  auto fail = [](const std::string& why) {
    return base::Fail("TLS Handshake failed: " + why, base::ErrorKind::kProtocol);
  };
  for (;;) {
    int rc = SSL_do_handshake(impl->ssl);
    // Sent before rc is examined, because both a finished and a failed handshake can leave a last
    // record for the server.
    std::string out = impl->DrainOut();
    if (!out.empty()) {
      buf.BeginMessage(kPacketPrelogin, false);
      auto w = buf.Write(out);
      if (w) w = buf.FinishMessage();
      if (!w)
        return base::Fail("cannot send handshake packet: " + w.error().message(), w.error().kind());
    }
    if (rc == 1) break;
    int err = SSL_get_error(impl->ssl, rc);
    if (err != SSL_ERROR_WANT_READ) {
      // A failed certificate check gives a more exact reason than the error queue, so it is
      // reported first.
      long vr = SSL_get_verify_result(impl->ssl);
      if (vr != X509_V_OK) return fail(X509_verify_cert_error_string(vr));
      return fail(OpenSslError());
    }
    uint8_t type = 0;
    std::string body;
    // Each pass feeds in one packet. When a server flight spans several, OpenSSL asks for more and
    // the loop comes back here.
    if (auto r = ReadRawPacket(inner, type, body); !r) {
      return base::Fail("cannot read handshake packet: " + r.error().message(), r.error().kind());
    }
    if (type != kPacketPrelogin) {
      return base::Fail(base::Sprintf("unexpected packet %d, expecting prelogin", int(type)),
                        base::ErrorKind::kProtocol);
    }
    if (!body.empty()) BIO_write(impl->rbio, body.data(), int(body.size()));
  }
  return std::unique_ptr<TlsTransport>(new TlsTransport(std::move(impl)));
}

base::Result<size_t> TlsTransport::Read(std::span<uint8_t> out) {
  Impl& m = *impl_;
  for (;;) {
    int rc, err;
    std::string pending;
    {
      base::MutexLock lk(m.mu);
      rc = SSL_read(m.ssl, out.data(), int(std::min<size_t>(out.size(), 1 << 30)));
      // SSL_get_error must see the state left by this SSL_read, so it runs before mu is released.
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, rc);
      pending = m.DrainOut();
    }
    if (!pending.empty()) {
      base::MutexLock wl(m.write_mu);
      if (auto w = m.inner->Write(std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(pending.data()), pending.size()));
          !w) {
        return std::unexpected(w.error());
      }
    }
    if (rc > 0) return size_t(rc);
    if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(EofError());
    if (err != SSL_ERROR_WANT_READ)
      return base::Fail("tls: " + OpenSslError(), base::ErrorKind::kIo);
    uint8_t tmp[16384];
    // Read without holding mu, so that ATTENTION can be encrypted and sent while this thread waits
    // for the server.
    auto r = m.inner->Read(std::span<uint8_t>(tmp, sizeof tmp));
    if (!r) return std::unexpected(r.error());
    base::MutexLock lk(m.mu);
    BIO_write(m.rbio, tmp, int(*r));
  }
}

base::Result<void> TlsTransport::Write(std::span<const uint8_t> data) {
  Impl& m = *impl_;
  // Held through the inner Write, while mu covers only the encryption, so a slow socket does not
  // keep mu from the reader.
  base::MutexLock wl(m.write_mu);
  std::string out;
  {
    base::MutexLock lk(m.mu);
    size_t off = 0;
    while (off < data.size()) {
      int rc = SSL_write(m.ssl, data.data() + off, int(data.size() - off));
      if (rc <= 0) return base::Fail("tls: " + OpenSslError(), base::ErrorKind::kIo);
      off += size_t(rc);
    }
    out = m.DrainOut();
  }
  return m.inner->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

base::Result<bool> TlsTransport::WaitReadable(base::Duration max) {
  {
    base::MutexLock lk(impl_->mu);
    // Bytes already taken off the socket will not make it readable again, so both the decrypted
    // and the undecrypted ones are checked first. True does not promise a complete record.
    if (SSL_pending(impl_->ssl) > 0 || BIO_ctrl_pending(impl_->rbio) > 0) return true;
  }
  return impl_->inner->WaitReadable(max);
}

void TlsTransport::Close() { impl_->inner->Close(); }

}  // namespace zi::tds
