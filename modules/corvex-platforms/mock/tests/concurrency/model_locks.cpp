#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LogFile.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "corvex/hal/motor/Motor.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"
#include "corvex/platforms/mock/Simulator.hpp"

namespace {

using namespace corvex::platforms::mock;
using corvex::hal::motor::Motor;
using corvex::hal::motor::MotorCalibration;

// Starts every worker at once and joins them all.
void runTogether(const std::vector<std::function<void()>>& workers) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(workers.size());
  for (const auto& work : workers) {
    threads.emplace_back([&go, &work] {
      while (!go.load()) std::this_thread::yield();
      work();
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
}

TEST(ModelConcurrencyTest, FirstUseFromManyThreadsBuildsOneModel) {
  constexpr int kThreads = 8;
  std::vector<MockHardware*> seen(kThreads, nullptr);
  std::vector<std::function<void()>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&seen, i] { seen[i] = &MockHardware::instance(); });
  }
  runTogether(workers);
  for (MockHardware* model : seen) EXPECT_EQ(model, &MockHardware::instance());
}

// Writers pair FORWARD with even values and REVERSE with odd ones; a slot read under the
// state mutex must always hold one writer's whole command.
bool consistent(const MockMotorState& slot) {
  if (slot.mode == STOP) return slot.value == 0;
  if (slot.mode == FORWARD) return slot.value % 2 == 0;
  return slot.mode == REVERSE && slot.value % 2 == 1;
}

class ModelCommandsTest : public ::testing::TestWithParam<bool> {};

// With a simulator attached every call into it must be under sim_mutex, never together with
// state_mutex; without one the same calls skip it.
TEST_P(ModelCommandsTest, CommandsAndReadingsFromManyThreads) {
  MockHardware hw;
  if (GetParam()) {
    auto sim = std::make_unique<Simulator>();
    sim->sensors[1] = SimSensor{SimSensorType::IR_DISTANCE, 0.0f, 0.0f, 0.0f, 80.0f};
    hw.attachSimulator(std::move(sim));
  }
  constexpr int kRounds = 2000;
  std::atomic<int> torn{0};
  std::atomic<int> out_of_range{0};
  runTogether({
      [&] {
        for (int i = 0; i < kRounds; ++i) hw.setMotor(i % 4, FORWARD, 2u * i);
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) hw.setMotor(i % 4, REVERSE, 2u * i + 1);
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          hw.setMotorVelocity(i % 4, i % 2 == 0 ? 2 * i : -(2 * i + 1));
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) hw.setMotor(i % 4, STOP, 0);
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard<std::mutex> lock(hw.state_mutex);
          for (const MockMotorState& slot : hw.motors) {
            if (!consistent(slot)) ++torn;
          }
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          // Port 1 carries the simulated IR sensor when one is attached.
          const std::uint8_t port = i % 2 == 0 ? 0 : 2 + i % 4;
          const std::uint16_t reading = hw.readAnalog(port);
          if (reading < 511 || reading > 512) ++out_of_range;
          hw.readAnalog(1);
          hw.readDigital(i % 16);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          hw.getGyroZ();
          hw.getMotorBemf(i % 4);
          hw.getMotorPosition(i % 4);
          hw.advanceSimulation();
          hw.getOdometryPose();
          hw.getYawRate();
          hw.hasSimulator();
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          hw.getAccelX();
          hw.getMagZ();
          hw.addNoise(1.0f);
          hw.setServo(i % 4, ENABLED, static_cast<std::uint16_t>(i));
        }
      },
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(out_of_range.load(), 0);
  for (const MockMotorState& slot : hw.motors) EXPECT_TRUE(consistent(slot));
}

