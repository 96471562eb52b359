// Pure work on worker threads, consumed in order on the thread that owns the pipeline.
//
// The work is cut into batches 0, 1, 2, ...; each lands in one of a fixed number of
// slots (batch i in slot i % slots), so at most that many batches are filled or
// waiting at once and memory does not grow with the input. Workers take the next
// batch whose slot is free; the consumer awaits batches in order, fills the one
// it awaits itself when nobody has taken it yet (with few workers, also one further
// on while it waits), and releases each once it is done with it. What the
// consumer sees therefore does not depend on the number of workers, nor on which
// thread filled a batch.
//
// Work that needs the consumer's thread first (rows it alone may read) is offered
// batch by batch: a pipeline made with `offered` 0 lets no batch be taken before
// offer() names it, and its number of batches may be kNoEnd, the consumer stopping
// where its input does.
//
// A fill that throws (std::bad_alloc, anything) does not end a worker or the
// process: the exception is kept with its batch and rethrown by await() on the
// consumer's thread. The destructor stops and joins every worker, so a consumer
// that stops early (an exception of its own) leaves no thread behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorrel {

// How the consumer takes part, beyond filling the batch it awaits.
enum class ConsumerHelp {
  // Below kHelpingWorkers workers it also fills batches further on while it waits:
  // for a consumer whose own part is the larger, which many workers outrun.
  WithFewWorkers,
  // It always does: for a consumer whose own part is small, which would otherwise
  // wait for a worker's batch, and wake, once for every batch.
  Always,
};

class BatchPipeline {
 public:
  // Fills batch `index` into slot `slot`; `worker` is 0 on the consumer's thread and
  // 1..workers() on the workers, for state that each thread keeps of its own.
  using Fill = std::function<void(size_t index, size_t slot, unsigned worker)>;

  // A number of batches that is not known ahead.
  static constexpr size_t kNoEnd = SIZE_MAX;

  // Starts up to `workers` threads (never more than there are batches). A thread
  // that cannot be started (a limit on processes, no memory for its stack) is done
  // without: the pipeline runs with those it has, or on the consumer alone. Batches
  // below `offered` may be taken from the start; the others once offered.
  BatchPipeline(size_t batches, size_t slots, unsigned workers, Fill fill,
                size_t offered = kNoEnd, ConsumerHelp help = ConsumerHelp::WithFewWorkers);
  ~BatchPipeline();
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  // The slot of batch `index`, once it is filled; batches are awaited in order, each
  // after the one before was released. Rethrows the exception its fill ended with.
  size_t await(size_t index);
  // Frees the slot of batch `index` for a later batch.
  void release(size_t index);
  // Lets batch `index` and those before it be taken. Its slot must be free: the
  // consumer offers a batch once it has released the one `slots()` before it.
  void offer(size_t index);

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  size_t slots() const { return slots_.size(); }

 private:
  // Below this many workers the consumer also fills batches further on.
  static constexpr size_t kHelpingWorkers = 4;
  enum class State { Free, Filling, Filled };
  struct Slot {
    State state = State::Free;
    std::exception_ptr failure;
  };

  void work(unsigned worker);
  // Whether batch next_ may be taken now: there is one, it is offered, and its slot
  // is free.
  bool canTake() const;
  void fillTaken(size_t index, unsigned worker);

  const size_t batches_;
  const Fill fill_;
  const ConsumerHelp help_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable slotFreed_;    // workers wait on it
  std::condition_variable batchFilled_;  // the consumer waits on it
  size_t next_ = 0;                      // the first batch nobody has taken
  size_t offered_;                       // the batches below it may be taken
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vorrel
