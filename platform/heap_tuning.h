#pragma once

namespace olvane {

// Large buffers (TCP payloads and their texts, a megabyte or two each) go straight to and from the system
// instead of staying in the allocator's per-thread pools once freed. With dozens of reader and pipeline
// threads those pools otherwise keep twice the intake's real use. A no-op where the C library has no
// such setting. Call once, early.
void return_large_buffers_to_the_system();

// Hands the pages the allocator holds free back to the system, wherever they lie in its heaps. Memory freed
// between blocks still in use is otherwise kept: a flood of calls leaves the texts each call needed on its way
// there, so the process would keep the flood's peak. Takes milliseconds over a large heap: call it seldom.
void return_freed_memory();

} // namespace olvane
