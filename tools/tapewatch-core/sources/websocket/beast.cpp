// Beast's compiled part, built once: the whole build defines BOOST_BEAST_SEPARATE_COMPILATION, so
// the WebSocket source and its tests instantiate only Beast's templates.
#include <boost/beast/src.hpp>
