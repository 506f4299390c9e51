// TLS for amqps: the client context and stream from the URI's TLS parameters, on the program's one
// TLS client set-up, its failures told in the URI's own terms (cacertfile, certfile, keyfile).

#include "platform/amqp/detail/connection_impl.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/net/tls_client.hpp"

namespace platform::amqp::detail {
namespace asio = boost::asio;

namespace {

// Prepares the TLS side of a connection without starting the handshake: options from the URI
// become a context, the context a stream over the existing socket, and the stream's native handle
// then receives the expected peer name, so the order is fixed. A failed step returns at once as an
// ErrorKind::Tls error, worded by describe(). Once tls_ is set, read_some() and write_all() use it
// instead of the bare socket.
std::string describe(const platform::net::TlsSetupError& failure) {
    using platform::net::TlsSetupStep;
    std::string what;
    switch (failure.step) {
        case TlsSetupStep::TrustedRoots: what = "cannot load the system's trusted certificates"; break;
        case TlsSetupStep::CaFile: what = fmt::format("cannot load cacertfile {}", failure.subject); break;
        case TlsSetupStep::CertFile: what = fmt::format("cannot load certfile {}", failure.subject); break;
        case TlsSetupStep::KeyFile: what = fmt::format("cannot load keyfile {}", failure.subject); break;
        case TlsSetupStep::PeerName:
            what = fmt::format("cannot expect the name {} in the broker's certificate", failure.subject);
            break;
        case TlsSetupStep::ServerName: what = fmt::format("cannot send the server name {}", failure.subject); break;
    }
    // An unset error code has no useful message, so the text then ends like "cannot load certfile
    // a.pem: refused by OpenSSL".
    return fmt::format("{}: {}", what, failure.error ? failure.error.message() : std::string("refused by OpenSSL"));
}

}  // namespace

std::expected<void, Error> ConnectionImpl::prepare_tls() {
    const std::string where = fmt::format("{}:{}", uri.host, uri.port);
    const auto tls_error = [&](const platform::net::TlsSetupError& failure) {
        return std::unexpected(
            Error(ErrorKind::Tls, fmt::format("TLS setup for {} failed: {}", where, describe(failure))));
    };
    platform::net::TlsClientOptions options;
    options.ca_file = uri.ca_cert_file;
    options.cert_file = uri.cert_file;
    options.key_file = uri.key_file;
    options.verify_peer = uri.verify_peer;
    auto context = platform::net::make_tls_client_context(options);
    if (!context) return tls_error(context.error());
    ssl_context_.emplace(std::move(*context));
    // The stream only refers to socket_, which must outlive it; the context is moved into its
    // member first so that the stream is built from the kept one.
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *ssl_context_);
    if (!uri.verify_peer) spdlog::warn("TLS certificate verification is off for {} (verify=verify_none)", where);
    // The name expected in the certificate and sent as SNI: the host, or server_name_indication.
    const bool sni_disabled = uri.server_name_indication == "disable";
    // With host "a": no indication gives "a", checked and sent; "b" gives "b" for both; "disable"
    // still expects "a" in the certificate but sends no name.
    const std::string& name = uri.server_name_indication && !sni_disabled ? *uri.server_name_indication : uri.host;
    if (auto expected = platform::net::expect_peer_name(tls_->native_handle(), name, uri.verify_peer, !sni_disabled);
        !expected) {
        return tls_error(expected.error());
    }
    return {};
}

}  // namespace platform::amqp::detail
