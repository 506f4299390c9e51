#pragma once
// The program's one TLS client set-up, for every protocol it speaks over TLS (AMQP, WebSocket):
// which roots are trusted, which versions are accepted, our own certificate, and the name the
// peer's certificate must carry. The set-up reports which step failed as a value; each client
// renders it in its own words.

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace platform::net {

/// What a client trusts and presents.
struct TlsClientOptions {
    /// Trusted roots (PEM). Empty: the system's, where OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR.
    std::string ca_file;
    /// Our certificate chain (PEM), for peers that ask for one. Empty: none.
    std::string cert_file;
    /// The private key of cert_file (PEM). Empty: the key is in cert_file itself.
    std::string key_file;
    /// Off only on request: any certificate then passes, so whoever is in the path can listen in.
    bool verify_peer = true;
};

/// The step of the set-up that failed.
enum class TlsSetupStep : std::uint8_t {
    TrustedRoots,  ///< the system's trusted roots could not be loaded
    CaFile,        ///< TlsClientOptions::ca_file
    CertFile,      ///< TlsClientOptions::cert_file
    KeyFile,       ///< TlsClientOptions::key_file, or cert_file when that holds the key
    PeerName,      ///< the name could not be set as the one the certificate must carry
    ServerName,    ///< the name could not be set for SNI
};

struct TlsSetupError {
    TlsSetupStep step;
    /// The file or name the step was about; empty for the system's roots.
    std::string subject;
    /// Empty when OpenSSL refused without saying why.
    boost::system::error_code error;
};

/// A client context that accepts TLS 1.2 and later and verifies the peer's chain against the
/// trusted roots (unless verify_peer is off), presenting our certificate when one is given.
std::expected<boost::asio::ssl::context, TlsSetupError> make_tls_client_context(const TlsClientOptions& options);

/// Per connection, before the handshake: when `verify`, the peer's certificate must carry `name`
/// (a host name, or an IP address among its addresses), checked by OpenSSL itself; when
/// `send_sni` and `name` is a host name, it is sent as the server name (SNI carries names only,
/// never addresses). Failing closed matters: a check that could not be set up would let any
/// certificate of a trusted root pass.
std::expected<void, TlsSetupError> expect_peer_name(SSL* ssl, const std::string& name, bool verify, bool send_sni);

/// What a failed handshake on `ssl` is reported as: the certificate check's verdict when that is
/// what failed ("certificate verification failed: hostname mismatch"), otherwise `ec`'s text.
std::string tls_handshake_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace platform::net
