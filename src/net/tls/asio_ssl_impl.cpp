// Asio's TLS implementation (its non-template part), compiled once here for
// every file that includes <boost/asio/ssl/...> with separate compilation.
#include <boost/asio/ssl/impl/src.hpp>
