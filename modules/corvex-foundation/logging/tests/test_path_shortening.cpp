/*
 * Table tests for the logging path helpers. They check cutting a path to its last component,
 * abbreviating directories to one character each, and shortening source paths around "corvex/" and
 * "corvex-" markers. They also check showing paths relative to a checkout root. Results that
 * depend on where the process runs come from a child process started inside a temporary checkout,
 * which prints one "display|column" line per case for the parent to compare. The RepositoryRoot
 * fixture changes the working directory for each case and restores it in TearDown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "logging/PathShortening.hpp"

namespace fs = std::filesystem;
using logging::testing::run_child;
using logging::testing::TempDir;

namespace {

// Runs shorten_source_path into a spdlog memory buffer and copies the buffer into a std::string so
// EXPECT_EQ can compare it.
std::string shortened(const char* path) {
  spdlog::memory_buf_t buffer;
  logging::shorten_source_path(path, buffer);
  return fmt::to_string(buffer);
}

// Same wrapper for abbreviate_path.
std::string abbreviated(const char* path) {
  spdlog::memory_buf_t buffer;
  logging::abbreviate_path(path, buffer);
  return fmt::to_string(buffer);
}

struct TextCase {
  const char* input;
  const char* expected;
};

// Both '/' and '\\' count as separators, whichever comes last; a trailing separator yields the
// empty string at the terminator.
TEST(FileBasename, PointsJustAfterTheLastSeparator) {
  const TextCase cases[] = {
      {"modules/corvex-hal/src/Analog", "Analog"},
      {"D:\\build\\src\\Motor", "Motor"},
      {"a/b\\c", "c"},
      {"a\\b/c", "c"},
      {"main", "main"},
      {"dir/", ""},
      {"/x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The pointer check below derives the offset from the sizes: for "dir/" the expected "" sits
    // at offset 4 - 0 = 4, the terminator.
    const char* name = logging::file_basename(c.input);
    EXPECT_STREQ(name, c.expected);
    // A pointer into the argument, not a copy.
    EXPECT_EQ(name, c.input + (std::string(c.input).size() - std::string(c.expected).size()));
  }
}

TEST(AbbreviatePath, DirectoriesBecomeTheirFirstCharacter) {
  // Read from the table: "." and empty components are dropped, each remaining directory keeps only
  // its first character followed by '.', and the last component stays whole; "../x/y" gives
  // "..x.y" because ".." keeps its first character '.'.
  const TextCase cases[] = {
      {"src/a/b", "s.a.b"},
      {"./x/y", "x.y"},
      {"/opt/tools/b", "o.t.b"},
      {"../x/y", "..x.y"},
      {"main", "main"},
      {"a//b", "a.b"},
      {"a\\b\\c", "a.b.c"},
      {"a/./b", "a.b"},
      {"dir/", "d."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(abbreviated(c.input), c.expected);
  }
}

// Relative and drive-letter paths never consult the repository root.
TEST(ShortenSourcePath, MarkersAndTheGeneralRule) {
  // Read from the table: after "corvex-" only the first letter of the next component and the final
  // name remain ("h.Analog"), after "corvex/" the rest is abbreviated ("s.m.drive"), and without a
  // marker the general abbreviation applies ("t.c.run"); "corvex-" with no name after it is no
  // marker ("a.c.b", "x.corvex-").
  const TextCase cases[] = {
      {"modules/corvex-hal/src/Analog", "h.Analog"},
      {"modules/corvex-platforms/mock/imu/src/MPU9250", "p.MPU9250"},
      {"modules/corvex-odometry/models/fused/src/fused_odometry", "o.fused_odometry"},
      {"python/corvex/step/motion/drive", "s.m.drive"},
      {"D:\\build\\modules\\corvex-hal\\src\\Motor", "h.Motor"},
      {"tools/calib/run", "t.c.run"},
      {"corvex/drive", "drive"},
      {"corvex/a//b", "a.b"},
      {"python/corvex/step/", "s"},
      {"x/corvex/", ""},
      {"modules/corvex-hal/src/corvex-x", "h.corvex-x"},
      {"a/corvex-/b", "a.c.b"},
      {"x/corvex-", "x.corvex-"},
      // "corvex/" is looked for before "corvex-", wherever each occurs.
      {"modules/corvex-hal/corvex/leaf", "leaf"},
      {"main", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(shortened(c.input), c.expected);
  }
}

TEST(DisplayPath, RelativePathsOnlyChangeTheirSeparators) {
  // The test process runs outside every checkout (see test_main), so it has no root either.
  EXPECT_EQ(logging::display_path("a\\b/c"), "a/b/c");
  // Drive-letter paths only get forward slashes.
  EXPECT_EQ(logging::display_path("C:\\x\\y"), "C:/x/y");
  EXPECT_EQ(logging::display_path(nullptr), "");
  EXPECT_EQ(logging::display_path(""), "");
  EXPECT_EQ(logging::display_path("/opt/tools/b"), "/opt/tools/b");
}

// Rows use "{root}" for the checkout that the child runs in.
struct RootedCase {
  const char* input;
  const char* display;
  const char* column;  // nullptr: depends on the temporary folder's name
};

// "{root}" alone shows as "."; "{root}-old" is a sibling folder that only shares a prefix, so it
// is not made relative.
const RootedCase rooted_cases[] = {
    {"{root}/modules/corvex-hal/src/Analog", "modules/corvex-hal/src/Analog", "h.Analog"},
    {"{root}/modules/corvex-platforms/mock/imu/src/MPU9250",
     "modules/corvex-platforms/mock/imu/src/MPU9250", "p.MPU9250"},
    {"{root}/modules/corvex-odometry/models/fused/src/fused_odometry",
     "modules/corvex-odometry/models/fused/src/fused_odometry", "o.fused_odometry"},
    {"{root}/python/corvex/step/motion/drive", "python/corvex/step/motion/drive", "s.m.drive"},
    {"D:\\build\\modules\\corvex-hal\\src\\Motor", "D:/build/modules/corvex-hal/src/Motor",
     "h.Motor"},
    {"{root}/tools/calib/run", "tools/calib/run", "t.c.run"},
    {"/opt/tools/b", "/opt/tools/b", "o.t.b"},
    {"{root}", ".", "."},
    {"{root}\\tools\\calib\\run", "tools/calib/run", "t.c.run"},
    {"{root}-old/tools/run", "{root}-old/tools/run", nullptr},
    {"tools/calib/run", "tools/calib/run", "t.c.run"},
};

// Replaces only the first "{root}"; 6 is its length.
std::string with_root(const std::string& text, const std::string& root) {
  std::string result = text;
  if (const auto at = result.find("{root}"); at != std::string::npos) {
    result.replace(at, 6, root);
  }
  return result;
}

// Runs in the child, whose working directory is inside the temporary checkout; the root comes from
// the environment variable set by the parent.
CORVEX_CHILD_SCENARIO(display_paths) {
  const std::string root = std::getenv("CHECKOUT_ROOT");
  for (const auto& c : rooted_cases) {
    const std::string input = with_root(c.input, root);
    std::cout << logging::display_path(input.c_str()) << '|' << shortened(input.c_str()) << '\n';
  }
  // The root was found once; leaving the checkout changes neither it nor the results.
  if (chdir("/") != 0) {
    // A nonzero code that the parent's exit-code assertion reports.
    return 3;
  }
  const std::string inside = root + "/tools/calib/run";
  std::cout << logging::display_path(inside.c_str()) << '|'
            << logging::find_repository_root().value_or("none") << '\n';
  return 0;
}

TEST(DisplayPath, InsideACheckoutPathsBecomeRelativeToItsRoot) {
  TempDir tmp;
  // "ws" holds a ".git" directory, which makes it the checkout root for the child started two
  // levels below it.
  const fs::path root = tmp.path() / "ws";
  fs::create_directories(root / ".git");
  fs::create_directories(root / "sub" / "dir");
  const auto child = run_child("display_paths", root / "sub" / "dir",
                               {{"CHECKOUT_ROOT", root.string()}});
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  const auto lines = child.out_lines();
  // One line per rooted case plus the final line printed after leaving the checkout.
  ASSERT_EQ(lines.size(), std::size(rooted_cases) + 1) << child.describe();
  for (std::size_t i = 0; i < std::size(rooted_cases); ++i) {
    const auto& c = rooted_cases[i];
    SCOPED_TRACE(c.input);
    const auto bar = lines[i].find('|');
    EXPECT_EQ(lines[i].substr(0, bar), with_root(c.display, root.string()));
    if (c.column != nullptr) {
      EXPECT_EQ(lines[i].substr(bar + 1), c.column);
    }
  }
  // display_path still uses the root found earlier, while a fresh find_repository_root from "/"
  // finds none.
  EXPECT_EQ(lines.back(), "tools/calib/run|none");
}

// Saves the working directory in SetUp and restores it in TearDown, which runs before tmp_ is
// destroyed, so the temporary folder is not removed while it is still the working directory.
class RepositoryRoot : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = fs::current_path(); }
  void TearDown() override { fs::current_path(saved_); }

  // A missing cwd is removed after entering it, so the working directory cannot be read.
  std::optional<std::string> root_from(const fs::path& cwd, bool remove_cwd = false) {
    fs::current_path(cwd);
    if (remove_cwd) {
      fs::remove(cwd);
    }
    return logging::find_repository_root();
  }

  TempDir tmp_;
  fs::path saved_;
};

// The nearest ancestor with a ".git" entry wins; a plain file or a symlink to a directory counts,
// a dangling symlink does not, and an unreadable working directory gives no root.
TEST_F(RepositoryRoot, NearestDirectoryHoldingAGitEntry) {
  const fs::path base = tmp_.path();
  fs::create_directories(base / "ws" / ".git");
  fs::create_directories(base / "ws" / "a" / "b");
  fs::create_directories(base / "ws" / "inner" / ".git");
  fs::create_directories(base / "ws" / "inner" / "x");
  fs::create_directories(base / "worktree" / "src");
  std::ofstream(base / "worktree" / ".git") << "gitdir: elsewhere\n";
  fs::create_directories(base / "linked" / "src");
  fs::create_directories(base / "target");
  fs::create_directory_symlink(base / "target", base / "linked" / ".git");
  fs::create_directories(base / "ws" / "dangling");
  fs::create_symlink(base / "nowhere", base / "ws" / "dangling" / ".git");
  fs::create_directories(base / "plain" / "deep");
  fs::create_directories(base / "gone");

  struct Case {
    const char* cwd;
    const char* expected;  // relative to the temporary folder; nullptr: none
    bool remove_cwd;
  };
  const Case cases[] = {
      {"ws", "ws", false},
      {"ws/a/b", "ws", false},
      {"ws/inner/x", "ws/inner", false},
      {"worktree/src", "worktree", false},
      {"linked/src", "linked", false},
      {"ws/dangling", "ws", false},
      {"plain/deep", nullptr, false},
      {"gone", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    const auto root = root_from(base / c.cwd, c.remove_cwd);
    if (c.expected == nullptr) {
      EXPECT_EQ(root, std::nullopt);
    } else {
      EXPECT_EQ(root, (base / c.expected).string());
    }
  }
}

}  // namespace
