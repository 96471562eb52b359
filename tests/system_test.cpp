// The system layer: files opened by the UTF-8 names users give, at any length, read
// front to back and at offsets, failing in the same words on every system.
#include "system/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

// The UTF-8 name `utf8` as the standard library takes it, in the form that opens past
// 260 characters on Windows.
fs::path pathOf(const std::string& utf8) {
  const std::string system = systemPath(utf8);
  return fs::path(std::u8string(system.begin(), system.end()));
}

std::string utf8Of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string readAll(InputFile& file, size_t step) {
  std::string text;
  std::vector<unsigned char> buffer(step);
  for (;;) {
    const Result<size_t> got = file.read(buffer.data(), buffer.size());
    EXPECT_TRUE(got.ok());
    if (!got.ok() || got.value() == 0) return text;
    text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value()));
  }
}

TEST(SystemFiles, NamesOutsideAsciiAndPastTwoHundredSixtyCharactersOpen) {
  const fixture::ScratchDir dir;
  const std::string base = utf8Of(dir.path());
  std::string deep = base;
  while (deep.size() < 300) deep += "/folder-of-a-long-archive-path";
  const std::vector<std::string> names = {
      base + "/caf\xc3\xa9 \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1 \xe5\xba\x93.old",
      deep + "/library.old",
  };
  const std::string content = "0123456789abcdefghij";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::create_directories(pathOf(name).parent_path());
    std::ofstream(pathOf(name), std::ios::binary) << content;
    ASSERT_EQ(pathKind(name), PathKind::regular);
    Result<InputFile> opened = InputFile::open(name);
    ASSERT_TRUE(opened.ok()) << opened.status().reason();
    InputFile& file = opened.value();
    EXPECT_TRUE(file.regular());
    EXPECT_EQ(file.size(), content.size());
    // A read at an offset leaves the front-to-back reading where it was.
    unsigned char at[4] = {};
    ASSERT_TRUE(file.readAt(at, sizeof at, 10).ok());
    EXPECT_EQ(std::string(at, at + 4), "abcd");
    EXPECT_EQ(readAll(file, 3), content);
    const Result<size_t> pastEnd = file.readAt(at, sizeof at, 18);
    ASSERT_TRUE(pastEnd.ok());
    EXPECT_EQ(pastEnd.value(), 2u);
    EXPECT_EQ(std::string(at, at + 2), "ij");
    fs::remove(pathOf(name));
  }
}

TEST(SystemFiles, FailuresNameThePathInTheWordsOfLinux) {
  const fixture::ScratchDir dir;
  const std::string missing = utf8Of(dir.path() / "missing.old");
  const std::string folder = utf8Of(dir.path());
  EXPECT_EQ(pathKind(missing), PathKind::missing);
  EXPECT_EQ(pathKind(folder), PathKind::folder);
  const Result<InputFile> none = InputFile::open(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().reason(), missing + ": No such file or directory");
  EXPECT_EQ(none.status().code(), Status::Code::kInput);
  const Result<InputFile> inFolder = InputFile::open(folder);
  ASSERT_FALSE(inFolder.ok());
  EXPECT_EQ(inFolder.status().reason(), folder + ": Is a directory");
  EXPECT_EQ(whyNotWritable(folder), "Is a directory");
  EXPECT_EQ(whyNotWritable(missing), "");
}

}  // namespace
}  // namespace vorrel
