// How many threads a run uses: the VORREL_THREADS text, CPU quotas of control groups
// in both hierarchies, and the affinity mask of the calling thread.
#include "parallel/thread_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "test_support.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

TEST(ThreadCount, TheSettingIsAWholeNumberOfThreads) {
  EXPECT_EQ(parseThreadSetting("1"), 1u);
  EXPECT_EQ(parseThreadSetting("08"), 8u);
  EXPECT_EQ(parseThreadSetting("1024"), 1024u);
  for (const char* text : {"", "0", "1025", "-1", "+2", " 2", "2 ", "2.0", "two", "999999"}) {
    EXPECT_THROW(parseThreadSetting(text), ThreadSettingError) << '"' << text << '"';
  }
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing::writeFile(path.string(), text);
}

struct QuotaCase {
  const char* name;
  const char* procSelfCgroup;
  std::vector<std::pair<const char*, const char*>> files;  // under the mount
  std::optional<unsigned> cpus;
};

void PrintTo(const QuotaCase& param, std::ostream* out) { *out << param.name; }

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, AllowsTheCpusOfTheTightestQuotaRoundedUp) {
  const QuotaCase& param = GetParam();
  testing::ScratchDir dir;
  for (const auto& [name, text] : param.files) writeText(dir.path() / name, text);
  EXPECT_EQ(cgroupQuotaCpus(param.procSelfCgroup, dir.path().string()), param.cpus);
}

INSTANTIATE_TEST_SUITE_P(
    Hierarchies, CgroupQuota,
    ::testing::Values(
        QuotaCase{"UnifiedNoQuota", "0::/jobs/one\n", {{"jobs/one/cpu.max", "max 100000\n"}}, {}},
        QuotaCase{
            "UnifiedOwnQuota", "0::/jobs/one\n", {{"jobs/one/cpu.max", "250000 100000\n"}}, 3},
        QuotaCase{"UnifiedQuotaAbove",
                  "0::/jobs/one\n",
                  {{"jobs/one/cpu.max", "max 100000\n"}, {"jobs/cpu.max", "200000 100000\n"}},
                  2},
        QuotaCase{"UnifiedBelowOneCpu", "0::/\n", {{"cpu.max", "5000 100000\n"}}, 1},
        QuotaCase{"UnifiedNoFiles", "0::/gone\n", {}, {}},
        QuotaCase{"OlderNoQuota",
                  "4:memory:/x\n2:cpu,cpuacct:/jobs\n",
                  {{"cpu,cpuacct/jobs/cpu.cfs_quota_us", "-1\n"},
                   {"cpu,cpuacct/jobs/cpu.cfs_period_us", "100000\n"}},
                  {}},
        QuotaCase{"OlderQuota",
                  "2:cpu,cpuacct:/jobs\n1:name=systemd:/\n",
                  {{"cpu,cpuacct/jobs/cpu.cfs_quota_us", "400000\n"},
                   {"cpu,cpuacct/jobs/cpu.cfs_period_us", "100000\n"}},
                  4},
        QuotaCase{"OlderQuotaAtTheMountRoot",
                  "1:cpu:/host/path/not/mounted\n",
                  {{"cpu/cpu.cfs_quota_us", "150000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
                  2}),
    [](const auto& test) { return std::string(test.param.name); });

// A thread pinned to one CPU may use one, whatever the machine has.
TEST(ThreadCount, AnAffinityOfOneCpuAllowsOne) {
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    size_t first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
    seen = availableCpus();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_GE(availableCpus(), 1u);
}

}  // namespace
}  // namespace vorrel
