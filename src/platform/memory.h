#pragma once

namespace ondrel::platform {

// Keeps the C library's allocator close to what the program uses. Left to itself, it gives
// threads that allocate at the same time arenas of their own (up to eight per core), each
// keeping the memory freed in it, and it raises its threshold for giving blocks their own
// mapping each time such a block is freed, so that the large per-pass lists of a sync end
// up among long-lived records and leave holes when they go. At 300,000 files that held
// 100-150 MB more than the program used. Two arenas, and blocks of 128 KiB or more always
// mapped on their own (returned to the system when freed). Call first thing in main(),
// before any thread starts; does nothing with another C library.
void configureAllocator();

} // namespace ondrel::platform
