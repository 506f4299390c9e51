/*
 * Checks the TLS client set-up by asking OpenSSL what was stored in the context or connection,
 * without any handshake. The fixture makes one self-signed certificate and key for the suite, and
 * the tests load them in different arrangements. Failing cases must name both the step and the
 * file concerned. The last test covers the per-connection part: which name or address is to be
 * checked and what is sent as SNI.
 */
#include "platform/net/tls_client.hpp"

#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::net::TlsClientOptions;
using platform::net::TlsSetupStep;

// A certificate and its key, made once by the openssl command for the whole suite.
class TlsClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("tapewatch-net-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // -nodes leaves the key unencrypted, so neither openssl nor the loading code asks for a
        // passphrase. both.pem joins certificate and key for the case without a key file.
        const std::string command = "cd " + dir_.string() +
                                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=client "
                                    "-keyout client.key -out client.pem >/dev/null 2>&1"
                                    " && cat client.pem client.key > both.pem";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl failed in " << dir_;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    static std::string file(const char* name) { return (dir_ / name).string(); }

    // Static because the suite's set-up and tear-down run outside any single test object.
    static inline std::filesystem::path dir_;
};

TEST_F(TlsClientTest, AContextVerifiesThePeerOnlyWhenAskedAndRefusesOldProtocols) {
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verify" : "no verification");
        TlsClientOptions options;
        options.verify_peer = verify;
        auto context = platform::net::make_tls_client_context(options);
        ASSERT_TRUE(context.has_value()) << context.error().error.message();
        SSL_CTX* ctx = context->native_handle();
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE);
        // These bits switch versions off: a set bit means refused, so TLS 1.2 must have its bit
        // clear.
        const auto options_set = SSL_CTX_get_options(ctx);
        EXPECT_NE(options_set & SSL_OP_NO_TLSv1, 0U);
        EXPECT_NE(options_set & SSL_OP_NO_TLSv1_1, 0U);
        EXPECT_EQ(options_set & SSL_OP_NO_TLSv1_2, 0U);
    }
}

TEST_F(TlsClientTest, LoadsOurCertificateWithItsKeyBesideItOrInside) {
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
    };
    const Case cases[] = {
        {"key in its own file", file("client.pem"), file("client.key")},
        {"key in the certificate file", file("both.pem"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClientOptions options;
        // The certificate is self-signed, so the same file can serve as a list of trusted roots.
        options.ca_file = file("client.pem");
        options.cert_file = c.cert;
        options.key_file = c.key;
        auto context = platform::net::make_tls_client_context(options);
        ASSERT_TRUE(context.has_value()) << context.error().error.message();
        // A get0 function lends its pointer; the context still owns the certificate, so nothing is
        // freed here.
        EXPECT_NE(SSL_CTX_get0_certificate(context->native_handle()), nullptr);
    }
}

TEST_F(TlsClientTest, SaysWhichStepFailedAndOnWhichFile) {
    struct Case {
        const char* name;
        std::string ca;
        std::string cert;
        std::string key;
        TlsSetupStep step;
        std::string subject;
    };
    // The set-up stops at its first failure, so the key cases need a good certificate to get as
    // far as the key. In the last case the empty key path falls back to client.pem, which holds no
    // key, and the error therefore names the certificate file.
    const Case cases[] = {
        {"no such CA file", "/nonexistent/ca.pem", "", "", TlsSetupStep::CaFile, "/nonexistent/ca.pem"},
        {"no such certificate", "", "/nonexistent/client.pem", "", TlsSetupStep::CertFile, "/nonexistent/client.pem"},
        {"no such key", "", file("client.pem"), "/nonexistent/client.key", TlsSetupStep::KeyFile,
         "/nonexistent/client.key"},
        {"no key inside the certificate", "", file("client.pem"), "", TlsSetupStep::KeyFile, file("client.pem")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClientOptions options;
        options.ca_file = c.ca;
        options.cert_file = c.cert;
        options.key_file = c.key;
        auto context = platform::net::make_tls_client_context(options);
        // Must be fatal: reading error() from a result that holds a context is undefined.
        ASSERT_FALSE(context.has_value());
        EXPECT_EQ(context.error().step, c.step);
        EXPECT_EQ(context.error().subject, c.subject);
        EXPECT_TRUE(context.error().error) << "the failure should carry OpenSSL's reason";
    }
}

TEST_F(TlsClientTest, ExpectsTheNameInTheCertificateAndSendsOnlyHostNamesAsSni) {
    struct Case {
        const char* name;
        std::string peer;
        bool verify;
        bool send_sni;
        std::string expected_host;  // "" = no host name checked
        std::string expected_ip;    // "" = no address checked
        std::string sni;            // "" = none sent
    };
    // OpenSSL prints IPv6 addresses without shortening, which is why "::1" comes back as
    // "0:0:0:0:0:0:0:1".
    const Case cases[] = {
        {"host name", "broker.example", true, true, "broker.example", "", "broker.example"},
        {"IPv4 address: checked as an address, never sent", "127.0.0.1", true, true, "", "127.0.0.1", ""},
        {"IPv6 address", "::1", true, true, "", "0:0:0:0:0:0:0:1", ""},
        {"SNI switched off", "broker.example", true, false, "broker.example", "", ""},
        {"verification off: nothing checked, SNI still sent", "broker.example", false, true, "", "", "broker.example"},
    };
    auto context = platform::net::make_tls_client_context({});
    ASSERT_TRUE(context.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Names are set per connection, so a new SSL for each case keeps one case's name from
        // leaking into the next, while the context is shared.
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context->native_handle()), SSL_free);
        ASSERT_TRUE(platform::net::expect_peer_name(ssl.get(), c.peer, c.verify, c.send_sni).has_value());
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
        EXPECT_EQ(host ? std::string(host) : std::string(), c.expected_host);
        // Unlike the host above, a get1 result is a copy that the caller frees. It is null when no
        // address was set, which OPENSSL_free accepts.
        char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
        EXPECT_EQ(ip ? std::string(ip) : std::string(), c.expected_ip);
        OPENSSL_free(ip);
        // Before a handshake this gives the name the client is going to send, or null when there
        // is none.
        const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        EXPECT_EQ(sni ? std::string(sni) : std::string(), c.sni);
    }
}

}  // namespace
