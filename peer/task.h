// Tasks of a peer: detached threads with small stacks, so that the 125 peers of a
// node (five tasks each) reserve little memory and touch less.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace peer::internal {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t stackScale = 4;  // sanitizers grow frames
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t stackScale = 4;
#else
inline constexpr size_t stackScale = 1;
#endif
#else
inline constexpr size_t stackScale = 1;
#endif

// The input task runs the node's callbacks (block and transaction handling, answers
// read from the database); the others only queue, write and keep time.
inline constexpr size_t inputStackSize = (size_t{512} << 10) * stackScale;
inline constexpr size_t taskStackSize = (size_t{128} << 10) * stackScale;

// Runs f on a new detached thread with the given stack size. False, with f not run,
// when the system cannot make the thread.
bool goTask(size_t stackSize, std::function<void()> f);

// Frees what the crypto library keeps for the calling thread. A task calls it before
// it reports itself done: its thread lives on a moment after that, and one that ends
// after the process's exit has begun misses the library's cleanup, leaking the state.
void releaseThreadState();

}  // namespace peer::internal

namespace peer {

// Waits up to limit for every peer task thread of the process to have returned; false
// when some still run. A task's thread outlives the peer's done signals by a moment,
// so a process waits here before it exits, or a late one meets destroyed statics.
bool WaitForAllTasks(std::chrono::milliseconds limit);

}  // namespace peer
