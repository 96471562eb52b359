/*
 * Runs work on batches in a ring of slots, on worker threads or on the awaiting thread, and hands
 * them back in submission order. A caller loads the slot freeSlot() names, calls submit(), and
 * later awaitOldest() and releaseOldest(). The counters consumed_, taken_ and submitted_ only
 * grow, and a batch's number modulo the ring size gives its slot.
 */
#include "parallel/ordered_pipeline.h"

#include <algorithm>

#include "parallel/address_limit.h"

namespace vorrel {

// With a depth of 2 and 4 threads the ring has 8 slots, a sleeper is woken once 2 batches wait,
// and at most 3 workers start.
PipelineSchedule::PipelineSchedule(BatchShape shape, unsigned threads, Work work)
    : work_(std::move(work)),
      wakeAt_(std::max<size_t>(shape.depth * std::max(threads, 1u) / 4, 1)),
      ring_(std::max<size_t>(shape.depth * std::max(threads, 1u), 1)),
      maxWorkers_(std::max(threads, 1u) - 1) {
  threads_.reserve(maxWorkers_);
  if (maxWorkers_ > 0) fitThreadsToAddressLimit();
}

PipelineSchedule::~PipelineSchedule() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workerWake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::optional<size_t> PipelineSchedule::freeSlot() const {
  if (submitted_ - consumed_ == ring_.size()) return std::nullopt;
  return submitted_ % ring_.size();
}

void PipelineSchedule::submit() {
  std::unique_lock lock(mutex_);
  // Clears the done flag of the batch one ring length earlier, which awaitOldest() would otherwise
  // take for this one's.
  ring_[submitted_ % ring_.size()] = Slot{};
  ++submitted_;
  findWorker(lock, wakeAt_);
}

void PipelineSchedule::findWorker(std::unique_lock<std::mutex>& lock, size_t wakeAt) {
  const size_t waiting = submitted_ - taken_;
  if (waiting == 0) return;
  if (asleep_ > 0) {
    if (waiting < wakeAt) return;
    // The waker takes the sleeper off the count, so that a further call does not count on it twice
    // before it runs; wakeups_ tells this wake-up from a spurious one.
    --asleep_;
    ++wakeups_;
    workerWake_.notify_one();
    return;
  }
  if (waiting <= freeWorkers_ || threads_.size() >= maxWorkers_) return;
  if (!workerFitsAddressLimit()) {
    maxWorkers_ = threads_.size();
    return;
  }
  // Counted as free from now on, so that the batches loaded while it starts do not
  // start more.
  ++freeWorkers_;
  const auto thread = static_cast<unsigned>(threads_.size() + 1);
  lock.unlock();
  try {
    threads_.emplace_back(&PipelineSchedule::work, this, thread);
    lock.lock();
  } catch (...) {
    // No more threads to be had (a limit on processes, no memory for a stack): go on
    // with those that started.
    lock.lock();
    --freeWorkers_;
    maxWorkers_ = threads_.size();
  }
}

void PipelineSchedule::doNext(std::unique_lock<std::mutex>& lock, unsigned thread) {
  // Taking the number under the lock gives each batch to one thread, so the work itself can run
  // unlocked.
  const size_t number = taken_++;
  lock.unlock();
  std::exception_ptr failure;
  try {
    work_(number % ring_.size(), thread);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  Slot& slot = ring_[number % ring_.size()];
  slot.failure = std::move(failure);
  slot.done = true;
  if (floorWaiting_ && number == consumed_) floorWake_.notify_one();
}

void PipelineSchedule::work(unsigned thread) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (taken_ < submitted_) {
      --freeWorkers_;
      doNext(lock, thread);
      ++freeWorkers_;
      continue;
    }
    ++asleep_;
    workerWake_.wait(lock, [this] { return stopping_ || wakeups_ > 0; });
    if (stopping_) return;
    --wakeups_;
  }
}

size_t PipelineSchedule::awaitOldest() {
  std::unique_lock lock(mutex_);
  Slot& oldest = ring_[consumed_ % ring_.size()];
  while (!oldest.done) {
    const bool waiting = taken_ < submitted_;
    if (waiting && freeWorkers_ == 0 && threads_.size() >= maxWorkers_) {
      doNext(lock, 0);  // every worker is busy, or there are none
      continue;
    }
    findWorker(lock, 1);
    // findWorker() may unlock while it starts a thread; a batch finished meanwhile sends no
    // notification, as floorWaiting_ is still false.
    if (oldest.done) break;
    floorWaiting_ = true;
    floorWake_.wait(lock);
    floorWaiting_ = false;
  }
  if (oldest.failure) std::rethrow_exception(std::exchange(oldest.failure, nullptr));
  return consumed_ % ring_.size();
}

void PipelineSchedule::releaseOldest() {
  const std::lock_guard lock(mutex_);
  ++consumed_;
}

}  // namespace vorrel
