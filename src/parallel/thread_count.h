// How many threads a run uses: the CPUs the process may run on, or VORREL_THREADS.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace vorrel {

// VORREL_THREADS holds something other than a whole number from 1 to kMaxThreads.
class ThreadSettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr unsigned kMaxThreads = 1024;

// The most threads a run takes unless told: the thread that makes every SQLite call
// is the floor well before it. On 1M spectra it was busy the whole run from 12
// threads (conversion 12.0 s on 12, 12.3 s on 15; the proof's reading thread from
// 4), so more threads would add stacks and arenas, not speed.
inline constexpr unsigned kMostUsefulThreads = 16;

// VORREL_THREADS when it is set, and otherwise availableCpus(), at most
// kMostUsefulThreads. Throws ThreadSettingError for a setting that is not a number of
// threads.
unsigned threadsToUse();

// The number in a VORREL_THREADS text; throws ThreadSettingError naming it otherwise.
unsigned parseThreadSetting(const std::string& text);

// The CPUs of the calling thread's affinity mask, lowered to a CPU quota of its
// control group where one is set (cgroupQuotaCpus); at least 1.
unsigned availableCpus();

// The CPUs that the CPU quotas of the control group named in `procSelfCgroup` (the
// text of /proc/self/cgroup) and of the groups above it allow, rounded up, under the
// control group file system mounted at `cgroupRoot`; nullopt when none sets one.
// Both the unified hierarchy (cpu.max) and the older cpu controller
// (cpu.cfs_quota_us, cpu.cfs_period_us) are read.
std::optional<unsigned> cgroupQuotaCpus(const std::string& procSelfCgroup,
                                        const std::string& cgroupRoot);

}  // namespace vorrel
