// amqps against a private broker with a TLS listener and certificates made for this test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    req({"req", "-x509", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=tapewatch test CA"});
    req({"req", "-x509", "-keyout", p("other.key"), "-out", p("other.pem"), "-days", "2", "-subj", "/CN=some other CA"});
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
    const char* trusted;  // the file SSL_CERT_FILE names
    std::vector<std::string> error;  // empty: the connection must work
  };
  const Case cases[] = {
      {"our CA and the certificate's name", "localhost", "ca.pem", {}},
      {"a name the certificate does not carry", "127.0.0.1", "ca.pem",
       {"TLS handshake with 127.0.0.1:", "certificate verification failed", "mismatch"}},
      {"a CA we do not trust", "localhost", "other.pem",
       {"TLS handshake with localhost:", "certificate verification failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", (dir / c.trusted).c_str(), 1);
    const std::string url = fmt::format("amqps://guest:guest@{}:{}/%2f?connection_timeout=10000", c.host, tls_port);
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

}  // namespace
}  // namespace platform::amqp
