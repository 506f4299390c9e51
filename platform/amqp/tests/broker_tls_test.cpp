// amqps against a private broker with a TLS listener and certificates made for this test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "platform/amqp/amqp.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/run.hpp"

namespace platform::amqp {
namespace {

namespace t = tapewatch::test;
namespace fs = std::filesystem;

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = t::run_command(argv);
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.output);
}

// A CA that signs a certificate for "localhost", and a second CA that signs nothing we meet.
struct Certificates {
    fs::path dir;
    explicit Certificates(const fs::path& where) : dir(where) {
        const auto p = [&](const char* name) { return (dir / name).string(); };
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto req = [&](std::vector<std::string> args) {
            args.insert(args.begin() + 1, ec.begin(), ec.end());
            openssl(args);
        };
        req({"req", "-x509", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj",
             "/CN=tapewatch test CA"});
        req({"req", "-x509", "-keyout", p("other.key"), "-out", p("other.pem"), "-days", "2", "-subj",
             "/CN=some other CA"});
        req({"req", "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"});
        {
            std::ofstream ext(dir / "server.ext");
            ext << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        }
        openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
                 "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")});
    }
};

TEST(BrokerTls, VerifiesTheBrokersCertificateAndName) {
    const fs::path dir = fs::temp_directory_path() / t::unique_name("tapewatch-tls");
    fs::create_directories(dir);
    Certificates certs(dir);
    const auto tls_port = t::free_port();
    t::PrivateBroker broker(fmt::format(
        "listeners.ssl.default = 127.0.0.1:{}\nssl_options.cacertfile = {}\nssl_options.certfile = {}\n"
        "ssl_options.keyfile = {}\nssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n",
        tls_port, (dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()));
    ASSERT_TRUE(t::wait_for_port(tls_port)) << "the broker's TLS listener did not open";

    struct Case {
        const char* name;
        const char* host;
        const char* trusted;             // the file SSL_CERT_FILE names
        std::vector<std::string> error;  // empty: the connection must work
        std::string query = {};
    };
    const std::string ca = (dir / "ca.pem").string();
    const Case cases[] = {
        {"our CA and the certificate's name", "localhost", "ca.pem", {}},
        {"a name the certificate does not carry",
         "127.0.0.1",
         "ca.pem",
         {"TLS handshake with 127.0.0.1:", "certificate verification failed", "mismatch"}},
        {"a CA we do not trust",
         "localhost",
         "other.pem",
         {"TLS handshake with localhost:", "certificate verification failed"}},
        {"our CA from cacertfile", "localhost", "other.pem", {}, "&cacertfile=" + ca},
        {"a cacertfile that does not exist",
         "localhost",
         "ca.pem",
         {"TLS setup for localhost:", "cannot load cacertfile /nonexistent/ca.pem"},
         "&cacertfile=/nonexistent/ca.pem"},
        {"the expected name from server_name_indication",
         "127.0.0.1",
         "ca.pem",
         {},
         "&server_name_indication=localhost"},
        {"server_name_indication that the certificate does not carry",
         "localhost",
         "ca.pem",
         {"certificate verification failed", "mismatch"},
         "&server_name_indication=broker.invalid"},
        {"verification switched off", "127.0.0.1", "other.pem", {}, "&verify=verify_none"},
        {"a client certificate that does not exist",
         "localhost",
         "ca.pem",
         {"TLS setup for localhost:", "cannot load certfile /nonexistent/client.pem"},
         "&certfile=/nonexistent/client.pem&keyfile=/nonexistent/client.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SSL_CERT_FILE", (dir / c.trusted).c_str(), 1);
        const std::string url =
            fmt::format("amqps://guest:guest@{}:{}/%2f?connection_timeout=10000{}", c.host, tls_port, c.query);
        auto outcome = t::run_awaitable([&]() -> boost::asio::awaitable<std::string> {
            auto connection = co_await Connection::connect(url);
            if (!connection) co_return connection.error().message();
            auto channel = co_await (*connection)->open_channel();
            if (!channel) co_return "open channel: " + channel.error().message();
            QueueDeclareOptions options;
            options.exclusive = true;
            auto queue = co_await (*channel)->queue_declare("", options);
            if (!queue) co_return "declare: " + queue.error().message();
            co_return std::string();
        }());
        if (c.error.empty()) {
            EXPECT_EQ(outcome, "");
        } else {
            for (const auto& text : c.error) EXPECT_NE(outcome.find(text), std::string::npos) << outcome;
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A TLS peer that speaks just enough AMQP (a handful of method frames written by hand) to open
// and close a connection, then waits for the client's close_notify and writes what it saw to a file.
constexpr const char* TLS_PEER = R"(
import socket, ssl, struct, sys
port, cert, key, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(1)
open(out + ".ready", "w").close()
conn = ctx.wrap_socket(srv.accept()[0], server_side=True)
conn.settimeout(10)
buf = b""
def read(n):
    global buf
    while len(buf) < n:
        data = conn.recv(65536)
        if not data:
            raise EOFError("peer closed")
        buf += data
def method():
    """The (class, method) ids of the next frame, which must be a method frame."""
    global buf
    read(7)
    size = struct.unpack(">I", buf[3:7])[0]
    read(size + 8)
    ids = struct.unpack(">HH", buf[7:11])
    buf = buf[size + 8:]
    return ids
def longstr(b):
    return struct.pack(">I", len(b)) + b
def send(class_id, method_id, args=b""):
    payload = struct.pack(">HH", class_id, method_id) + args
    conn.sendall(struct.pack(">BHI", 1, 0, len(payload)) + payload + b"\xce")
CONNECTION_CLOSE = (10, 50)
result = "no close_notify"
try:
    read(8)
    buf = buf[8:]
    send(10, 10, bytes([0, 9]) + longstr(b"") + longstr(b"PLAIN") + longstr(b"en_US"))  # start
    method()
    send(10, 30, struct.pack(">HIH", 16, 131072, 0))  # tune
    method()
    method()
    send(10, 41, b"\x00")  # open-ok
    if method() == CONNECTION_CLOSE:
        send(10, 51)  # close-ok
        conn.unwrap()  # returns once the client's close_notify arrived
        result = "close_notify"
except Exception as e:
    result = "no close_notify: %r" % (e,)
open(out, "w").write(result)
)";

TEST(BrokerTls, AnOrderlyCloseEndsTheTlsSessionWithCloseNotify) {
    const fs::path dir = fs::temp_directory_path() / t::unique_name("tapewatch-tls");
    fs::create_directories(dir);
    Certificates certs(dir);
    const auto port = t::free_port();
    const fs::path verdict = dir / "verdict";
    {
        std::ofstream script(dir / "peer.py");
        script << TLS_PEER;
    }
    t::ChildProcess peer({"/usr/bin/python3", (dir / "peer.py").string(), std::to_string(port),
                          (dir / "server.pem").string(), (dir / "server.key").string(), verdict.string()});
    for (int i = 0; i < 100 && !fs::exists(verdict.string() + ".ready"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(verdict.string() + ".ready")) << "the TLS peer did not start";
    const std::string url = fmt::format("amqps://guest:guest@localhost:{}/%2f?connection_timeout=10000&cacertfile={}",
                                        port, (dir / "ca.pem").string());
    auto opened = t::run_awaitable([&]() -> boost::asio::awaitable<std::string> {
        auto connection = co_await Connection::connect(url);
        if (!connection) co_return connection.error().message();
        co_await (*connection)->close();
        co_return std::string();
    }());
    EXPECT_EQ(opened, "");
    for (int i = 0; i < 100 && !fs::exists(verdict); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(verdict);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "close_notify");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace platform::amqp
