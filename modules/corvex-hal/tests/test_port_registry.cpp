#include <gtest/gtest.h>

#include <string>

#include "LogFile.hpp"
#include "PortSet.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "logging/Logging.hpp"

namespace {

namespace hal = corvex::hal;
using corvex::testing::logLines;

TEST(PortSetTest, RecordsEachPortOnceAndOneEraseFreesIt) {
  hal::detail::PortSet ports;
  EXPECT_TRUE(ports.insert(2));
  EXPECT_FALSE(ports.insert(2));
  EXPECT_TRUE(ports.insert(-7));
  ports.erase(2);
  EXPECT_TRUE(ports.insert(2));
  ports.erase(5);
  EXPECT_FALSE(ports.insert(-7));
}

struct Kind {
  const char* name;
  void (*claim)(int);
  void (*release)(int);
  // The file name that a file filter names, and the shortened source column.
  const char* file;
  const char* column;
};

const Kind kKinds[] = {
    {"Analog", hal::claimAnalogPort, hal::releaseAnalogPort, "Analog", "h.Analog"},
    {"Digital", hal::claimDigitalPort, hal::releaseDigitalPort, "Digital", "h.Digital"},
    {"Motor", hal::claimMotorPort, hal::releaseMotorPort, "Motor", "h.Motor"},
    {"Servo", hal::claimServoPort, hal::releaseServoPort, "Servo", "h.Servo"},
};

std::string warningFor(const Kind& kind, int port) {
  return std::string(kind.name) + " port " + std::to_string(port) + " is already in use!";
}

class PortRegistryTest : public ::testing::TestWithParam<Kind> {
 protected:
  void TearDown() override { logging::clear_filters(); }
};

TEST_P(PortRegistryTest, SecondClaimWarnsFromTheKindsFileUntilReleased) {
  const Kind& kind = GetParam();
  const int port = 3;
  const std::string warning = warningFor(kind, port);
  const std::size_t before = logLines(warning).size();

  kind.claim(port);
  EXPECT_EQ(logLines(warning).size(), before);
  kind.claim(port);
  const auto lines = logLines(warning);
  ASSERT_EQ(lines.size(), before + 1);
  const std::string& line = lines.back();
  EXPECT_NE(line.find(std::string("| warning  | ") + kind.column + " "), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - warning.size() - 2), "| " + warning);

  // One release frees the port for both holders.
  kind.release(port);
  kind.claim(port);
  EXPECT_EQ(logLines(warning).size(), before + 1);
  kind.release(port);
  kind.release(port);
}

TEST_P(PortRegistryTest, FileFilterOfTheKindSilencesOnlyThatKind) {
  logging::set_file_level(GetParam().file, logging::Level::error);
  const int port = 4;
  for (const Kind& kind : kKinds) {
    const std::size_t before = logLines(warningFor(kind, port)).size();
    kind.claim(port);
    kind.claim(port);
    kind.release(port);
    const std::size_t expected = before + (std::string(kind.name) == GetParam().name ? 0 : 1);
    EXPECT_EQ(logLines(warningFor(kind, port)).size(), expected) << kind.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortRegistryTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortRegistriesTest, KindsAreIndependent) {
  const int port = 2;
  for (const Kind& kind : kKinds) kind.claim(port);
  for (const Kind& kind : kKinds) {
    EXPECT_TRUE(logLines(warningFor(kind, port)).empty()) << kind.name;
    kind.release(port);
  }
}

TEST(PortRegistriesTest, ReleaseOfAnUnclaimedPortChangesNothing) {
  const int port = 5;
  const Kind& kind = kKinds[0];
  kind.release(port);
  kind.claim(port);
  kind.release(port);
  kind.release(port);
  kind.claim(port);
  EXPECT_TRUE(logLines(warningFor(kind, port)).empty());
  kind.release(port);
}

}  // namespace
