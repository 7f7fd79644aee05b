#pragma once
// Descriptors 0, 1 and 2 held open from the start of a program.

namespace vondik::sys {

// Opens /dev/null on each of standard input, output and error that is
// closed. Call first in main, before anything else opens a descriptor: a
// program started with one of them closed (`<&-`, `>&-`, a service without
// them) would otherwise find its next socket, pipe or eventfd there, and
// read it as its input, or write its output into it.
void open_closed_standard_descriptors() noexcept;

}  // namespace vondik::sys
