/*
 * Makes a randomly named directory on construction and deletes its whole tree on destruction.
 */
#include "scratch_dir.h"

#include <random>
#include <system_error>

namespace vorrel::fixture {

ScratchDir::ScratchDir() {
  std::random_device entropy;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("vorrel-scratch-" + std::to_string(entropy()));
    // False means the directory already exists, so another number is drawn.
    if (std::filesystem::create_directory(path_)) break;
  }
}

ScratchDir::~ScratchDir() {
  // Taking an error_code keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  // Tests may leave read-only files or directories behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorrel::fixture
