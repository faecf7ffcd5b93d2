#pragma once
// A throw-away certificate authority and a server certificate it signed, for
// loopback TLS servers in tests. Made with OpenSSL at test time; nothing is
// committed.
//
//   const auto& certs = TestSupport::TestCertificates::shared();
//   Platform::HttpClientConfig config{.caBundle = certs.caCertificate};

#include <filesystem>
#include <string>

namespace TestSupport {

struct TestCertificates {
    std::filesystem::path folder;
    std::filesystem::path caCertificate;     // PEM: the CA to trust
    std::filesystem::path serverCertificate; // PEM: for 127.0.0.1, ::1 and localhost
    std::filesystem::path serverKey;         // PEM, unencrypted
    std::string caPem;
    std::string serverCertificatePem;
    std::string serverKeyPem;

    // A fresh CA and server certificate written into folder (created if needed).
    static TestCertificates create(const std::filesystem::path& folder);

    // One set per test process, in a temporary folder removed at exit.
    static const TestCertificates& shared();
};

} // namespace TestSupport
