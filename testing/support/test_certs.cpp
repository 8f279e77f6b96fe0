/*
 * Makes a small set of certificates in memory with OpenSSL and writes them out as PEM files. Issue
 * builds and signs one key and certificate pair, and Make calls it for an authority before the
 * certificates that authority signs, since signing needs the issuer's key and finished
 * certificate. The second authority only signs the stranger's certificate and is itself never
 * written.
 */
#include "testing/support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testing_support {

namespace {

using cx_common::Fail;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The private key stays beside its certificate because an authority's key is needed again to sign
// others.
struct Issued {
  Key key;
  Cert cert;
};

// The context gives OpenSSL the subject and issuer certificates from which the key identifier
// extensions are worked out. X509_add_ext stores a copy, so the extension is freed here whether or
// not adding it worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn`, signed by `issuer` (null: by itself, as an authority).
cx_common::Result<Issued> Issue(const std::string& cn, const Issued* issuer, long serial, const char* san,
                                const char* usage) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return Fail("cannot make a key or a certificate");
  X509* c = out.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity starts an hour back, so a clock slightly behind does not find the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // An authority is its own signer, so its subject name must be filled in before it is copied as
  // the issuer name.
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // The "hash" identifier is computed from the public key, which must therefore be set by now. A
  // signed certificate then takes its authority key identifier from the issuer's.
  bool ok = AddExt(c, signer, NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE") &&
            AddExt(c, signer, NID_key_usage, issuer ? "critical,digitalSignature,keyEncipherment" : "critical,keyCertSign,cRLSign") &&
            AddExt(c, signer, NID_subject_key_identifier, "hash");
  if (issuer) ok = ok && AddExt(c, signer, NID_authority_key_identifier, "keyid:always");
  if (san) ok = ok && AddExt(c, signer, NID_subject_alt_name, san);
  if (usage) ok = ok && AddExt(c, signer, NID_ext_key_usage, usage);
  if (!ok) return Fail("cannot add the certificate's extensions");
  // Signing comes last because the signature covers the fields and extensions above; a later
  // change would invalidate it.
  if (X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) == 0) return Fail("cannot sign " + cn);
  return out;
}

cx_common::Status Write(const std::string& path, const Issued& i, bool key, bool cert) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f) return Fail("cannot write " + path);
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  if (key && PEM_write_PrivateKey(f.get(), i.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("cannot write the key " + path);
  if (cert && PEM_write_X509(f.get(), i.cert.get()) != 1) return Fail("cannot write the certificate " + path);
  return cx_common::Ok();
}

}  // namespace

cx_common::Result<TestCerts> TestCerts::Make(const std::string& dir) {
  auto ca = Issue("test authority", nullptr, 1, nullptr, nullptr);
  if (!ca) return std::unexpected(ca.error());
  auto server = Issue("localhost", &*ca, 2, "DNS:localhost,IP:127.0.0.1", "serverAuth");
  auto client = Issue("test worker", &*ca, 3, nullptr, "clientAuth");
  auto other = Issue("unknown authority", nullptr, 4, nullptr, nullptr);
  if (!server || !client || !other) return Fail("cannot issue the test certificates");
  auto stranger = Issue("stranger", &*other, 5, nullptr, "clientAuth");
  if (!stranger) return std::unexpected(stranger.error());

  TestCerts t;
  t.caCert = dir + "/ca.pem";
  t.serverCert = dir + "/server.pem";
  t.serverKey = dir + "/server-key.pem";
  t.clientCert = dir + "/client.pem";
  t.clientKey = dir + "/client-key.pem";
  t.strangerCert = dir + "/stranger.pem";
  t.strangerKey = dir + "/stranger-key.pem";
  // The list is built before the loop starts, so all seven writes are attempted and the first
  // failure in this order is returned. Files already written stay in the directory.
  for (auto st : {Write(t.caCert, *ca, false, true), Write(t.serverCert, *server, false, true),
                  Write(t.serverKey, *server, true, false), Write(t.clientCert, *client, false, true),
                  Write(t.clientKey, *client, true, false), Write(t.strangerCert, *stranger, false, true),
                  Write(t.strangerKey, *stranger, true, false)}) {
    if (!st) return std::unexpected(st.error());
  }
  return t;
}

}  // namespace testing_support
