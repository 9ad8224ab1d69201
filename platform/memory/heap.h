#pragma once
// The C library's heap, as far as a long-running server tunes it: how many arenas its threads
// spread over, and giving freed memory back to the system after a load.
namespace platform::memory {

// Caps the number of malloc arenas. Without a cap every busy thread may get an arena of its own,
// and what a thread freed stays in its arena, counted in the process's memory. Call it before
// threads start. False when the C library refused.
bool LimitHeapArenas(int count);

// Fixes the size from which a block gets its own mapping and the free top of an arena above which
// it is given back. Left to itself the C library raises both after the first large block is
// freed, up to 32 and 64 MiB: every arena then keeps a top that large resident for good, which
// ReturnFreeHeap does not reach outside the main arena. Call it before threads start. False when
// the C library refused either.
bool FixHeapThresholds(unsigned long mmapBytes, unsigned long trimBytes);

// Gives free heap memory back to the system: the top of every arena and the whole free pages
// inside. Costs a walk of the arenas; call it when a load has ended, not per request. True when
// anything was given back.
bool ReturnFreeHeap();

// Asks for ReturnFreeHeap about delayMs from now, off the caller's thread: any number of asks
// in that time give one walk, so a path that frees many objects at once may ask each time.
void ReturnFreeHeapSoon(unsigned delayMs = 1000);

// The process's resident memory in bytes (0 when unknown).
unsigned long long ResidentBytes();

}  // namespace platform::memory
