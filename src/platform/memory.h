#pragma once

namespace ondrel::platform {

// Keeps the C library's allocator close to what the program uses. Left to itself, it gives
// threads that allocate at the same time arenas of their own (up to eight per core), and
// each keeps the memory freed in it: at 300,000 files the arenas of a sync's pool threads
// held tens of megabytes more than the program used. Two arenas still let two threads
// allocate side by side. Call first thing in main(), before any thread starts; does nothing
// with another C library.
void configureAllocator();

} // namespace ondrel::platform
