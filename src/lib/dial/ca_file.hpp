#pragma once
// Certificate authorities to trust for wss:// besides the built-in roots, as
// a user names them: a PEM file of one or more certificates (a company's
// CA, a homelab's, the CA of a proxy that inspects TLS).

#include <string>

#include "result.hpp"

namespace vondik::dial {

// The certificates of the PEM file at `path`, each parsed and written out
// again (whatever else the file holds, a key say, is left out). Fails when
// the file cannot be read, is larger than a CA bundle can be, holds a
// certificate that does not parse, or holds none.
[[nodiscard]] Result<std::string> read_ca_file(const std::string& path);

}  // namespace vondik::dial
