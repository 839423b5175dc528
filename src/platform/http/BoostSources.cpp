// The one translation unit that compiles Asio and Beast (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION are set on vantro_core), so other files only parse headers.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
