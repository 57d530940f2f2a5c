// Asio is built with BOOST_ASIO_SEPARATE_COMPILATION: its implementation is compiled here,
// once, instead of in every file that includes an Asio header.
#include <boost/asio/impl/src.hpp>
