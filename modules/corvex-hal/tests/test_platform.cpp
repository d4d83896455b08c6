/*
 * Checks the text forms of components, statuses and probe results, the copy made by
 * failedComponents, ProbeFailedError, and the mock probe. Parameterised suites name each test by
 * its case label. The mock's forced-failure flags are process-wide, so every probe test clears
 * them before and after. The requireHealthy tests also start logging, so they run in a scratch
 * working directory that is removed afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvex/hal/platform/Platform.hpp"
#include "logging/Logging.hpp"

namespace {

using corvex::hal::platform::Component;
using corvex::hal::platform::componentName;
using corvex::hal::platform::ComponentStatus;
using corvex::hal::platform::Platform;
using corvex::hal::platform::ProbeFailedError;
using corvex::hal::platform::ProbeOptions;
using corvex::hal::platform::ProbeResult;
using corvex::hal::platform::statusText;

// Casts any byte to Component, including values with no named enumerator, so that the "unknown"
// paths can be reached.
Component raw(std::uint8_t value) { return static_cast<Component>(value); }

struct NameCase {
  std::uint8_t value;
  const char* name;
};

class ComponentNameTest : public testing::TestWithParam<NameCase> {};

// Covers the three named values and a sample of bytes past them, at 3, 128 and 255.
TEST_P(ComponentNameTest, NamesEveryEightBitValue) {
  EXPECT_STREQ(componentName(raw(GetParam().value)), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Values, ComponentNameTest,
                         testing::Values(NameCase{0, "stm32_bridge"}, NameCase{1, "imu"},
                                         NameCase{2, "motors"}, NameCase{3, "unknown"},
                                         NameCase{128, "unknown"}, NameCase{255, "unknown"}));

struct TextCase {
  const char* label;
  // Brace-initialised as {ok, components}; the cases set ok independently of the entries.
  ProbeResult result;
  std::string summary;
};

class SummaryTest : public testing::TestWithParam<TextCase> {};

TEST_P(SummaryTest, WritesHeaderAndOneLinePerEntry) {
  EXPECT_EQ(GetParam().result.summary(), GetParam().summary);
}

// With no entries the summary is just the header line, and a detail holding braces, quotes or a
// newline is copied unchanged.
INSTANTIATE_TEST_SUITE_P(
    Reports, SummaryTest,
    testing::Values(
        TextCase{"NoEntriesOk", {true, {}}, "Platform probe: OK\n"},
        TextCase{"NoEntriesFailed", {false, {}}, "Platform probe: FAILED\n"},
        TextCase{"MockImuForced",
                 {false,
                  {{Component::STM32_BRIDGE, true, "mock: ok"},
                   {Component::IMU, false, "mock: forced failure"},
                   {Component::MOTORS, true, "mock: ok"}}},
                 "Platform probe: FAILED\n  - stm32_bridge: ok (mock: ok)\n"
                 "  - imu: FAIL (mock: forced failure)\n  - motors: ok (mock: ok)\n"},
        // ok is the probe's verdict and is not recomputed from the entries.
        TextCase{"FailedEntryNotRequired",
                 {true, {{Component::MOTORS, false, "mock: forced failure"}}},
                 "Platform probe: OK\n  - motors: FAIL (mock: forced failure)\n"},
        TextCase{"EmptyDetail",
                 {true, {{Component::IMU, true, ""}, {Component::MOTORS, false, ""}}},
                 "Platform probe: OK\n  - imu: ok\n  - motors: FAIL\n"},
        TextCase{"UnknownComponent",
                 {false, {{raw(3), false, "x"}, {raw(255), true, ""}}},
                 "Platform probe: FAILED\n  - unknown: FAIL (x)\n  - unknown: ok\n"},
        TextCase{"DetailVerbatim",
                 {true, {{Component::IMU, true, "it's {} (odd)\nline"}}},
                 "Platform probe: OK\n  - imu: ok (it's {} (odd)\nline)\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// Statuses come from a call, not from braces inside the case: GCC 12 at -O3 reports a false
// -Wmaybe-uninitialized for a string nested two aggregates deep in a temporary.
ComponentStatus makeStatus(Component component, bool ok, const char* detail) {
  return {component, ok, detail};
}

struct StatusCase {
  const char* label;
  ComponentStatus status;
  std::string text;
};

class StatusTextTest : public testing::TestWithParam<StatusCase> {};

// Expected form: <ComponentStatus name ok=True|False detail='...'>, with the detail part absent
// when the detail is empty.
TEST_P(StatusTextTest, MatchesPythonRepr) {
  EXPECT_EQ(statusText(GetParam().status), GetParam().text);
}

// The last case shows that an apostrophe in the detail is written as is, giving 'a'b'.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTextTest,
    testing::Values(
        StatusCase{"Ok", makeStatus(Component::IMU, true, "mock: ok"),
                   "<ComponentStatus imu ok=True detail='mock: ok'>"},
        StatusCase{"Failed", makeStatus(Component::STM32_BRIDGE, false, "mock: forced failure"),
                   "<ComponentStatus stm32_bridge ok=False detail='mock: forced failure'>"},
        StatusCase{"EmptyDetail", makeStatus(Component::MOTORS, false, ""),
                   "<ComponentStatus motors ok=False>"},
        StatusCase{"UnknownComponent", makeStatus(raw(9), true, ""),
                   "<ComponentStatus unknown ok=True>"},
        StatusCase{"QuotesNotEscaped", makeStatus(Component::IMU, true, "a'b"),
                   "<ComponentStatus imu ok=True detail='a'b'>"}),
    [](const auto& info) { return std::string(info.param.label); });

// Reduces statuses to their components, in order, so that a whole sequence compares in one
// EXPECT_EQ.
std::vector<Component> componentsOf(const std::vector<ComponentStatus>& statuses) {
  std::vector<Component> out;
  for (const auto& s : statuses) out.push_back(s.component);
  return out;
}

// With ok true yet two entries failing, only those two come back, in their original order.
TEST(ProbeResultTest, FailedComponentsCopiesFailedEntriesInOrder) {
  ProbeResult result{true,
                     {{Component::MOTORS, false, "m"},
                      {Component::IMU, true, "i"},
                      {Component::STM32_BRIDGE, false, "s"}}};
  std::vector<ComponentStatus> failed = result.failedComponents();
  EXPECT_EQ(componentsOf(failed),
            (std::vector<Component>{Component::MOTORS, Component::STM32_BRIDGE}));
  EXPECT_EQ(failed[1].detail, "s");

  // Editing the returned copy must not reach the result it came from.
  failed[0].detail = "changed";
  EXPECT_EQ(result.components[0].detail, "m");
}

TEST(ProbeResultTest, FailedComponentsEmptyWhenNoneFailed) {
  EXPECT_TRUE((ProbeResult{false, {{Component::IMU, true, ""}}}).failedComponents().empty());
  // A default ProbeResult has no entries at all, so nothing can fail.
  EXPECT_TRUE(ProbeResult{}.failedComponents().empty());
}

// what() is the summary of the kept result, for the error, for its copy and for the
// std::runtime_error base alike.
TEST(ProbeFailedErrorTest, MessageIsSummaryAndReportIsKept) {
  const ProbeResult report{false, {{Component::IMU, false, "mock: forced failure"}}};
  const ProbeFailedError error(report);
  EXPECT_EQ(std::string(error.what()), report.summary());
  ASSERT_EQ(error.result.components.size(), 1u);
  EXPECT_EQ(error.result.components[0].detail, "mock: forced failure");

  const ProbeFailedError copy(error);
  EXPECT_STREQ(copy.what(), error.what());
  EXPECT_EQ(copy.result.summary(), report.summary());

  const std::runtime_error& base = error;
  EXPECT_EQ(std::string(base.what()), report.summary());
}

// The forced-failure flags are process-wide: every test starts and ends with them cleared.
class MockProbeTest : public testing::Test {
 protected:
  // Cleared here as well as in TearDown, so a flag left by a failing test elsewhere cannot leak
  // in.
  void SetUp() override { Platform::clearMockProbeFailures(); }
  void TearDown() override { Platform::clearMockProbeFailures(); }
};

// One probe run: the components forced to fail, the options, and the verdict the probe must give.
struct ProbeCase {
  const char* label;
  std::vector<Component> forced;
  ProbeOptions options;
  bool ok;
};

// Sets only the three requirement flags; the timeouts keep their defaults.
ProbeOptions options(bool stm32, bool imu, bool motors) {
  ProbeOptions o;
  o.require_stm32 = stm32;
  o.require_imu = imu;
  o.require_motors = motors;
  return o;
}

// Sets all three timeouts to one value and leaves the requirement flags at their defaults.
ProbeOptions withTimeouts(int ms) {
  ProbeOptions o;
  o.stm32_timeout_ms = ms;
  o.imu_timeout_ms = ms;
  o.motor_timeout_ms = ms;
  return o;
}

class MockProbeCaseTest : public MockProbeTest, public testing::WithParamInterface<ProbeCase> {};

// Whatever is required, the probe lists all three components in fixed order, and only the forced
// ones fail, with detail "mock: forced failure".
TEST_P(MockProbeCaseTest, OnlyRequiredForcedFailuresFailTheProbe) {
  const ProbeCase& c = GetParam();
  for (Component component : c.forced) Platform::setMockProbeFailure(component, true);

  const ProbeResult result = Platform::probe(c.options);

  EXPECT_EQ(result.ok, c.ok);
  ASSERT_EQ(componentsOf(result.components),
            (std::vector<Component>{Component::STM32_BRIDGE, Component::IMU, Component::MOTORS}));
  for (const ComponentStatus& status : result.components) {
    const bool forced =
        std::find(c.forced.begin(), c.forced.end(), status.component) != c.forced.end();
    EXPECT_EQ(status.ok, !forced) << componentName(status.component);
    EXPECT_EQ(status.detail, forced ? "mock: forced failure" : "mock: ok");
  }
}

// By default STM32 and IMU are required and motors are not. Zero or negative timeouts change no
// verdict, so a forced IMU still fails the probe at -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MockProbeCaseTest,
    testing::Values(
        ProbeCase{"NothingForced", {}, ProbeOptions{}, true},
        ProbeCase{"MotorsNotRequiredByDefault", {Component::MOTORS}, ProbeOptions{}, true},
        ProbeCase{"MotorsRequired", {Component::MOTORS}, options(true, true, true), false},
        ProbeCase{"ImuRequiredByDefault", {Component::IMU}, ProbeOptions{}, false},
        ProbeCase{"Stm32RequiredByDefault", {Component::STM32_BRIDGE}, ProbeOptions{}, false},
        ProbeCase{"Stm32NotRequired", {Component::STM32_BRIDGE}, options(false, true, false), true},
        ProbeCase{"AllForcedNoneRequired",
                  {Component::STM32_BRIDGE, Component::IMU, Component::MOTORS},
                  options(false, false, false), true},
        ProbeCase{"ZeroTimeoutsIgnored", {}, withTimeouts(0), true},
        ProbeCase{"NegativeTimeoutsIgnored", {Component::IMU}, withTimeouts(-1), false}),
    [](const auto& info) { return std::string(info.param.label); });

// Setting IMU back to false leaves MOTORS forced; clearMockProbeFailures then clears every flag,
// including STM32_BRIDGE, which was set just before it.
TEST_F(MockProbeTest, SettingFalseClearsOnlyThatFlag) {
  Platform::setMockProbeFailure(Component::IMU, true);
  Platform::setMockProbeFailure(Component::MOTORS, true);
  Platform::setMockProbeFailure(Component::IMU, false);
  EXPECT_EQ(componentsOf(Platform::probe(ProbeOptions{}).failedComponents()),
            (std::vector<Component>{Component::MOTORS}));

  Platform::setMockProbeFailure(Component::STM32_BRIDGE, true);
  Platform::clearMockProbeFailures();
  EXPECT_TRUE(Platform::probe(ProbeOptions{}).failedComponents().empty());
}

TEST_F(MockProbeTest, ComponentsOutsideTheMockChangeNoFlag) {
  // Bytes 3, 7 and 255 name no mock component, so even with every component required the probe
  // stays ok.
  for (std::uint8_t value : {3, 7, 255}) Platform::setMockProbeFailure(raw(value), true);
  const ProbeResult result = Platform::probe(options(true, true, true));
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.failedComponents().empty());
}

// Starting logging creates its folder in the working directory; keep it out of the build tree.
class RequireHealthyTest : public MockProbeTest {
 protected:
  void SetUp() override {
    MockProbeTest::SetUp();
    // The directory name carries the process id, so parallel test processes get separate scratch
    // folders.
    previous_ = std::filesystem::current_path();
    scratch_ = std::filesystem::temp_directory_path() /
               ("corvex_hal_platform_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch_);
    std::filesystem::current_path(scratch_);
  }
  // Filters are reset so that the off level set by a test does not reach later tests. The scratch
  // folder is removed only after the working directory has been restored.
  void TearDown() override {
    logging::clear_filters();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(scratch_);
    MockProbeTest::TearDown();
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path scratch_;
};

TEST_F(RequireHealthyTest, ThrowsWithTheReportEvenWhenLoggingIsFilteredOff) {
  // With every log level filtered off, the failure must still be thrown with its full report.
  logging::set_global_level(logging::Level::off);
  Platform::setMockProbeFailure(Component::IMU, true);
  // A separate probe with the same flags gives the summary that the error message must equal.
  const ProbeResult expected = Platform::probe(ProbeOptions{});
  try {
    Platform::requireHealthy(ProbeOptions{});
    FAIL() << "requireHealthy returned for a failed probe";
  } catch (const ProbeFailedError& error) {
    EXPECT_EQ(std::string(error.what()), expected.summary());
    EXPECT_FALSE(error.result.ok);
    // The report keeps all three entries, not only the failed one.
    EXPECT_EQ(error.result.components.size(), 3u);
  }
}

TEST_F(RequireHealthyTest, ReturnsWhenOnlyUnrequiredComponentsFail) {
  // Motors are not required by default, so their failure alone returns normally; with nothing
  // required, even all three forced failures return normally.
  Platform::setMockProbeFailure(Component::MOTORS, true);
  EXPECT_NO_THROW(Platform::requireHealthy(ProbeOptions{}));
  Platform::setMockProbeFailure(Component::STM32_BRIDGE, true);
  Platform::setMockProbeFailure(Component::IMU, true);
  EXPECT_NO_THROW(Platform::requireHealthy(options(false, false, false)));
}

}  // namespace
