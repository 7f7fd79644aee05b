#pragma once
// How the programs ask the C library's allocator to treat freed memory.

namespace vondik::sys {

// Each packet of bulk data is a buffer of up to 64 KiB, made and freed as it
// passes. By default the allocator hands the top of the heap back to the
// kernel whenever 128 KiB of it are free, and takes it again for the next
// packet: two system calls and fresh zeroed pages per packet. Freed memory
// is kept up to a few MiB instead.
void keep_freed_memory() noexcept;

}  // namespace vondik::sys
