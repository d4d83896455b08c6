#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Logging starts lazily in the current directory; a test binary works in a folder of its own
// and removes it afterwards.
class ScratchWorkingDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "zintra-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    std::filesystem::current_path(scratch_);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(scratch_, ignored);
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path scratch_;
};

[[maybe_unused]] ::testing::Environment* const scratch_environment =
    ::testing::AddGlobalTestEnvironment(new ScratchWorkingDirectory);

}  // namespace
