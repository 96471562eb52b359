// Pure work on worker threads, between two parts done in order on the thread that owns
// the pipeline (the floor: the one thread that may make SQLite calls).
//
// The floor loads a batch (its own part: rows it alone may read, or just a range), the
// workers do the batch's work, and the floor consumes the batches in the order it
// loaded them. A fixed ring of batches is kept from batch to batch, so memory does not
// grow with the input, and what the floor consumes does not depend on the number of
// threads, nor on which thread did a batch's work.
//
// The policy, here and nowhere else:
// - Sizes and depths: each kind of work has its BatchShape below.
// - Workers are started only when a loaded batch finds no free worker (never more than
//   threads - 1, and under a limit on the address space only while one fits:
//   parallel/address_limit.h), so a floor that is the slower part does not start
//   threads that would only take CPU time from it.
// - The floor does a batch's work itself only when it would otherwise wait and no
//   worker is free or can be started: with one thread, or when every worker is busy.
// - A worker that has gone to sleep is woken once a quarter of the ring waits for it,
//   not for every batch, and the floor is woken only for the batch it waits on: a
//   loaded machine takes a thread's CPU away at every wake-up.
//
// A batch's work that throws (std::bad_alloc, anything) ends neither a worker nor the
// process: the exception is kept with its batch and rethrown to the floor when it
// comes to consume that batch. The destructor stops and joins every worker, so a floor
// that stops early (an exception of its own, a consume that ends the run) leaves no
// thread behind.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorrel {

// How one kind of work is cut: the items (spectra, records) a batch holds, and the
// batches in flight for each thread.
struct BatchShape {
  size_t items;
  size_t depth;
};

// Packing a conversion's peak arrays: enough spectra to make handing them over cheap,
// few enough that the writer soon has its first batch; deep, since the writer's own
// part is the smaller and a worker descheduled on a loaded machine must not stop it.
inline constexpr BatchShape kPackingShape{64, 4};
// Checking the rows of a database: inflating and scanning peak arrays that the floor
// read, and comparing spectra with their records.
inline constexpr BatchShape kRowCheckShape{256, 2};

// The scheduling of an OrderedPipeline, apart from the batches' type: batches are
// numbered in load order and live in ring slot (number % ringSize).
class PipelineSchedule {
 public:
  // Does the work of the batch in ring slot `slot`; `thread` is 0 on the floor and
  // 1..threads - 1 on the workers.
  using Work = std::function<void(size_t slot, unsigned thread)>;

  PipelineSchedule(BatchShape shape, unsigned threads, Work work);
  ~PipelineSchedule();
  PipelineSchedule(const PipelineSchedule&) = delete;
  PipelineSchedule& operator=(const PipelineSchedule&) = delete;

  size_t ringSize() const { return ring_.size(); }
  // The slot of the next batch to load, or nullopt while every slot is in flight.
  std::optional<size_t> freeSlot() const;
  // Hands the batch loaded into freeSlot() over to the workers.
  void submit();
  // Whether batches are handed over and not yet consumed.
  bool pending() const { return consumed_ < submitted_; }
  // The slot of the oldest batch handed over, once its work is done; rethrows the
  // exception its work ended with.
  size_t awaitOldest();
  // Frees the oldest batch's slot.
  void releaseOldest();

  unsigned workersStarted() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Slot {
    bool done = false;
    std::exception_ptr failure;
  };

  void work(unsigned thread);
  // Takes the next batch and does its work on this thread; called with the lock held.
  void doNext(std::unique_lock<std::mutex>& lock, unsigned thread);
  // Wakes a sleeping worker once `wakeAt` batches wait, or starts one when every worker
  // is busy; called with the lock held, which it may let go of for a while.
  void findWorker(std::unique_lock<std::mutex>& lock, size_t wakeAt);

  const Work work_;
  const size_t wakeAt_;  // batches waiting before a sleeping worker is woken
  std::vector<Slot> ring_;
  size_t maxWorkers_;
  std::mutex mutex_;
  std::condition_variable workerWake_;  // workers sleep on it
  std::condition_variable floorWake_;   // the floor waits on it
  size_t submitted_ = 0, taken_ = 0, consumed_ = 0;  // batch numbers
  size_t freeWorkers_ = 0;  // started and holding no batch, asleep or not
  size_t asleep_ = 0;       // asleep and not yet woken
  size_t wakeups_ = 0;      // wake-ups sent and not yet taken
  bool floorWaiting_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // only the floor changes it
};

// The pipeline over batches of type Batch; each thread keeps a ThreadState of its own
// from batch to batch (a deflate stream, a reader), made on that thread when it does
// its first batch.
template <typename Batch, typename ThreadState = std::monostate>
class OrderedPipeline {
 public:
  using Work = std::function<void(Batch& batch, ThreadState& state)>;

  OrderedPipeline(BatchShape shape, unsigned threads, Work work)
      : work_(std::move(work)),
        states_(std::max(threads, 1u)),
        schedule_(shape, threads, [this](size_t slot, unsigned thread) {
          std::optional<ThreadState>& state = states_[thread];
          if (!state) state.emplace();
          work_(ring_[slot], *state);
        }) {
    ring_.resize(schedule_.ringSize());
  }

  // Runs the whole input through: load(Batch&) fills the next batch on this thread and
  // returns false once there is nothing more to load (the batch is then not used);
  // consume(Batch&) takes the batches in load order, on this thread, and may return
  // false to end the run there, the batches after it unconsumed. Rethrows what a
  // batch's work threw, once the batches before it are consumed.
  template <typename Load, typename Consume>
  void run(Load&& load, Consume&& consume) {
    bool more = true;
    for (;;) {
      while (more) {
        const std::optional<size_t> slot = schedule_.freeSlot();
        if (!slot) break;
        more = load(ring_[*slot]);
        if (more) schedule_.submit();
      }
      if (!schedule_.pending()) return;
      Batch& oldest = ring_[schedule_.awaitOldest()];
      if constexpr (std::is_void_v<std::invoke_result_t<Consume&, Batch&>>) {
        consume(oldest);
      } else if (!consume(oldest)) {
        return;
      }
      schedule_.releaseOldest();
    }
  }

  unsigned workersStarted() const { return schedule_.workersStarted(); }

 private:
  const Work work_;
  std::vector<std::optional<ThreadState>> states_;  // by thread, 0 the floor's
  std::vector<Batch> ring_;
  PipelineSchedule schedule_;  // last, so that its threads stop before the rest goes
};

}  // namespace vorrel
