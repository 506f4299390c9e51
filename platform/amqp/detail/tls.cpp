// TLS for amqps: the client context and stream from the URI's TLS parameters, and what a failed
// handshake is reported as.

#include "platform/amqp/detail/connection_impl.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/address.hpp>

namespace platform::amqp::detail {
namespace asio = boost::asio;
using boost::system::error_code;

std::string tls_failure(SSL* ssl, const error_code& ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify));
    }
    return ec.message();
}

std::expected<void, Error> ConnectionImpl::prepare_tls() {
    const std::string where = fmt::format("{}:{}", uri.host, uri.port);
    const auto tls_error = [&](std::string_view what, const error_code& ec) {
        return std::unexpected(
            Error(ErrorKind::Tls, fmt::format("TLS setup for {} failed: {}: {}", where, what,
                                              ec ? ec.message() : std::string("refused by OpenSSL"))));
    };
    ssl_context_.emplace(asio::ssl::context::tls_client);
    error_code ec;
    if (uri.ca_cert_file.empty()) {
        // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
        ssl_context_->set_default_verify_paths(ec);
    } else {
        ssl_context_->load_verify_file(uri.ca_cert_file, ec);
        if (ec) return tls_error(fmt::format("cannot load cacertfile {}", uri.ca_cert_file), ec);
    }
    ssl_context_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    if (!uri.cert_file.empty()) {
        ssl_context_->use_certificate_chain_file(uri.cert_file, ec);
        if (ec) return tls_error(fmt::format("cannot load certfile {}", uri.cert_file), ec);
        // Without a keyfile the key is expected in the certificate file, as RabbitMQ's tools allow.
        const std::string& key = uri.key_file.empty() ? uri.cert_file : uri.key_file;
        ssl_context_->use_private_key_file(key, asio::ssl::context::pem, ec);
        if (ec) return tls_error(fmt::format("cannot load keyfile {}", key), ec);
    }
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *ssl_context_);
    if (!uri.verify_peer) {
        spdlog::warn("TLS certificate verification is off for {} (verify=verify_none)", where);
        tls_->set_verify_mode(asio::ssl::verify_none);
    } else {
        tls_->set_verify_mode(asio::ssl::verify_peer);
    }
    SSL* ssl = tls_->native_handle();
    // The name expected in the certificate and sent as SNI: the host, or server_name_indication.
    const bool sni_disabled = uri.server_name_indication == "disable";
    const std::string& name = uri.server_name_indication && !sni_disabled ? *uri.server_name_indication : uri.host;
    error_code address_ec;
    asio::ip::make_address(name, address_ec);
    // A check that could not be set up would let any certificate of a trusted CA pass: fail
    // closed. OpenSSL's own name check reports a mismatch as such ("hostname mismatch").
    if (uri.verify_peer) {
        const bool set = address_ec ? SSL_set1_host(ssl, name.c_str()) == 1
                                    : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
        if (!set) return tls_error(fmt::format("cannot expect the name {} in the broker's certificate", name), {});
    }
    // SNI carries names only, never addresses.
    if (address_ec && !sni_disabled && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return tls_error(fmt::format("cannot send the server name {}", name), {});
    }
    return {};
}

}  // namespace platform::amqp::detail
