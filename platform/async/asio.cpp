// Asio's compiled part: the io_context, reactor, sockets and TLS streams used by every layer are
// built here once, since the whole build defines BOOST_ASIO_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
