#pragma once

namespace ondrel::platform {

// The C library's allocator gives threads that allocate at the same time arenas of their
// own, up to eight per core, and each arena keeps the memory freed in it. A sync of a large
// tree allocates on several pool threads at once, and at 300,000 files the arenas held about
// 100 MB more than the program was using. Two arenas keep the program close to what it uses
// while two threads can still allocate side by side. Call first thing in main(), before any
// thread starts; does nothing with another C library.
void limitAllocatorArenas();

} // namespace ondrel::platform