INSTANTIATE_TEST_SUITE_P(Simulator, ModelCommandsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Attached" : "None"; });

// The motor-safety watcher calls disableAll without the interpreter lock while Python threads
// drive motors.
TEST(ModelConcurrencyTest, DisableAllAgainstMotorOperations) {
  MockHardware& hw = MockHardware::instance();
  Motor left(0, false, MotorCalibration{});
  Motor right(1, true, MotorCalibration{});
  constexpr int kRounds = 500;
  runTogether({
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          left.setSpeed(i % 2 == 0 ? 40 : -40);
          right.setVelocity(i);
          left.getBemf();
          right.getPosition();
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) Motor::disableAll();
      },
  });
  Motor::disableAll();
  std::lock_guard<std::mutex> lock(hw.state_mutex);
  for (const MockMotorState& slot : hw.motors) {
    EXPECT_EQ(slot.mode, STOP);
    EXPECT_EQ(slot.value, 0u);
  }
}

// Writers keep commanding full power while the stop for good runs; every command from then on,
// in the slots and in an attached simulator, must stay a stop. The race with the commands in
// flight at the stop is short, so it is run many times.
class StopForGoodTest : public ::testing::TestWithParam<bool> {};

TEST_P(StopForGoodTest, NoCommandMovesAMotorOnceTheStopHasRun) {
  constexpr int kTrials = 100;
  constexpr int kCommandsAfterStop = 300;
  int moving_after_stop = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    MockHardware hw;
    if (GetParam()) hw.attachSimulator(std::make_unique<Simulator>());
    std::atomic<int> commands{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> writers_done{0};
    auto check = [&] {
      {
        std::lock_guard<std::mutex> lock(hw.state_mutex);
        for (const MockMotorState& slot : hw.motors) {
          if (slot.mode != STOP || slot.value != 0) ++moving_after_stop;
        }
      }
      std::lock_guard<std::mutex> lock(hw.sim_mutex);
      if (hw.simulator) {
        for (float target : hw.simulator->wheel_target) {
          if (target != 0.0f) ++moving_after_stop;
        }
      }
    };
    // A writer goes on for a while after it has seen the stop.
    auto writer = [&](auto command) {
      return [&, command] {
        for (int i = 0, after = 0; after < kCommandsAfterStop; ++i) {
          const bool seen = stopped.load();
          command(static_cast<std::uint8_t>(i % 4));
          ++commands;
          if (seen) ++after;
        }
        ++writers_done;
      };
    };
    const std::vector<std::function<void()>> writers{
        writer([&](std::uint8_t port) { hw.setMotor(port, FORWARD, 400); }),
        writer([&](std::uint8_t port) { hw.setMotor(port, REVERSE, 400); }),
        writer([&](std::uint8_t port) { hw.setMotorVelocity(port, 900); }),
        writer([&](std::uint8_t port) { hw.setMotorVelocity(port, -900); }),
        writer([&](std::uint8_t port) { hw.setMotor(port, STOP, 0); }),
    };
    std::vector<std::function<void()>> workers = writers;
    workers.emplace_back([&] {
      while (commands.load() < 200) std::this_thread::yield();
      hw.stopMotorsForGood();
      stopped.store(true);
      while (writers_done.load() < static_cast<int>(writers.size())) check();
    });
    runTogether(workers);
    check();
    EXPECT_TRUE(hw.motorsStoppedForGood());
  }
  EXPECT_EQ(moving_after_stop, 0);
}

INSTANTIATE_TEST_SUITE_P(Simulator, StopForGoodTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Attached" : "None"; });

TEST(RegistryConcurrencyTest, ClaimsAndReleasesFromManyThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPortsPerThread = 8;
  std::vector<std::function<void()>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int round = 0; round < 200; ++round) {
        for (int k = 0; k < kPortsPerThread; ++k) {
          const int port = 100 + t * kPortsPerThread + k;
          corvex::hal::claimServoPort(port);
          corvex::hal::claimAnalogPort(port);
        }
        for (int k = 0; k < kPortsPerThread; ++k) {
          const int port = 100 + t * kPortsPerThread + k;
          corvex::hal::releaseServoPort(port);
          corvex::hal::releaseAnalogPort(port);
        }
      }
    });
  }
  runTogether(workers);
  // Every port was released last, so no claim ever saw it held.
  EXPECT_TRUE(corvex::testing::logLines("is already in use!").empty());
}

}  // namespace
