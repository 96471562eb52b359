#include "parallel/address_limit.h"

#include <mutex>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

namespace vorrel {
namespace {

// A worker's stack under a limit: the workers' own frames (inflating, deflating,
// comparing) take a few kilobytes.
constexpr size_t kLimitedStack = 1u << 20;

std::optional<uint64_t> addressLimit() {
#if defined(__linux__)
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
#else
  return std::nullopt;
#endif
}

}  // namespace

std::optional<uint64_t> addressSpaceLeft() {
  const std::optional<uint64_t> limit = addressLimit();
  if (!limit) return std::nullopt;
#if defined(__linux__)
  // The first field of statm is the size of every mapping, in pages: what the limit
  // counts.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return used < *limit ? *limit - used : 0;
#else
  return std::nullopt;
#endif
}

void fitThreadsToAddressLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!addressLimit()) return;
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
      if (pthread_attr_setstacksize(&attributes, kLimitedStack) == 0) {
        pthread_setattr_default_np(&attributes);
      }
      pthread_attr_destroy(&attributes);
    }
#endif
  });
}

bool workerFitsAddressLimit() {
  const std::optional<uint64_t> left = addressSpaceLeft();
  return !left || *left >= kWorkerAddressSpace + kRunAddressReserve;
}

}  // namespace vorrel
