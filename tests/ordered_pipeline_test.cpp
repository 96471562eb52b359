// The pipeline that does batches' work on workers between a floor that loads them and
// consumes them in order: every batch worked on once and consumed in load order
// whatever the threads, never more batches in flight than its ring holds, workers
// started only when a batch finds none free, the floor working only when no worker is
// free, and a failed batch reaching the floor as the exception it was, with every
// thread joined.
#include "parallel/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorrel {
namespace {

struct Batch {
  size_t number = 0;
  size_t result = 0;
};

// Made on the thread that uses it, which it remembers.
struct Owner {
  std::thread::id thread = std::this_thread::get_id();
};

struct Counts {
  unsigned threads;
  size_t batches;
  BatchShape shape;
};

void PrintTo(const Counts& counts, std::ostream* out) {
  *out << counts.threads << " threads, " << counts.batches << " batches, depth "
       << counts.shape.depth;
}

class PipelineOrder : public ::testing::TestWithParam<Counts> {};

TEST_P(PipelineOrder, EveryBatchOnceInLoadOrderWithinItsRing) {
  const Counts counts = GetParam();
  const std::thread::id floor = std::this_thread::get_id();
  std::vector<std::atomic<int>> worked(counts.batches);
  std::atomic<bool> wrongThread{false}, floorWorkedBesideAFreeWorker{false};
  size_t loaded = 0, consumed = 0, mostInFlight = 0;
  OrderedPipeline<Batch, Owner>* running = nullptr;
  {
    OrderedPipeline<Batch, Owner> pipeline(
        counts.shape, counts.threads, [&](Batch& batch, Owner& owner) {
          if (owner.thread != std::this_thread::get_id()) wrongThread = true;
          // The floor works only once every worker it may have is busy; workersStarted
          // is the floor's own to read.
          if (std::this_thread::get_id() == floor &&
              running->workersStarted() != std::max(counts.threads, 1u) - 1) {
            floorWorkedBesideAFreeWorker = true;
          }
          ++worked[batch.number];
          std::this_thread::yield();
          batch.result = batch.number * 3 + 1;
        });
    running = &pipeline;
    pipeline.run(
        [&](Batch& batch) {
          if (loaded == counts.batches) return false;
          batch.number = loaded++;
          mostInFlight = std::max(mostInFlight, loaded - consumed);
          return true;
        },
        [&](const Batch& batch) {
          EXPECT_EQ(batch.number, consumed);
          EXPECT_EQ(batch.result, consumed * 3 + 1);
          ++consumed;
        });
    EXPECT_LE(pipeline.workersStarted(), std::max(counts.threads, 1u) - 1);
    EXPECT_LE(pipeline.workersStarted(), counts.batches);
  }
  EXPECT_EQ(consumed, counts.batches);
  for (size_t k = 0; k < counts.batches; ++k) EXPECT_EQ(worked[k], 1) << "batch " << k;
  EXPECT_LE(mostInFlight, counts.shape.depth * std::max(counts.threads, 1u));
  EXPECT_FALSE(wrongThread) << "a thread's state was made on another thread";
  EXPECT_FALSE(floorWorkedBesideAFreeWorker);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, PipelineOrder,
    ::testing::Values(Counts{1, 50, {8, 1}}, Counts{2, 50, {8, 2}}, Counts{4, 200, {8, 2}},
                      Counts{9, 1000, {8, 4}}, Counts{8, 3, {8, 4}}, Counts{4, 0, {8, 2}},
                      Counts{16, 1, {8, 1}}, Counts{0, 10, {8, 1}}),
    [](const auto& test) {
      return std::to_string(test.param.threads) + "Threads" +
             std::to_string(test.param.batches) + "BatchesDepth" +
             std::to_string(test.param.shape.depth);
    });

// A floor that loads each batch once the work of the batches before it is done never
// needs more than a worker or two, however many threads it may have: a worker is
// started only when a loaded batch finds none free. (The second covers a worker that
// has done its work and not yet come back for the next; the wait is cut short for a
// worker asleep until more batches wait for it.)
TEST(OrderedPipeline, WorkersAreStartedOnlyWhenABatchFindsNoneFree) {
  std::atomic<size_t> done{0};
  size_t loaded = 0;
  OrderedPipeline<Batch> pipeline({1, 1}, 8, [&](Batch&, std::monostate&) { ++done; });
  pipeline.run(
      [&](Batch&) {
        if (loaded == 64) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (done.load() < loaded && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        ++loaded;
        return true;
      },
      [](const Batch&) {});
  EXPECT_EQ(done.load(), 64u);
  EXPECT_GE(pipeline.workersStarted(), 1u);
  EXPECT_LE(pipeline.workersStarted(), 3u);
}

// The failing batch is consumed after all those before it; its exception, of its own
// type, comes from run() and nothing after it is consumed.
TEST(OrderedPipeline, AFailedBatchReachesTheFloorAsItsException) {
  for (const unsigned threads : {1u, 2u, 5u}) {
    for (const size_t failing : {size_t{0}, size_t{5}, size_t{39}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, batch " + std::to_string(failing));
      size_t loaded = 0, consumed = 0;
      const auto run = [&] {
        OrderedPipeline<Batch> pipeline({1, 2}, threads, [&](Batch& batch, std::monostate&) {
          if (batch.number == failing) throw std::bad_alloc();
          if (batch.number == failing + 1) throw std::runtime_error("a later failure");
        });
        pipeline.run(
            [&](Batch& batch) {
              batch.number = loaded++;
              return batch.number < 40;
            },
            [&](const Batch&) { ++consumed; });
      };
      EXPECT_THROW(run(), std::bad_alloc);
      EXPECT_EQ(consumed, failing);
    }
  }
}

// A floor that stops early, by a failure of its own or by ending the run, consumes
// nothing after that and leaves the workers stopped and joined.
TEST(OrderedPipeline, AFloorThatStopsEarlyLeavesNoThreadRunning) {
  for (const bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "the floor throws" : "the floor ends the run");
    std::atomic<size_t> worked{0};
    size_t consumed = 0;
    {
      OrderedPipeline<Batch> pipeline({1, 1}, 4, [&](Batch&, std::monostate&) { ++worked; });
      const auto load = [](Batch&) { return true; };  // never runs out
      const auto consume = [&](const Batch&) {
        if (++consumed < 3) return true;
        if (throws) throw std::runtime_error("the floor's own failure");
        return false;
      };
      if (throws) {
        EXPECT_THROW(pipeline.run(load, consume), std::runtime_error);
      } else {
        pipeline.run(load, consume);
      }
    }
    EXPECT_EQ(consumed, 3u);
    // Nothing is worked on after the pipeline is gone, and no more than its ring past
    // what was consumed before.
    const size_t after = worked.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(worked.load(), after);
    EXPECT_LE(after, size_t{2 + 4});
  }
}

}  // namespace
}  // namespace vorrel
