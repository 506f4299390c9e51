/*
 * Builds the TLS context that connections share, then prepares each connection before its
 * handshake and words the failure afterwards. Context set-up goes from roots to versions to our
 * certificate and key, and the first step that fails is returned with its file and OpenSSL's
 * error. Whether a peer name is an address or a host name decides both how it is checked and
 * whether it can be sent as SNI.
 */
#include "platform/net/tls_client.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace platform::net {

namespace ssl = boost::asio::ssl;

std::expected<ssl::context, TlsSetupError> make_tls_client_context(const TlsClientOptions& options) {
    ssl::context context(ssl::context::tls_client);
    boost::system::error_code ec;
    if (options.ca_file.empty()) {
        context.set_default_verify_paths(ec);
        if (ec) return std::unexpected(TlsSetupError{TlsSetupStep::TrustedRoots, {}, ec});
    } else {
        context.load_verify_file(options.ca_file, ec);
        if (ec) return std::unexpected(TlsSetupError{TlsSetupStep::CaFile, options.ca_file, ec});
    }
    // The tls_client method negotiates a version with the peer; these flags take the old ones out
    // of the range, leaving TLS 1.2 and later.
    context.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
    if (!options.cert_file.empty()) {
        context.use_certificate_chain_file(options.cert_file, ec);
        if (ec) return std::unexpected(TlsSetupError{TlsSetupStep::CertFile, options.cert_file, ec});
        // Without a key file the key is expected in the certificate file, as RabbitMQ's tools allow.
        const std::string& key = options.key_file.empty() ? options.cert_file : options.key_file;
        // Loaded after the certificate, so OpenSSL can compare the two: a key that belongs to
        // another certificate fails here, as KeyFile.
        context.use_private_key_file(key, ssl::context::pem, ec);
        if (ec) return std::unexpected(TlsSetupError{TlsSetupStep::KeyFile, key, ec});
    }
    context.set_verify_mode(options.verify_peer ? ssl::verify_peer : ssl::verify_none);
    return context;
}

std::expected<void, TlsSetupError> expect_peer_name(SSL* ssl, const std::string& name, bool verify, bool send_sni) {
    boost::system::error_code address_ec;
    boost::asio::ip::make_address(name, address_ec);
    const bool is_host_name = static_cast<bool>(address_ec);
    // OpenSSL's own name check reports a mismatch as such ("hostname mismatch").
    if (verify) {
        // Certificates list IP addresses apart from DNS names, so each kind needs its own setter.
        const bool set = is_host_name ? SSL_set1_host(ssl, name.c_str()) == 1
                                      : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
        if (!set) return std::unexpected(TlsSetupError{TlsSetupStep::PeerName, name, {}});
    }
    if (send_sni && is_host_name && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
        return std::unexpected(TlsSetupError{TlsSetupStep::ServerName, name, {}});
    return {};
}

std::string tls_handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
    // Looked at before ec, which for a rejected certificate has just a general text. The result is
    // also X509_V_OK when the peer sent no certificate, and then ec's text is used.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify));
    }
    return ec.message();
}

}  // namespace platform::net
