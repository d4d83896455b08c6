// Cost of the mock platform's simulator: how fast it runs against the wall clock, and how the cost
// of one step grows with the number of walls and with the step length. Every ratio is against a
// baseline rig stepped in the same benchmark, batch for batch interleaved with the measured one,
// so that drift of a noisy machine hits both alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

#include "corvex/platforms/mock/Simulator.hpp"

namespace {

using corvex::platforms::mock::ElementType;
using corvex::platforms::mock::SimPose;
using corvex::platforms::mock::SimSensor;
using corvex::platforms::mock::SimSensorType;
using corvex::platforms::mock::Simulator;
using corvex::platforms::mock::World;
using corvex::platforms::mock::WorldElement;
using Clock = std::chrono::steady_clock;

constexpr float kTwoPi = 6.2831855f;
constexpr int kBatch = 64;  // steps per iteration (one timed batch) of the step-cost benchmarks
constexpr std::size_t kTrailCap = 1 << 20;  // the trail is cleared (untimed) beyond this

// The robot of the step-cost rigs drives a circle of about 30 cm around the table centre; walls
// are kept this far from the centre so that the cost measured is that of the wall count and the
// step length, not of collisions.
constexpr float kCentreX = 100.0f;
constexpr float kCentreY = 50.0f;
constexpr float kClearRadius = 52.0f;

// A 200 x 100 cm table with n thick walls, 3 to 10 cm long and 1 to 4 cm thick, outside the clear
// disc, from a fixed seed.
World tableWithWalls(int n, bool keep_centre_clear) {
  World world;
  world.width = 200.0f;
  world.height = 100.0f;
  std::mt19937 rng(0xB0A7u + static_cast<std::uint32_t>(n));
  std::uniform_real_distribution<float> ux(5.0f, 195.0f), uy(5.0f, 95.0f), angle(0.0f, kTwoPi),
      length(3.0f, 10.0f), width(1.0f, 4.0f);
  auto clear = [&](float x, float y) {
    return !keep_centre_clear || std::hypot(x - kCentreX, y - kCentreY) > kClearRadius;
  };
  while (static_cast<int>(world.elements.size()) < n) {
    const float x1 = ux(rng), y1 = uy(rng), a = angle(rng), l = length(rng);
    const float x2 = x1 + l * std::cos(a), y2 = y1 + l * std::sin(a);
    if (x2 < 2.0f || x2 > 198.0f || y2 < 2.0f || y2 > 98.0f || !clear(x1, y1) || !clear(x2, y2)) continue;
    world.elements.push_back(WorldElement{ElementType::WALL, x1, y1, x2, y2, width(rng)});
  }
  return world;
}

// Steps one simulator with fixed motor powers: the circle of the step-cost benchmarks.
struct CircleRig {
  Simulator sim;
  float dt;

  CircleRig(int walls, float step) : dt(step) {
    sim.world = tableWithWalls(walls, true);
    sim.pose = SimPose{kCentreX, kCentreY - 30.0f, 0.0f};
    sim.setMotorPower(sim.config.left_port, 30);
    sim.setMotorPower(sim.config.right_port, 50);
  }
  void tick() { sim.step(dt); }
};

// The robot of the real-time benchmark: two IR sensors ahead at +-0.4 rad, two line sensors at
// the front corners, all read every step, and a reflex that turns on the spot for a while when a
// wall comes within about 20 cm.
struct PatrolRig {
  Simulator sim;
  float dt = 0.001f;
  int turning = 0;  // steps of the current turn still to go
  int turn = 0;     // its power on the right wheel; the left gets the opposite
  std::uint64_t steps = 0;
  std::uint64_t blocked = 0;  // steps in which the pose did not change at all

  PatrolRig() {
    sim.world = tableWithWalls(10, false);
    sim.world.elements.push_back(WorldElement{ElementType::LINE, 20, 50, 180, 50, 2});
    sim.world.elements.push_back(WorldElement{ElementType::LINE, 100, 10, 100, 90, 2});
    sim.pose = SimPose{100.0f, 50.0f, 0.3f};
    sim.sensors[0] = SimSensor{SimSensorType::IR_DISTANCE, 10, 5, 0.4f, 80};
    sim.sensors[1] = SimSensor{SimSensorType::IR_DISTANCE, 10, -5, -0.4f, 80};
    sim.sensors[2] = SimSensor{SimSensorType::LINE, 9, 6, 0, 0};
    sim.sensors[3] = SimSensor{SimSensorType::LINE, 9, -6, 0, 0};
  }

