/*
 * Makes a self-signed certificate authority and a server certificate signed by it, and hands both
 * out as PEM strings and as files. create() makes the CA first, because the server certificate
 * needs its name and key, then turns the results into text with pemOf() and saves them with
 * writeFile(). shared() runs create() once in a temporary folder that goes away at exit. OpenSSL
 * failures caught by check() surface as std::runtime_error.
 */
#include "support/TestCertificates.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace TestSupport {

namespace {

// These deleters let unique_ptr free the OpenSSL objects even when check() throws midway.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Parses value in OpenSSL's configuration syntax. "hash" and "keyid" are computed from the
// certificates in ctx, so the subject's public key must already be set. X509_add_ext() stores a
// copy, hence the free afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer and issuerKey mean self-signed: the certificate is its own signer and key signs
// it.
Cert newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    // Issuer and serial together must identify one certificate, and the CA is issuer of both, so
    // each call takes the next number. From a start of 41 the next two calls get 42 and 43.
    static std::atomic<long> serial{std::random_device{}() & 0xffffff};
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // Starting an hour in the past tolerates a slightly slow clock; the end is 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Hushwright tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // The subject must be complete by now, since a self-signed certificate copies its issuer name
    // from it.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (isCA) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string pemOf(X509* cert) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // data points into the BIO's own unterminated buffer, so the string copies n bytes before bio
    // is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    check(static_cast<bool>(out), "writing a file");
}

} // namespace

TestCertificates TestCertificates::create(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    Key caKey = newKey();
    Cert ca = newCertificate(caKey.get(), "Hushwright test CA", nullptr, nullptr, true);
    Key serverKey = newKey();
    Cert server = newCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false);

    // The CA's private key is not among the results and is freed on return, so this CA can sign
    // nothing further.
    TestCertificates certs;
    certs.folder = folder;
    certs.caCertificate = folder / "ca.pem";
    certs.serverCertificate = folder / "server.pem";
    certs.serverKey = folder / "server.key";
    certs.caPem = pemOf(ca.get());
    certs.serverCertificatePem = pemOf(server.get());
    certs.serverKeyPem = pemOf(serverKey.get());
    writeFile(certs.caCertificate, certs.caPem);
    writeFile(certs.serverCertificate, certs.serverCertificatePem);
    writeFile(certs.serverKey, certs.serverKeyPem);
    std::filesystem::permissions(certs.serverKey,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return certs;
}

const TestCertificates& TestCertificates::shared() {
    struct Holder {
        TestCertificates certs;
        Holder() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "hushwright-certs-XXXXXX").string();
            // mkdtemp() replaces the X's in place, so pattern then holds the real folder name.
            check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
            certs = create(pattern);
        }
        ~Holder() {
            // A destructor must not throw, so a failed removal is ignored.
            std::error_code ignored;
            std::filesystem::remove_all(certs.folder, ignored);
        }
    };
    static Holder holder;
    return holder.certs;
}

} // namespace TestSupport
