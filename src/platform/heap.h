// The C library's heap: how much of it lies free, and giving that back to
// the system. After a burst of connections closes, the allocator keeps what
// they freed for later allocations, scattered through the heap, where the
// system cannot take it back by itself. Any thread; owns nothing.
#pragma once

#include <cstddef>
#include <optional>

namespace quivane::platform {

// Bytes the heap holds that no allocation uses, every arena counted (glibc:
// mallinfo2's fordblks); nothing where the library does not tell.
std::optional<size_t> HeapFreeBytes();

// Gives the heap's free pages back to the system, those inside the heap as
// well as at its top (glibc: malloc_trim). Takes each arena's lock in turn
// while it walks it: call it off the I/O threads.
void ReturnFreeHeap();

}  // namespace quivane::platform
