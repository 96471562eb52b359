// Worker threads under a limit on the address space (`ulimit -v`, a batch system's
// virtual memory limit). Each worker costs address space that the run would otherwise
// have for its data: its stack, and with glibc a malloc arena of its own (64 MB
// reserved each). A run that fits on fewer threads must not fail because the limit
// was high enough to start more, so under a limit the threads share one arena, have
// small stacks, and a worker is started only while the room left holds it.
#pragma once

#include <cstdint>
#include <optional>

namespace vorrel {

// What a worker may take of the address space: its stack, its own state (a deflate
// stream, a reader) and the batches in flight for it.
inline constexpr uint64_t kWorkerAddressSpace = 16u << 20;
// Kept free beside the workers for what the run itself still allocates once they are
// started (SQLite's cache and sorter growing, the commit).
inline constexpr uint64_t kRunAddressReserve = 64u << 20;

// The bytes of address space left under the process's limit; nullopt when there is
// no limit, or no way to tell.
std::optional<uint64_t> addressSpaceLeft();

// Under a limit on the address space: one malloc arena for every thread and small
// stacks for the threads started from now on. Without a limit it does nothing. Called
// before the first worker starts; it acts once per process.
void fitThreadsToAddressLimit();

// Whether one more worker fits the limit, with the reserve beside it.
bool workerFitsAddressLimit();

}  // namespace vorrel
