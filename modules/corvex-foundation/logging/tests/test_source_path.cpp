/*
 * Checks at compile time that SourcePathText drops only the final component's extension. At run
 * time it checks that CORVEX_SOURCE_PATH is this file's path without ".cpp", with one storage
 * shared by every use.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "logging/SourcePath.hpp"

namespace {

// N, the literal's size including its terminator, is passed on as SourcePathText's template
// argument.
template <std::size_t N>
constexpr bool strips(const char (&file)[N], std::string_view expected) {
  const logging::detail::SourcePathText<N> text{file};
  return std::string_view(text.text) == expected;
}

static_assert(strips("/ws/modules/corvex-hal/src/Analog.cpp", "/ws/modules/corvex-hal/src/Analog"));
// Only the last extension goes; dots in a directory name and a leading dot in the file name are
// kept, as the next cases show.
static_assert(strips("x.tar.gz", "x.tar"));
static_assert(strips("dir.d/name", "dir.d/name"));
static_assert(strips("dir/.hidden", "dir/.hidden"));
static_assert(strips("C:\\src\\Motor.cpp", "C:\\src\\Motor"));
static_assert(strips("C:\\src.d\\Motor", "C:\\src.d\\Motor"));
static_assert(strips("name", "name"));

// Computed by the compiler, so it also serves constant initialisation.
constexpr const char* this_file = CORVEX_SOURCE_PATH;
static_assert(std::string_view(this_file).ends_with("logging/tests/test_source_path"));

TEST(SourcePath, IsThisFilesPathWithoutItsExtension) {
  const std::string file = __FILE__;
  EXPECT_EQ(CORVEX_SOURCE_PATH, file.substr(0, file.size() - std::string_view(".cpp").size()));
  // Every use in a file yields the same storage.
  EXPECT_EQ(static_cast<const void*>(CORVEX_SOURCE_PATH), static_cast<const void*>(this_file));
}

}  // namespace
