// How many threads a run uses: the VORREL_THREADS text, CPU quotas of control groups
// in both hierarchies, and the affinity mask of the calling thread.
#include "parallel/thread_count.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "test_support.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

TEST(ThreadCount, TheSettingIsAWholeNumberOfThreads) {
  EXPECT_EQ(parseThreadSetting("1"), 1u);
  EXPECT_EQ(parseThreadSetting("1024"), 1024u);
  // Decimal however many zeros lead it, never octal.
  for (const char* eight : {"08", "00008", "000008", "0000000000000000000008"}) {
    EXPECT_EQ(parseThreadSetting(eight), 8u) << eight;
  }
  EXPECT_EQ(parseThreadSetting("010"), 10u);
  for (const char* text : {"", "0", "0000000", "1025", "01025", "-1", "+2", " 2", "2 ", "2.0",
                           "two", "999999", "99999999999999999999999"}) {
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
        // A group's name may hold the separator of the lines.
        QuotaCase{"UnifiedGroupNameWithColons",
                  "0::/jobs/job:7:step\n",
                  {{"jobs/job:7:step/cpu.max", "300000 100000\n"}},
                  3},
        QuotaCase{"OlderGroupNameWithColons",
                  "3:cpu,cpuacct:/slurm/uid_0/job:7\n",
                  {{"cpu,cpuacct/slurm/uid_0/job:7/cpu.cfs_quota_us", "200000\n"},
                   {"cpu,cpuacct/slurm/uid_0/job:7/cpu.cfs_period_us", "100000\n"}},
                  2},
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

// Where this process may make a control group with a CPU quota: the group's folder
// and the files that set the quota, or why it cannot.
struct QuotaGroup {
  fs::path folder;
  std::vector<std::pair<std::string, std::string>> quota;  // file, text
  std::string whyNot;
};

QuotaGroup quotaGroupNamed(const std::string& name) {
  const std::string cgroups = testing::readFile("/proc/self/cgroup");
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
    return {fs::path("/sys/fs/cgroup") / controllers / name,
            {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "150000"}},
            ""};
  }
  const fs::path root = "/sys/fs/cgroup";
  if (cgroups.find("0::") == std::string::npos || !fs::exists(root / "cgroup.controllers")) {
    return {{}, {}, "no cpu controller in /proc/self/cgroup"};
  }
  // The unified hierarchy gives a child group the cpu controller only when asked.
  std::ofstream(root / "cgroup.subtree_control") << "+cpu";
  if (testing::readFile((root / "cgroup.subtree_control").string()).find("cpu") ==
      std::string::npos) {
    return {{}, {}, "the cpu controller cannot be given to a group under " + root.string()};
  }
  return {root / name, {{"cpu.max", "150000 100000"}}, ""};
}

// A process moved into a real control group with a quota of 1.5 CPUs may use 2 of
// them (or fewer, where its affinity allows fewer). The group's name holds a ':', as
// the groups of some batch systems do.
TEST(ThreadCount, TheCpusAreLoweredToTheQuotaOfTheRealControlGroup) {
  const QuotaGroup group = quotaGroupNamed("vorrel-test:" + std::to_string(::getpid()));
  if (!group.whyNot.empty()) GTEST_SKIP() << group.whyNot;
  std::error_code made;
  if (!fs::create_directory(group.folder, made)) {
    GTEST_SKIP() << "cannot make the control group " << group.folder << ": " << made.message();
  }
  for (const auto& [file, text] : group.quota) {
    std::ofstream(group.folder / file) << text;
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const int allowed = std::min(CPU_COUNT(&mask), 2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string pid = std::to_string(::getpid());
    const int procs = ::open((group.folder / "cgroup.procs").c_str(), O_WRONLY);
    if (procs < 0 || ::write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
      ::_exit(255);
    }
    ::_exit(static_cast<int>(availableCpus()));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  fs::remove(group.folder, made);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 255) GTEST_SKIP() << "cannot move a process into " << group.folder;
  EXPECT_EQ(WEXITSTATUS(status), allowed);
}

}  // namespace
}  // namespace vorrel
