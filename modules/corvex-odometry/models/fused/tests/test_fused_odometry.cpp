/*
 * Tests a fused odometry estimator that combines IMU headings with a kinematic body velocity,
 * driving it through scripted fakes for both inputs. The fixture shares its fakes with the
 * odometry; the fakes record calls into one event vector and fail the test on any operation the
 * odometry must not use. Parameterized suites check construction errors, how the heading reference
 * is taken at the first update, the rotation into the world frame, the blend of integrated IMU
 * velocity from the second update on, NaN propagation, reset order, log warnings and destruction
 * order. A global environment moves the working directory into a fresh temporary folder before any
 * test, so the log that LogWatch reads is written there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvex/foundation/ChassisVelocity.hpp"
#include "corvex/hal/imu/IMU.hpp"
#include "corvex/kinematics/IKinematics.hpp"
#include "corvex/odometry/IOdometry.hpp"
#include "corvex/odometry/fused/FusedOdometry.hpp"
#include "corvex/odometry/fused/FusedOdometryConfig.hpp"

namespace {

using corvex::foundation::ChassisVelocity;
using corvex::hal::imu::IIMU;
using corvex::hal::imu::IMU;
using corvex::hal::imu::TurnAxisMode;
using corvex::kinematics::IKinematics;
using corvex::odometry::IOdometry;
using corvex::odometry::fused::FusedOdometry;
using corvex::odometry::fused::FusedOdometryConfig;
using corvex::odometry::fused::wrap_angle;

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The log file lands in .zintra/logs under the working directory: keep it out of the build tree.
class ScratchDirectory : public ::testing::Environment {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, so pattern names the created directory
  // afterwards; if it fails, the assertion returns from SetUp before the directory is entered.
  void SetUp() override {
    char pattern[] = "/tmp/fused-odometry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  // Steps out of the directory before deleting it, so the process is not left with a removed
  // working directory.
  void TearDown() override {
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
};
// Registering during static initialization makes gtest run SetUp before the first test and
// TearDown after the last; gtest owns the environment, and the pointer exists only to force the
// call.
[[maybe_unused]] ::testing::Environment* const kScratch =
    ::testing::AddGlobalTestEnvironment(new ScratchDirectory);

struct LogLine {
  std::string level;
  std::string source;
  std::string message;
};

// Strips spaces only, not tabs or other whitespace; an empty or all-space string gives "".
// Example: "  warning " gives "warning".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Lines written after construction, parsed from "date | elapsed | level | source | message".
class LogWatch {
 public:
  // Records the log's size now so that later reads skip every earlier line; a log that does not
  // exist yet counts as size 0.
  LogWatch() : start_(std::filesystem::exists(kPath) ? std::filesystem::file_size(kPath) : 0) {}

  // Splits each new line on its first four " | " separators. The message is everything after the
  // fourth, so a bar inside a message stays intact. Lines with fewer separators, or whose trimmed
  // source column is not o.fused_odometry, are skipped.
  std::vector<LogLine> fusedOdometryLines() const {
    std::vector<LogLine> lines;
    std::ifstream in(kPath);
    // If the file could not be opened, the stream is already failed, so the loop reads nothing and
    // the result is empty.
    in.seekg(static_cast<std::streamoff>(start_));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> columns;
      std::size_t pos = 0;
      for (int i = 0; i < 4; ++i) {
        const std::size_t bar = line.find(" | ", pos);
        if (bar == std::string::npos) {
          break;
        }
        columns.push_back(line.substr(pos, bar - pos));
        pos = bar + 3;
      }
      if (columns.size() == 4 && trimmed(columns[3]) == "o.fused_odometry") {
        lines.push_back({trimmed(columns[2]), trimmed(columns[3]), line.substr(pos)});
      }
    }
    return lines;
  }

  // Each matching line must be at warning level; a wrong level fails the test but the message is
  // still returned, so the later comparison shows it.
  std::vector<std::string> fusedOdometryWarnings() const {
    std::vector<std::string> messages;
    for (const LogLine& line : fusedOdometryLines()) {
      EXPECT_EQ(line.level, "warning") << line.message;
      messages.push_back(line.message);
    }
    return messages;
  }

 private:
  // Relative path, resolved against the working directory that ScratchDirectory sets.
  static constexpr const char* kPath = ".zintra/logs/corvex.log";
  std::uintmax_t start_;
};

// Headings are served from a queue whose last value stays; the operations that the odometry must
// never call fail the test.
class ScriptedImu : public IMU {
 public:
  // The event vector is borrowed and must outlive the fake, because the destructor still writes
  // "~imu" into it.
  explicit ScriptedImu(std::vector<std::string>* events) : events_(events) {}
  ~ScriptedImu() override { events_->push_back("~imu"); }

  void read(float*, float*, float*) override { ADD_FAILURE() << "read called"; }
  void calibrate() override { ADD_FAILURE() << "calibrate called"; }
  // Pops only while more than one value remains, so the last heading repeats on every later read;
  // the queue must never be empty.
  float getHeading() override {
    ++heading_reads;
    const float value = headings.front();
    if (headings.size() > 1) {
      headings.pop_front();
    }
    return value;
  }
  void getAngularVelocity(float*) override { ADD_FAILURE() << "getAngularVelocity called"; }
  void getLinearAcceleration(float*) override { ADD_FAILURE() << "getLinearAcceleration called"; }
  // Writes all three components; the counter tells the tests whether the blend read the IMU.
  void getIntegratedVelocity(float* out) override {
    ++integrated_reads;
    out[0] = integrated[0];
    out[1] = integrated[1];
    out[2] = integrated[2];
  }
  void resetIntegratedVelocity() override { events_->push_back("imu.resetIntegratedVelocity"); }
  // Records the timeout in the event text, so tests can check the exact value that was passed.
  bool waitUntilReady(int timeout_ms) override {
    events_->push_back("imu.waitUntilReady(" + std::to_string(timeout_ms) + ")");
    return ready;
  }

  // A default heading of 0 lets tests that do not script headings still take a reference.
  std::deque<float> headings{0.0f};
  float integrated[3] = {0.0f, 0.0f, 0.0f};
  bool ready = true;
  int heading_reads = 0;
  int integrated_reads = 0;

 private:
  std::vector<std::string>* events_;
};

class ScriptedKinematics : public IKinematics {
 public:
  explicit ScriptedKinematics(std::vector<std::string>* events) : events_(events) {}
  ~ScriptedKinematics() override { events_->push_back("~kinematics"); }

  const char* name() const override { return "scripted"; }
  std::size_t wheelCount() const override { return 0; }
  // Returns the same scripted velocity on every call and counts the calls, so tests can check that
  // non-positive steps read nothing.
  ChassisVelocity estimateVelocity() override {
    ++estimates;
    return velocity;
  }
  void drive(const ChassisVelocity&) override { ADD_FAILURE() << "drive called"; }
  void stop() override { ADD_FAILURE() << "stop called"; }
  void reset() override { events_->push_back("kinematics.reset"); }

  ChassisVelocity velocity{1.0, 0.0, 0.0};
  int estimates = 0;

 private:
  std::vector<std::string>* events_;
};

class FusedOdometryTest : public ::testing::Test {
 protected:
  // The odometry gets shared references to the fixture's fakes, so the test can keep inspecting
  // and rescripting them after construction.
  FusedOdometry make(const FusedOdometryConfig& config = {}) {
    return FusedOdometry(imu, kinematics, config);
  }
  // With fusion off, every update uses the kinematic velocity alone, which keeps exact float
  // comparisons of position simple.
  static FusedOdometryConfig withoutBlend() {
    FusedOdometryConfig config;
    config.enable_accel_fusion = false;
    return config;
  }

  // Declared before both fakes, so it is built first and destroyed last, after the fake
  // destructors have written into it.
  std::vector<std::string> events;
  std::shared_ptr<ScriptedImu> imu = std::make_shared<ScriptedImu>(&events);
  std::shared_ptr<ScriptedKinematics> kinematics = std::make_shared<ScriptedKinematics>(&events);
};

// Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset of its vtable entry,
// and the virtual destructor takes the first two entries. Answers the slot counted with the
// destructor as slot 0.
template <class Member>
std::ptrdiff_t slotOf(Member member) {
  // A member pointer is read as its two words. Example with 8-byte pointers: an entry at vtable
  // byte offset 32 is stored as 33, and (33 - 1) / 8 - 1 = 3.
  struct {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
  } rep;
  // Fails the build on an ABI whose member pointers are not exactly two words wide.
  static_assert(sizeof(Member) == sizeof(rep));
  std::memcpy(&rep, &member, sizeof rep);
  return (rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)) - 1;
}

// Pins the vtable position of each virtual that the odometry calls through its interfaces, so
// reordering an interface shows up here rather than as a call to the wrong entry.
TEST(VirtualSlots, CrossModuleCallsKeepTheirPlaces) {
  struct Row {
    const char* operation;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
  };
  const Row rows[] = {
      {"IKinematics::estimateVelocity", slotOf(&IKinematics::estimateVelocity), 3},
      {"IKinematics::reset", slotOf(&IKinematics::reset), 6},
      {"IIMU::getHeading", slotOf(&IIMU::getHeading), 3},
      {"IIMU::getIntegratedVelocity", slotOf(&IIMU::getIntegratedVelocity), 6},
      {"IIMU::resetIntegratedVelocity", slotOf(&IIMU::resetIntegratedVelocity), 7},
      {"IIMU::waitUntilReady", slotOf(&IIMU::waitUntilReady), 8},
      {"IOdometry::update", slotOf(&IOdometry::update), 1},
      {"IOdometry::get_pose", slotOf(&IOdometry::get_pose), 2},
      {"IOdometry::get_distance_from_origin", slotOf(&IOdometry::get_distance_from_origin), 3},
      {"IOdometry::get_heading", slotOf(&IOdometry::get_heading), 4},
      {"IOdometry::get_heading_error", slotOf(&IOdometry::get_heading_error), 5},
      {"IOdometry::get_absolute_heading", slotOf(&IOdometry::get_absolute_heading), 6},
      {"IOdometry::get_path_length", slotOf(&IOdometry::get_path_length), 7},
      {"IOdometry::reset", slotOf(&IOdometry::reset), 8},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.slot, row.expected) << row.operation;
  }
}

// The range is [-pi, pi): pi itself maps to -pi. The exact checks after the table matter because
// EXPECT_DOUBLE_EQ accepts values a few ULPs apart. NaN passes through unchanged.
TEST(WrapAngle, MapsIntoHalfOpenRange) {
  struct Row {
    double input;
    double expected;
  };
  const Row rows[] = {
      {kPi, -kPi},
      {-kPi, -kPi},
      {0.0, 0.0},
      {3.5, 3.5 - 2.0 * kPi},
      {-3.5, -3.5 + 2.0 * kPi},
      {7.0, 7.0 - 2.0 * kPi},
      {-7.0, -7.0 + 2.0 * kPi},
      // Just below -pi the sum rounds up to 2*pi before pi is taken off again.
      {std::nextafter(-kPi, -10.0), kPi},
  };
  for (const Row& row : rows) {
    EXPECT_DOUBLE_EQ(wrap_angle(row.input), row.expected) << row.input;
  }
  EXPECT_EQ(wrap_angle(kPi), -kPi);
  EXPECT_EQ(wrap_angle(-kPi), -kPi);
  EXPECT_TRUE(std::isnan(wrap_angle(kNaN)));
}

struct ConstructionErrorRow {
  const char* name;
  bool with_imu;
  bool with_kinematics;
  const char* turn_axis;
  const char* message;
};

// gtest prints this name instead of the raw bytes of the parameter when a case fails.
void PrintTo(const ConstructionErrorRow& row, std::ostream* os) { *os << row.name; }

class ConstructionErrors : public FusedOdometryTest,
                           public ::testing::WithParamInterface<ConstructionErrorRow> {};

// The IMU is set to -body_y first. After each rejection it must still be -body_y, with no heading
// read and no recorded call, so validation ends before the IMU is touched. The rows fix the order
// of checks: a null IMU is reported first, then a null kinematics, then a bad axis.
TEST_P(ConstructionErrors, RejectInOrderAndLeaveTheImuAlone) {
  const ConstructionErrorRow& row = GetParam();
  imu->setYawRateAxisMode("-body_y");
  FusedOdometryConfig config;
  config.turn_axis = row.turn_axis;
  try {
    FusedOdometry odometry(row.with_imu ? imu : nullptr,
                           row.with_kinematics ? kinematics : nullptr, config);
    ADD_FAILURE() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), row.message);
  }
  EXPECT_EQ(imu->turn_axis_mode, TurnAxisMode::BODY_Y);
  EXPECT_EQ(imu->turn_axis_sign, -1.0f);
  EXPECT_EQ(imu->heading_reads, 0);
  EXPECT_EQ(events, std::vector<std::string>{});
}

// The generator turns each row's name into the test-name suffix, so names must be unique and
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionErrors,
    ::testing::Values(
        ConstructionErrorRow{"BothNull", false, false, "sideways", "imu cannot be null"},
        ConstructionErrorRow{"NullImuBadAxis", false, true, "sideways", "imu cannot be null"},
        ConstructionErrorRow{"NullKinematicsBadAxis", true, false, "sideways",
                             "kinematics cannot be null"},
        ConstructionErrorRow{"BadAxis", true, true, "sideways",
                             "Invalid turn axis mode 'sideways'. Expected one of: [-]world_z, "
                             "[-]body_x, [-]body_y, [-]body_z"},
        ConstructionErrorRow{"DoubleSign", true, true, "--z",
                             "Invalid turn axis mode '--z'. Expected one of: [-]world_z, "
                             "[-]body_x, [-]body_y, [-]body_z"}),
    [](const auto& info) { return std::string(info.param.name); });

// The axis string "-body_x" must end up on the IMU as mode BODY_X with sign -1. waitUntilReady
// must be called exactly once, with the configured timeout, and neither a heading nor a velocity
// may be read.
TEST_F(FusedOdometryTest, ConstructionAppliesTheAxisWaitsOnceAndReadsNoHeading) {
  FusedOdometryConfig config;
  config.turn_axis = "-body_x";
  config.imu_ready_timeout_ms = 250;
  FusedOdometry odometry = make(config);
  EXPECT_EQ(imu->turn_axis_mode, TurnAxisMode::BODY_X);
  EXPECT_EQ(imu->turn_axis_sign, -1.0f);
  EXPECT_EQ(events, std::vector<std::string>{"imu.waitUntilReady(250)"});
  EXPECT_EQ(imu->heading_reads, 0);
  EXPECT_EQ(kinematics->estimates, 0);
}

TEST_F(FusedOdometryTest, FreshStateAndNonPositiveStepsChangeNothing) {
  imu->headings = {2.0f};
  FusedOdometry odometry = make();
  odometry.update(0.0);
  odometry.update(-1.0);
  EXPECT_EQ(imu->heading_reads, 0);
  EXPECT_EQ(kinematics->estimates, 0);
  EXPECT_EQ(odometry.get_heading(), 0.0);
  EXPECT_EQ(odometry.get_path_length(), 0.0);
  const auto pose = odometry.get_pose();
  EXPECT_EQ(pose.position, Eigen::Vector3f::Zero());
  EXPECT_EQ(pose.heading, 0.0f);
  const auto d = odometry.get_distance_from_origin();
  EXPECT_EQ(d.forward, 0.0);
  EXPECT_EQ(d.lateral, 0.0);
  EXPECT_EQ(d.straight_line, 0.0);
  EXPECT_EQ(odometry.get_heading_error(kPi), -kPi);
  EXPECT_EQ(odometry.get_heading_error(-kPi), -kPi);
  EXPECT_DOUBLE_EQ(odometry.get_heading_error(4.0), 4.0 - 2.0 * kPi);
  // The reference is still to be taken: the IMU's 2.0 becomes heading 0.
  odometry.update(0.1);
  EXPECT_EQ(odometry.get_heading(), 0.0);
}

struct HeadingRow {
  const char* name;
  std::vector<float> headings;
  int updates;
  double heading;
  double absolute;
};

void PrintTo(const HeadingRow& row, std::ostream* os) { *os << row.name; }

class HeadingReference : public FusedOdometryTest,
                         public ::testing::WithParamInterface<HeadingRow> {};

// Besides the final heading, the test checks that the pose's float heading is the narrowed
// relative heading and that the absolute heading is the raw last reading.
TEST_P(HeadingReference, IsTakenAtTheFirstUpdate) {
  const HeadingRow& row = GetParam();
  imu->headings.assign(row.headings.begin(), row.headings.end());
  FusedOdometry odometry = make();
  for (int i = 0; i < row.updates; ++i) {
    odometry.update(0.1);
  }
  // The first update reads the IMU twice: once for the reference, once as the current heading.
  EXPECT_EQ(imu->heading_reads, row.updates + 1);
  EXPECT_DOUBLE_EQ(odometry.get_heading(), row.heading);
  EXPECT_EQ(odometry.get_pose().heading, static_cast<float>(odometry.get_heading()));
  EXPECT_DOUBLE_EQ(odometry.get_heading_error(0.0), -row.heading);
  EXPECT_EQ(odometry.get_absolute_heading(), row.absolute);
}

// In WrapsAcrossPi the reference is 3.0 and the last reading is -3.0. The difference -6 is wrapped
// by adding 2pi, giving about 0.283, while the absolute heading stays -3.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadingReference,
    ::testing::Values(
        HeadingRow{"RelativeToFirstReading", {1.0f, 1.0f, 1.5f}, 2, 0.5, 1.5},
        HeadingRow{"WrapsAcrossPi", {3.0f, 3.0f, -3.0f}, 2, 2.0 * kPi - 6.0, -3.0},
        HeadingRow{"WrapsAcrossMinusPi", {-3.0f, -3.0f, 3.0f}, 2, 6.0 - 2.0 * kPi, 3.0},
        HeadingRow{"SecondReadOfFirstUpdateIsCurrent", {1.0f, 1.25f}, 1, 0.25, 1.25}),
    [](const auto& info) { return std::string(info.param.name); });

// Both updates run at the quarter turn, because the first update's second read already returns it.
TEST_F(FusedOdometryTest, QuarterTurnMovesAlongPlusYWithPositiveLateral) {
  const float quarter = static_cast<float>(kPi / 2.0);
  imu->headings = {0.0f, quarter};
  FusedOdometry odometry = make(withoutBlend());
  odometry.update(0.1);
  odometry.update(0.1);
  const auto position = odometry.get_pose().position;
  // float(pi/2) lies slightly above pi/2, so its cosine is a tiny negative number. x must add up
  // exactly those two tiny steps, and forward stays within 1e-7 of zero.
  const float c = static_cast<float>(std::cos(odometry.get_heading()));
  EXPECT_LT(c, 0.0f);
  EXPECT_FLOAT_EQ(position.x(), 0.1f * c + 0.1f * c);
  EXPECT_FLOAT_EQ(position.y(), 0.2f);
  const auto d = odometry.get_distance_from_origin();
  EXPECT_GT(d.lateral, 0.0);
  EXPECT_NEAR(d.forward, 0.0, 1e-7);
  EXPECT_FLOAT_EQ(static_cast<float>(d.lateral), 0.2f);
  EXPECT_FLOAT_EQ(static_cast<float>(d.straight_line), 0.2f);
}

// One update's world-frame velocity as the estimator must compute it: sine and cosine of the
// heading narrowed to float, the rotation in double from those floats, narrowed again. Computing
// sine and cosine in double without narrowing moves wx or wy by a float step in many cases.
struct WorldVelocity {
  float x;
  float y;
};

// Example: at heading 0.6 with vx = 0.6 and vy = 0.8, c is about 0.8253 and s about 0.5646, giving
// wx of about 0.0435 and wy of about 0.9991.
WorldVelocity worldVelocity(double heading, double vx, double vy) {
  const double s = static_cast<double>(static_cast<float>(std::sin(heading)));
  const double c = static_cast<double>(static_cast<float>(std::cos(heading)));
  return {static_cast<float>(c * vx - s * vy), static_cast<float>(c * vy + s * vx)};
}

struct FrameRow {
  const char* name;
  float heading;
  double vx;
  double vy;
  double x;
  double y;
};

void PrintTo(const FrameRow& row, std::ostream* os) { *os << row.name; }

class WorldFrame : public FusedOdometryTest, public ::testing::WithParamInterface<FrameRow> {};

// A single update of 0.5 s at the scripted heading must move the pose by half the rotated
// velocity. The forward and lateral distances must equal world x and y, and the path must grow by
// the planar speed times the step.
TEST_P(WorldFrame, BodyVelocityIsTurnedByTheHeading) {
  const FrameRow& row = GetParam();
  imu->headings = {0.0f, row.heading};
  kinematics->velocity = {row.vx, row.vy, 5.0};
  FusedOdometry odometry = make(withoutBlend());
  odometry.update(0.5);
  const auto position = odometry.get_pose().position;
  EXPECT_NEAR(position.x(), row.x, 1e-6);
  EXPECT_NEAR(position.y(), row.y, 1e-6);
  const WorldVelocity w = worldVelocity(odometry.get_heading(), row.vx, row.vy);
  EXPECT_EQ(position.x(), 0.0f + 0.5f * w.x);
  EXPECT_EQ(position.y(), 0.0f + 0.5f * w.y);
  EXPECT_EQ(position.z(), 0.0f);
  const auto d = odometry.get_distance_from_origin();
  EXPECT_EQ(d.forward, static_cast<double>(position.x()));
  EXPECT_EQ(d.lateral, static_cast<double>(position.y()));
  // wz of the model is not used: the odometer sees only the planar speed.
  EXPECT_EQ(odometry.get_path_length(),
            0.0 + static_cast<double>(std::sqrt(w.x * w.x + w.y * w.y + 0.0f * 0.0f)) * 0.5);
  EXPECT_NEAR(odometry.get_path_length(), 0.5 * std::hypot(row.vx, row.vy), 1e-6);
  EXPECT_NEAR(d.straight_line, 0.5 * std::hypot(row.vx, row.vy), 1e-6);
  // The distance is the float length of the float position, widened only at the end.
  const float x = position.x();
  const float y = position.y();
  const float z = position.z();
  EXPECT_EQ(d.straight_line, static_cast<double>(std::sqrt(x * x + y * y + z * z)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorldFrame,
    ::testing::Values(FrameRow{"ForwardAtZero", 0.0f, 1.0, 0.0, 0.5, 0.0},
                      FrameRow{"LeftIsPlusY", 0.0f, 0.0, 1.0, 0.0, 0.5},
                      FrameRow{"ForwardAtQuarterTurn", static_cast<float>(kPi / 2), 1.0, 0.0,
                               0.0, 0.5},
                      FrameRow{"LeftAtQuarterTurn", static_cast<float>(kPi / 2), 0.0, 1.0, -0.5,
                               0.0},
                      FrameRow{"ForwardAtMinusQuarterTurn", static_cast<float>(-kPi / 2), 1.0,
                               0.0, 0.0, -0.5},
                      FrameRow{"ForwardAtHalfTurn", static_cast<float>(kPi), 2.0, 0.0, -1.0,
                               0.0},
                      FrameRow{"DiagonalAtAnOddHeading", 0.6f, 0.6, 0.8, 0.0217437, 0.4995270},
                      FrameRow{"BackAndRightAtANegativeHeading", -0.5f, -0.4, -1.3, -0.4871431,
                               -0.4745436}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlendRow {
  const char* name;
  bool fusion;
  float bemf_trust;
  float integrated_x;
  float integrated_y;
  std::optional<float> weight;  // the weight the blend must use; none: no blend at all
  float heading = 0.0f;         // of the later updates, against 0 at the first
  double vx = 1.0;
  double vy = 0.0;
};

void PrintTo(const BlendRow& row, std::ostream* os) { *os << row.name; }

class Blend : public FusedOdometryTest, public ::testing::WithParamInterface<BlendRow> {};

// The first update must not read the integrated velocity. Each later update reads it once and
// moves by a·w + (1 - a)·imu, where a is bemf_trust clamped to [0, 1]. Example with
// DefaultWithMoving: wx = 0.95·1 + 0.05·0.5 = 0.975 and wy = 0.05·(-0.25) = -0.0125.
TEST_P(Blend, StartsWithTheSecondUpdateAndClampsTheWeight) {
  const BlendRow& row = GetParam();
  imu->headings = {0.0f, row.heading};
  kinematics->velocity = {row.vx, row.vy, 0.0};
  imu->integrated[0] = row.integrated_x;
  imu->integrated[1] = row.integrated_y;
  imu->integrated[2] = 9.0f;  // never used
  FusedOdometryConfig config;
  config.enable_accel_fusion = row.fusion;
  config.bemf_trust = row.bemf_trust;
  FusedOdometry odometry = make(config);

  odometry.update(0.1);
  EXPECT_EQ(imu->integrated_reads, 0);
  const WorldVelocity w = worldVelocity(odometry.get_heading(), row.vx, row.vy);
  float x = 0.0f + 0.1f * w.x;
  float y = 0.0f + 0.1f * w.y;
  double path = 0.0 + static_cast<double>(std::sqrt(w.x * w.x + w.y * w.y)) * 0.1;
  EXPECT_EQ(odometry.get_pose().position.x(), x);
  EXPECT_EQ(odometry.get_pose().position.y(), y);
  EXPECT_EQ(odometry.get_path_length(), path);

  float wx = w.x;
  float wy = w.y;
  // With no weight the blend is off, so later updates repeat the kinematic velocity unchanged.
  if (row.weight) {
    const float a = *row.weight;
    wx = a * w.x + (1.0f - a) * row.integrated_x;
    wy = a * w.y + (1.0f - a) * row.integrated_y;
  }
  for (int i = 0; i < 2; ++i) {
    odometry.update(0.1);
    x = x + 0.1f * wx;
    y = y + 0.1f * wy;
    path = path + static_cast<double>(std::sqrt(wx * wx + wy * wy)) * 0.1;
  }
  EXPECT_EQ(imu->integrated_reads, row.weight ? 2 : 0);
  EXPECT_EQ(odometry.get_pose().position.x(), x);
  EXPECT_EQ(odometry.get_pose().position.y(), y);
  EXPECT_EQ(odometry.get_path_length(), path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Blend,
    ::testing::Values(BlendRow{"DefaultWithResting", true, 0.95f, 0.0f, 0.0f, 0.95f},
                      BlendRow{"DefaultWithMoving", true, 0.95f, 0.5f, -0.25f, 0.95f},
                      BlendRow{"DefaultWithMovingTurned", true, 0.95f, 0.5f, -0.25f, 0.95f,
                               2.5f, -0.4, -1.3},
                      BlendRow{"AboveOneIsOne", true, 1.5f, 0.5f, -0.25f, 1.0f},
                      BlendRow{"BelowZeroIsZero", true, -0.2f, 0.5f, -0.25f, 0.0f},
                      BlendRow{"ZeroStopsOnRestingImu", true, -0.2f, 0.0f, 0.0f, 0.0f},
                      BlendRow{"Disabled", false, 0.0f, 0.5f, -0.25f, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With trust 0 the IMU velocity is used alone. It is added to x as given, not turned by the
// quarter-turn heading, so x grows by 0.1 × 0.5.
TEST_F(FusedOdometryTest, BlendTakesTheImuVelocityUnrotated) {
  imu->headings = {0.0f, static_cast<float>(kPi / 2)};
  imu->integrated[0] = 0.5f;
  FusedOdometryConfig config;
  config.bemf_trust = 0.0f;
  FusedOdometry odometry = make(config);
  odometry.update(0.1);
  const float x = odometry.get_pose().position.x();
  odometry.update(0.1);
  EXPECT_EQ(odometry.get_pose().position.x(), x + 0.1f * 0.5f);
}

// A NaN step still reads the IMU twice and the kinematics once, and it makes both position and
// path NaN. Reset clears the position but keeps the NaN odometer. The first update after the reset
// starts from a fresh reference at heading 0, so x becomes exactly 0.1.
TEST_F(FusedOdometryTest, NaNStepPoisonsUntilResetExceptTheOdometer) {
  FusedOdometry odometry = make();
  odometry.update(kNaN);
  EXPECT_EQ(imu->heading_reads, 2);
  EXPECT_EQ(kinematics->estimates, 1);
  EXPECT_TRUE(std::isnan(odometry.get_pose().position.x()));
  EXPECT_TRUE(std::isnan(odometry.get_path_length()));
  // It counted as a step: the next one blends.
  odometry.update(0.1);
  EXPECT_EQ(imu->integrated_reads, 1);
  odometry.reset();
  EXPECT_EQ(odometry.get_pose().position, Eigen::Vector3f::Zero());
  EXPECT_EQ(odometry.get_distance_from_origin().straight_line, 0.0);
  EXPECT_TRUE(std::isnan(odometry.get_path_length()));
  odometry.update(0.1);
  EXPECT_EQ(odometry.get_pose().position.x(), 0.1f);
}

// The first update uses no trust and stays finite. From the second update the NaN weight enters
// the blend, so even z, which stays 0 without the blend, turns NaN.
TEST_F(FusedOdometryTest, NaNTrustPoisonsFromTheSecondUpdate) {
  FusedOdometryConfig config;
  config.bemf_trust = std::numeric_limits<float>::quiet_NaN();
  FusedOdometry odometry = make(config);
  odometry.update(0.1);
  EXPECT_EQ(odometry.get_pose().position.x(), 0.1f);
  EXPECT_EQ(odometry.get_path_length(), 0.1);
  odometry.update(0.1);
  EXPECT_TRUE(std::isnan(odometry.get_pose().position.x()));
  EXPECT_TRUE(std::isnan(odometry.get_pose().position.z()));
  EXPECT_TRUE(std::isnan(odometry.get_path_length()));
}

// Reset must wait for the IMU, reset the kinematics and then the integrated velocity, in that
// order. It reapplies the configured -body_x, overriding the body_y set on the IMU just before. It
// zeroes the heading and position but keeps the path length and the last absolute heading.
TEST_F(FusedOdometryTest, ResetReturnsToOriginKeepsOdometerAndRetakesReference) {
  imu->headings = {1.0f, 1.0f, 1.5f};
  FusedOdometryConfig config;
  config.turn_axis = "-body_x";
  config.imu_ready_timeout_ms = 40;
  FusedOdometry odometry = make(config);
  odometry.update(0.1);
  odometry.update(0.1);
  ASSERT_DOUBLE_EQ(odometry.get_heading(), 0.5);
  const double path = odometry.get_path_length();
  ASSERT_GT(path, 0.0);

  imu->setYawRateAxisMode("body_y");
  events.clear();
  odometry.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"imu.waitUntilReady(40)", "kinematics.reset",
                                              "imu.resetIntegratedVelocity"}));
  EXPECT_EQ(imu->turn_axis_mode, TurnAxisMode::BODY_X);
  EXPECT_EQ(imu->turn_axis_sign, -1.0f);
  EXPECT_EQ(odometry.get_heading(), 0.0);
  EXPECT_EQ(odometry.get_pose().position, Eigen::Vector3f::Zero());
  EXPECT_EQ(odometry.get_distance_from_origin().straight_line, 0.0);
  EXPECT_EQ(odometry.get_path_length(), path);
  EXPECT_EQ(odometry.get_absolute_heading(), 1.5);

  // The first update after the reset is a first update again: new reference, no blend.
  imu->headings = {2.0f};
  // The integrated-read count is saved here, so the check below proves that the first update after
  // reset does not blend.
  const int integrated_reads = imu->integrated_reads;
  odometry.update(0.1);
  EXPECT_EQ(odometry.get_heading(), 0.0);
  EXPECT_EQ(imu->integrated_reads, integrated_reads);
  EXPECT_EQ(odometry.get_pose().position.x(), 0.1f);
  EXPECT_EQ(odometry.get_path_length(), path + 0.1);
  EXPECT_EQ(odometry.get_absolute_heading(), 2.0);
}

struct WarningRow {
  const char* name;
  bool ready;
  int timeout_ms;
  std::vector<std::string> at_construction;
  std::vector<std::string> at_reset;
};

void PrintTo(const WarningRow& row, std::ostream* os) { *os << row.name; }

class Warnings : public FusedOdometryTest, public ::testing::WithParamInterface<WarningRow> {};

// Each LogWatch is made just before its action, so it sees only that action's lines. Reset always
// logs "reset to origin", after the not-ready warning when there is one. The timeout appears
// exactly as configured, including a negative value.
TEST_P(Warnings, AreWrittenFromTheFusedOdometrySource) {
  const WarningRow& row = GetParam();
  imu->ready = row.ready;
  FusedOdometryConfig config;
  config.imu_ready_timeout_ms = row.timeout_ms;
  const LogWatch construction;
  FusedOdometry odometry = make(config);
  EXPECT_EQ(construction.fusedOdometryWarnings(), row.at_construction);
  const LogWatch reset;
  odometry.reset();
  EXPECT_EQ(reset.fusedOdometryWarnings(), row.at_reset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Warnings,
    ::testing::Values(
        WarningRow{"Ready", true, 1000, {}, {"FusedOdometry::reset to origin"}},
        WarningRow{"NeverReady",
                   false,
                   1000,
                   {"FusedOdometry::ctor - IMU not ready after 1000ms timeout, proceeding anyway"},
                   {"FusedOdometry::reset - IMU not ready after 1000ms timeout, proceeding anyway",
                    "FusedOdometry::reset to origin"}},
        WarningRow{"NeverReadyNegativeTimeout",
                   false,
                   -5,
                   {"FusedOdometry::ctor - IMU not ready after -5ms timeout, proceeding anyway"},
                   {"FusedOdometry::reset - IMU not ready after -5ms timeout, proceeding anyway",
                    "FusedOdometry::reset to origin"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the fixture's pointers are moved out they are null, so the odometry holds the last
// references to the fakes. Clearing the events after construction drops the wait call, leaving
// only the two destructor events, whose order is checked.
TEST_F(FusedOdometryTest, ReleasesKinematicsBeforeImu) {
  {
    FusedOdometry odometry(std::move(imu), std::move(kinematics), FusedOdometryConfig{});
    events.clear();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"~kinematics", "~imu"}));
}

}  // namespace
