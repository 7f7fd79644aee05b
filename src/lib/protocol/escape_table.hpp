#pragma once
// Sorted, disjoint ranges of the code points that quoted diagnostic strings
// escape as \u{...} (generated; see scripts/gen-escape-table.py).

#include <cstddef>
#include <cstdint>

namespace vondik::protocol::detail {

struct CodePointRange {
    std::uint32_t lo;
    std::uint32_t hi;
};

extern const CodePointRange kEscapedRanges[];
extern const std::size_t kEscapedRangeCount;

}  // namespace vondik::protocol::detail