  void tick() {
    const int left_ir = sim.readSensor(0).value_or(0);
    const int right_ir = sim.readSensor(1).value_or(0);
    const int left_line = sim.readSensor(2).value_or(1023);
    const int right_line = sim.readSensor(3).value_or(1023);
    int left = 60, right = 60;
    if (turning == 0 && (left_ir > 400 || right_ir > 400)) {
      turning = 400;
      turn = left_ir > right_ir ? -50 : 50;  // away from the nearer side
    }
    if (turning > 0) {
      --turning;
      left = -turn;
      right = turn;
    } else if (left_line < 512 || right_line < 512) {  // on a floor line: veer a little
      left = 70;
      right = 45;
    }
    sim.setMotorPower(sim.config.left_port, left);
    sim.setMotorPower(sim.config.right_port, right);
    const SimPose before = sim.pose;
    sim.step(dt);
    ++steps;
    if (sim.pose.x == before.x && sim.pose.y == before.y && sim.pose.heading == before.heading) ++blocked;
  }
};

template <class Rig>
double timeBatch(Rig& rig, int steps) {
  const auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) rig.tick();
  const auto t1 = Clock::now();
  benchmark::DoNotOptimize(rig.sim.pose);
  if (rig.sim.trail.size() > kTrailCap) rig.sim.trail.clear();
  return std::chrono::duration<double>(t1 - t0).count();
}

// The circle must stay clear of every wall: compare one lap against the same robot on a table
// without walls, whose pose is the composed target of every step.
bool runsFree(int walls, float dt) {
  CircleRig with(walls, dt);
  CircleRig without(0, dt);
  without.sim.world = World{};
  const int steps = static_cast<int>(9.0f / dt);  // one lap takes about 8.3 s
  for (int i = 0; i < steps; ++i) {
    with.tick();
    without.tick();
  }
  return std::hypot(with.sim.pose.x - without.sim.pose.x, with.sim.pose.y - without.sim.pose.y) < 0.05f;
}

// Steps the baseline and the measured rig batch for batch; the measured one gives the time.
struct Interleaved {
  double base = 0.0;
  double measured = 0.0;
  double steps = 0.0;
};

Interleaved runInterleaved(benchmark::State& state, CircleRig& baseline, CircleRig& rig) {
  Interleaved r;
  for (auto _ : state) {
    r.base += timeBatch(baseline, kBatch);
    const double t = timeBatch(rig, kBatch);
    r.measured += t;
    state.SetIterationTime(t);
  }
  r.steps = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns_per_step"] = r.measured * 1e9 / r.steps;
  return r;
}

// Simulated seconds per wall-clock second; one iteration is one simulated second (1000 steps).
void BM_RealTimeFactor(benchmark::State& state) {
  PatrolRig rig;
  double seconds = 0.0;
  for (auto _ : state) {
    const double t = timeBatch(rig, 1000);
    seconds += t;
    state.SetIterationTime(t);
  }
  const double simulated = static_cast<double>(state.iterations());
  state.counters["real_time_factor"] = simulated / seconds;
  state.counters["ns_per_step"] = seconds * 1e9 / static_cast<double>(rig.steps);
  state.counters["blocked_share"] = static_cast<double>(rig.blocked) / static_cast<double>(rig.steps);
  state.counters["segments"] = static_cast<double>(corvex::platforms::mock::buildWalls(rig.sim.world).size());
}
BENCHMARK(BM_RealTimeFactor)->UseManualTime()->Unit(benchmark::kMillisecond);

// One step with 10, 100 or 1000 thick walls (each four segments, plus the border), dt 0.001.
void BM_StepByWallCount(benchmark::State& state) {
  const int walls = static_cast<int>(state.range(0));
  if (!runsFree(walls, 0.01f)) {  // the lap checked at 10 ms steps: 1000 walls cost 30 us a step
    state.SkipWithError("the circle touches a wall");
    return;
  }
  CircleRig baseline(10, 0.001f);
  CircleRig rig(walls, 0.001f);
  const Interleaved r = runInterleaved(state, baseline, rig);
  state.counters["ratio_vs_10_walls"] = r.measured / r.base;
}
BENCHMARK(BM_StepByWallCount)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One step of the 10-wall circle at dt 1, 10 or 50 ms: longer steps take more 1 cm sub-steps.
void BM_StepByLength(benchmark::State& state) {
  const float dt = static_cast<float>(state.range(0)) / 1000.0f;
  if (!runsFree(10, dt)) {
    state.SkipWithError("the circle touches a wall");
    return;
  }
  CircleRig baseline(10, 0.001f);
  CircleRig rig(10, dt);
  const Interleaved r = runInterleaved(state, baseline, rig);
  state.counters["ratio_vs_dt_1ms"] = r.measured / r.base;
  state.counters["real_time_factor"] = r.steps * static_cast<double>(dt) / r.measured;
}
BENCHMARK(BM_StepByLength)->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
