// Asio and Beast compiled once for the whole project (separate compilation),
// so that the programs and tests only include declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
