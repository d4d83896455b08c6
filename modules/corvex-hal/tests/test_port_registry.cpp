/*
 * Tests the port registries: the PortSet itself, the claim and release functions of the four
 * kinds, the warning each kind logs on a repeated claim, ConstructorPortClaim, and per-file log
 * filters. Registries and the log persist across tests, so each test counts log lines before
 * acting and releases every port it claims.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "LogFile.hpp"
#include "PortSet.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "logging/Logging.hpp"

namespace {

namespace hal = corvex::hal;
using corvex::testing::logLines;

// Port -7 shows that negative ports are stored, and erasing the never-held 5 disturbs no other
// entry.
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
  bool (*claim)(int);
  void (*release)(int);
  // The file name that a file filter names, and the shortened source column.
  const char* file;
  const char* column;
};

// One row per registry kind, used as the parameter of the kind-wide tests and walked in the loops.
const Kind kKinds[] = {
    {"Analog", hal::claimAnalogPort, hal::releaseAnalogPort, "Analog", "h.Analog"},
    {"Digital", hal::claimDigitalPort, hal::releaseDigitalPort, "Digital", "h.Digital"},
    {"Motor", hal::claimMotorPort, hal::releaseMotorPort, "Motor", "h.Motor"},
    {"Servo", hal::claimServoPort, hal::releaseServoPort, "Servo", "h.Servo"},
};

// Rebuilds the exact text of each kind's warning, e.g. "Motor port 3 is already in use!".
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
  // Earlier lines with this text stay in the log, so the counts below are relative to this one.
  const std::size_t before = logLines(warning).size();

  kind.claim(port);
  EXPECT_EQ(logLines(warning).size(), before);
  kind.claim(port);
  const auto lines = logLines(warning);
  ASSERT_EQ(lines.size(), before + 1);
  const std::string& line = lines.back();
  // The warning level and the kind's shortened source column must appear, showing that the kind's
  // own file path was passed.
  EXPECT_NE(line.find(std::string("| warning  | ") + kind.column + " "), std::string::npos) << line;
  // The line must end with "| " and the message, which are its last warning.size() + 2 characters.
  EXPECT_EQ(line.substr(line.size() - warning.size() - 2), "| " + warning);

  // One release frees the port for both holders.
  kind.release(port);
  // After that single release this claim logs no new warning.
  kind.claim(port);
  EXPECT_EQ(logLines(warning).size(), before + 1);
  kind.release(port);
  kind.release(port);
}

TEST_P(PortRegistryTest, ClaimTellsWhetherThePortWasFree) {
  const Kind& kind = GetParam();
  const int port = 6;
  EXPECT_TRUE(kind.claim(port));
  EXPECT_FALSE(kind.claim(port));
  kind.release(port);
  EXPECT_TRUE(kind.claim(port));
  kind.release(port);
}

struct ConstructorCase {
  const char* name;
  bool held_before;      // another live device holds the port
  bool completes;        // the constructor reaches keep()
  bool held_afterwards;  // the port is still held when the constructor is over
};

class ConstructorClaimTest : public ::testing::TestWithParam<ConstructorCase> {};

// Whether a port is held shows in the claim that follows: false when it was.
TEST_P(ConstructorClaimTest, FailedConstructorGivesBackOnlyItsOwnClaim) {
  // Each kind runs the same case on port 7; the claim after the try block returns true only if
  // nothing still holds the port.
  const ConstructorCase& c = GetParam();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const int port = 7;
    if (c.held_before) kind.claim(port);
    try {
      hal::ConstructorPortClaim claim(kind.claim, kind.release, port);
      if (!c.completes) throw std::runtime_error("constructor failed");
      claim.keep();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(kind.claim(port), !c.held_afterwards);
    kind.release(port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructorClaimTest,
    ::testing::Values(ConstructorCase{"CompletedKeepsTheClaim", false, true, true},
                      ConstructorCase{"FailedReleasesTheClaim", false, false, false},
                      ConstructorCase{"FailedLeavesAnotherHoldersClaim", true, false, true},
                      ConstructorCase{"CompletedOnAHeldPortKeepsIt", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PortRegistryTest, FileFilterOfTheKindSilencesOnlyThatKind) {
  logging::set_file_level(GetParam().file, logging::Level::error);
  const int port = 4;
  for (const Kind& kind : kKinds) {
    const std::size_t before = logLines(warningFor(kind, port)).size();
    kind.claim(port);
    kind.claim(port);
    kind.release(port);
    // Only the kind whose file is filtered to error loses its warning; the others log one line
    // each.
    const std::size_t expected = before + (std::string(kind.name) == GetParam().name ? 0 : 1);
    EXPECT_EQ(logLines(warningFor(kind, port)).size(), expected) << kind.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortRegistryTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Port 2, claimed once in each kind, logs no warning, as each kind has its own set.
TEST(PortRegistriesTest, KindsAreIndependent) {
  const int port = 2;
  for (const Kind& kind : kKinds) kind.claim(port);
  for (const Kind& kind : kKinds) {
    EXPECT_TRUE(logLines(warningFor(kind, port)).empty()) << kind.name;
    kind.release(port);
  }
}

// Releasing a port that was never claimed, or releasing it twice, leaves claims working with no
// warning.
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
