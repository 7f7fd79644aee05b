#pragma once
// Fuzz targets: everything a peer can put in front of a parser. This code
// must never crash, for any kind of input; a message that parses must
// survive writing and reading again unchanged.

#include <cstddef>
#include <cstdint>

namespace vondik::fuzz {

// Both control-message readers on the bytes as JSON text.
void control_json(const std::uint8_t* data, std::size_t size);
// The bytes as an encrypted message and as a packet.
void packet(const std::uint8_t* data, std::size_t size);

}  // namespace vondik::fuzz
