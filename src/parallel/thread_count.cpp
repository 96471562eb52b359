/*
 * Turns the VORREL_THREADS text or, when that is unset, the CPUs this process may use into a
 * thread count. The automatic path starts from the affinity mask, lowers it by the tightest
 * control group quota and caps the result. A quota file that is missing or unreadable reads as
 * empty text and sets no limit.
 */
#include "parallel/thread_count.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "system/process.h"

namespace vorrel {
namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lowers `cpus` to ceil(quota / period) when both are positive numbers.
void applyQuota(long long quota, long long period, std::optional<unsigned>& cpus) {
  // An older-controller quota of -1 means no limit, and absent files arrive here as 0, so both
  // leave `cpus` alone.
  if (quota <= 0 || period <= 0) return;
  // Rounds up: 150000 over 100000 gives 2. The cap is applied in long long, before the narrowing
  // cast could cut a huge quota.
  const auto allowed =
      static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, kMaxThreads));
  cpus = std::min(cpus.value_or(allowed), allowed);
}

// The group `relative` and every group above it, up to the root of the mount.
std::vector<std::filesystem::path> groupAndAncestors(const std::filesystem::path& mount,
                                                     const std::string& relative) {
  std::vector<std::filesystem::path> groups;
  // The leading slash has to go, since joining an absolute path to `mount` would replace the
  // mount. "/a/b" gives mount/a/b, mount/a and then the mount itself.
  std::filesystem::path group = std::filesystem::path(relative).relative_path();
  for (;;) {
    groups.push_back(mount / group);
    if (group.empty()) return groups;
    group = group.parent_path();
  }
}

}  // namespace

unsigned parseThreadSetting(const std::string& text) {
  // Decimal, as written: leading zeros are zeros (010 is ten), however many there are.
  const bool digits =
      !text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // For "000" find_first_not_of gives npos, which the min turns into an empty number, so it is
  // refused as 0 is.
  const std::string number =
      digits ? text.substr(std::min(text.find_first_not_of('0'), text.size())) : "";
  // At most four digits reach stoul, so it cannot overflow; longer numbers become 0 and are
  // refused below.
  const unsigned long value = !number.empty() && number.size() <= 4 ? std::stoul(number) : 0;
  if (value < 1 || value > kMaxThreads) {
    throw ThreadSettingError("VORREL_THREADS=" + text +
                             ": expected a number of threads from 1 to " +
                             std::to_string(kMaxThreads));
  }
  return static_cast<unsigned>(value);
}

std::optional<unsigned> cgroupQuotaCpus(const std::string& procSelfCgroup,
                                        const std::string& cgroupRoot) {
  std::optional<unsigned> cpus;
  std::istringstream lines(procSelfCgroup);
  // Each line is "ID:CONTROLLERS:PATH"; the unified hierarchy has ID 0 and no controllers.
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    // Only the first two colons split the line, so a path may hold colons of its own.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string relative = line.substr(second + 1);
    if (controllers.empty()) {
      for (const auto& group : groupAndAncestors(cgroupRoot, relative)) {
        std::istringstream max(readText(group / "cpu.max"));
        std::string quota;
        long long period = 0;
        // A group without a limit says "max" in place of the quota.
        if (max >> quota >> period && quota != "max")
          applyQuota(std::atoll(quota.c_str()), period, cpus);
      }
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      // The whole name must match: "cpuacct" and "cpuset" carry no quota.
      if (name != "cpu") continue;
      for (const auto& group :
           groupAndAncestors(std::filesystem::path(cgroupRoot) / controllers, relative)) {
        applyQuota(std::atoll(readText(group / "cpu.cfs_quota_us").c_str()),
                   std::atoll(readText(group / "cpu.cfs_period_us").c_str()), cpus);
      }
    }
  }
  return cpus;
}

unsigned availableCpus() {
  unsigned cpus = affinityCpus().value_or(1);
  if (const auto quota = cgroupQuotaCpus(readText("/proc/self/cgroup"), "/sys/fs/cgroup")) {
    cpus = std::min(cpus, *quota);
  }
  return std::clamp(cpus, 1u, kMaxThreads);
}

unsigned threadsToUse() {
  // A setting is not held to kMostUsefulThreads, and one that is set but empty throws.
  if (const char* setting = std::getenv("VORREL_THREADS")) return parseThreadSetting(setting);
  return std::min(availableCpus(), kMostUsefulThreads);
}

}  // namespace vorrel
