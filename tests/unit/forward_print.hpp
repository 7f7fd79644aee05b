#pragma once
// Readable failures for the forwarding tests' values, one definition for
// every test file that compares them.

#include <optional>
#include <ostream>
#include <string>

#include "forward/forward_spec.hpp"
#include "forward/listen_scope.hpp"

namespace vondik::forward {

inline std::string bind_text_for_test(const std::optional<std::string>& bind) {
    return bind ? "'" + *bind + "'" : std::string("none");
}
inline void PrintTo(const LocalForward& f, std::ostream* os) {
    *os << "bind=" << bind_text_for_test(f.bind) << " port=" << f.port << " host='" << f.host
        << "' host_port=" << f.host_port;
}
inline void PrintTo(const RemoteForward& f, std::ostream* os) {
    PrintTo(LocalForward{f.bind, f.port, f.host, f.host_port}, os);
}
inline void PrintTo(const DynamicForward& f, std::ostream* os) {
    *os << "bind=" << bind_text_for_test(f.bind) << " port=" << f.port;
}
inline void PrintTo(const StdioForward& f, std::ostream* os) { *os << "host='" << f.host << "' port=" << f.port; }
inline void PrintTo(const ListenScope& s, std::ostream* os) { *os << describe(s); }

}  // namespace vondik::forward
