#include "parallel/batch_pipeline.h"

#include <algorithm>
#include <utility>

namespace vorrel {

BatchPipeline::BatchPipeline(size_t batches, size_t slots, unsigned workers, Fill fill,
                             size_t offered, ConsumerHelp help)
    : batches_(batches),
      fill_(std::move(fill)),
      help_(help),
      slots_(std::max<size_t>(slots, 1)),
      offered_(offered) {
  const size_t wanted = std::min<size_t>(workers, batches);
  threads_.reserve(wanted);
  for (size_t k = 0; k < wanted; ++k) {
    try {
      threads_.emplace_back(&BatchPipeline::work, this, static_cast<unsigned>(k + 1));
    } catch (...) {
      break;  // no more threads to be had: go on with those that started
    }
  }
}

BatchPipeline::~BatchPipeline() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  slotFreed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool BatchPipeline::canTake() const {
  return next_ < batches_ && next_ < offered_ &&
         slots_[next_ % slots_.size()].state == State::Free;
}

void BatchPipeline::fillTaken(size_t index, unsigned worker) {
  std::exception_ptr failure;
  try {
    fill_(index, index % slots_.size(), worker);
  } catch (...) {
    failure = std::current_exception();
  }
  Slot& slot = slots_[index % slots_.size()];
  const std::lock_guard lock(mutex_);
  slot.failure = std::move(failure);
  slot.state = State::Filled;
}

void BatchPipeline::work(unsigned worker) {
  for (;;) {
    size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      slotFreed_.wait(lock, [this] { return stopping_ || next_ >= batches_ || canTake(); });
      if (stopping_ || next_ >= batches_) return;
      index = next_++;
      slots_[index % slots_.size()].state = State::Filling;
    }
    fillTaken(index, worker);
    batchFilled_.notify_one();
  }
}

size_t BatchPipeline::await(size_t index) {
  Slot& slot = slots_[index % slots_.size()];
  std::unique_lock lock(mutex_);
  // While the batch is not filled, fill the next one nobody has taken: this one
  // when no worker has it yet, otherwise, with few workers, one further on. Many
  // workers fill faster than the consumer drains, and its own time is then better
  // spent on its part alone.
  const bool helpAhead = help_ == ConsumerHelp::Always || threads_.size() < kHelpingWorkers;
  while (slot.state != State::Filled) {
    if (!canTake() || (next_ != index && !helpAhead)) {
      batchFilled_.wait(lock);
      continue;
    }
    const size_t taken = next_++;
    slots_[taken % slots_.size()].state = State::Filling;
    lock.unlock();
    fillTaken(taken, 0);
    lock.lock();
  }
  if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
  return index % slots_.size();
}

void BatchPipeline::release(size_t index) {
  {
    const std::lock_guard lock(mutex_);
    slots_[index % slots_.size()].state = State::Free;
  }
  // One batch more may be taken, by any one worker: waking them all would only have
  // them queue for the lock.
  slotFreed_.notify_one();
}

void BatchPipeline::offer(size_t index) {
  {
    const std::lock_guard lock(mutex_);
    offered_ = std::max(offered_, index + 1);
  }
  slotFreed_.notify_one();
}

}  // namespace vorrel
