// The pipeline that fills batches on workers for a consumer that takes them in order:
// every batch filled once and seen in order whatever the number of workers, never
// more batches under way than there are slots, and a failed fill reaching the
// consumer as the exception it was, with every thread joined.
#include "parallel/batch_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorrel {
namespace {

struct Counts {
  unsigned workers;
  size_t batches, slots;
};

void PrintTo(const Counts& counts, std::ostream* out) {
  *out << counts.workers << " workers, " << counts.batches << " batches, " << counts.slots
       << " slots";
}

class BatchPipelineOrder : public ::testing::TestWithParam<Counts> {};

TEST_P(BatchPipelineOrder, EveryBatchOnceInOrderWithinItsSlots) {
  const Counts counts = GetParam();
  std::vector<size_t> slotContent(counts.slots, SIZE_MAX);
  std::vector<std::atomic<int>> fills(counts.batches);
  std::atomic<size_t> underWay{0}, mostUnderWay{0};
  std::set<std::thread::id> fillers;
  std::mutex fillersMutex;
  {
    BatchPipeline pipeline(counts.batches, counts.slots, counts.workers,
                           [&](size_t index, size_t slot, unsigned worker) {
                             const size_t now = ++underWay;
                             size_t most = mostUnderWay.load();
                             while (now > most && !mostUnderWay.compare_exchange_weak(most, now)) {
                             }
                             ++fills[index];
                             EXPECT_LE(worker, counts.workers);
                             slotContent[slot] = index * 3 + 1;
                             std::this_thread::yield();
                             const std::lock_guard lock(fillersMutex);
                             fillers.insert(std::this_thread::get_id());
                           });
    EXPECT_LE(pipeline.workers(), counts.workers);
    for (size_t index = 0; index < counts.batches; ++index) {
      const size_t slot = pipeline.await(index);
      EXPECT_EQ(slotContent[slot], index * 3 + 1) << "batch " << index;
      --underWay;
      pipeline.release(index);
    }
  }
  for (size_t index = 0; index < counts.batches; ++index) EXPECT_EQ(fills[index], 1) << index;
  EXPECT_LE(mostUnderWay.load(), counts.slots);
  EXPECT_LE(fillers.size(), size_t{counts.workers} + 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, BatchPipelineOrder,
                         ::testing::Values(Counts{0, 50, 1}, Counts{1, 50, 2}, Counts{3, 200, 4},
                                           Counts{8, 1000, 6}, Counts{8, 3, 32}, Counts{4, 0, 4},
                                           Counts{16, 1, 1}),
                         [](const auto& test) {
                           return std::to_string(test.param.workers) + "Workers" +
                                  std::to_string(test.param.batches) + "Batches" +
                                  std::to_string(test.param.slots) + "Slots";
                         });

// Batches that the consumer offers one by one, as it reads them, of a number it does
// not know ahead: no batch is filled before it is offered, each is filled once from
// what the consumer put in its slot, and the consumer stops where its input ends.
TEST(BatchPipeline, OfferedBatchesAreFilledOnlyOnceOffered) {
  constexpr size_t kBatches = 300, kSlots = 5;
  std::vector<size_t> input(kSlots), output(kSlots);
  std::atomic<size_t> offered{0};
  std::vector<std::atomic<int>> fills(kBatches);
  for (const unsigned workers : {0u, 1u, 4u, 8u}) {
    SCOPED_TRACE(workers);
    offered = 0;
    for (auto& count : fills) count = 0;
    BatchPipeline pipeline(BatchPipeline::kNoEnd, kSlots, workers,
                           [&](size_t index, size_t slot, unsigned) {
                             EXPECT_LT(index, offered.load()) << "batch " << index;
                             ++fills[index];
                             output[slot] = input[slot] * 2;
                           }, 0);
    size_t read = 0;
    for (size_t index = 0;; ++index) {
      while (read < kBatches && read < index + kSlots) {
        input[read % kSlots] = read + 1;
        offered = read + 1;
        pipeline.offer(read++);
      }
      if (index == read) break;
      EXPECT_EQ(output[pipeline.await(index)], (index + 1) * 2) << "batch " << index;
      pipeline.release(index);
    }
    for (size_t index = 0; index < kBatches; ++index) EXPECT_EQ(fills[index], 1) << index;
  }
}

// The failing batch is awaited after all those before it were consumed; its
// exception, of its own type, comes from await() and nothing after it is consumed.
TEST(BatchPipeline, AFailedFillReachesTheConsumerAsItsException) {
  for (const unsigned workers : {0u, 1u, 4u}) {
    for (const size_t failing : {size_t{0}, size_t{5}, size_t{39}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, batch " + std::to_string(failing));
      size_t consumed = 0;
      const auto run = [&] {
        BatchPipeline pipeline(40, 8, workers, [&](size_t index, size_t, unsigned) {
          if (index == failing) throw std::bad_alloc();
          if (index == failing + 1) throw std::runtime_error("a later failure");
        });
        for (size_t index = 0; index < 40; ++index) {
          pipeline.await(index);
          ++consumed;
          pipeline.release(index);
        }
      };
      EXPECT_THROW(run(), std::bad_alloc);
      EXPECT_EQ(consumed, failing);
    }
  }
}

// A consumer that stops early (its own failure) leaves the workers stopped and joined.
TEST(BatchPipeline, AConsumerThatStopsEarlyLeavesNoThreadRunning) {
  std::atomic<size_t> filled{0};
  {
    BatchPipeline pipeline(100000, 4, 4, [&](size_t, size_t, unsigned) { ++filled; });
    pipeline.await(0);
    pipeline.release(0);
  }
  // Nothing is filled after the pipeline is gone, and little beyond its slots before.
  const size_t after = filled.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(filled.load(), after);
  EXPECT_LE(after, size_t{1 + 4});
}

}  // namespace
}  // namespace vorrel
