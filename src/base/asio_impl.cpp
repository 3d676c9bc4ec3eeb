// The one translation unit that holds Asio's and Beast's own (non-template)
// implementation: every other file includes their headers with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so
// that this code is compiled once instead of in each of them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
