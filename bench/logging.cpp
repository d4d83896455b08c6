// Logging hot paths against baselines measured in the same run: the rejecting filter decision
// against one mutex lock/unlock plus one hash lookup, and lines written through "core" against a
// plain spdlog logger with the same two sinks and the file flushed after every line (the same
// guarantee: every line in the file when the call returns), and for reference buffered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "logging/Logging.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
// Out of line, so that the compiler never sees free() meet a pointer from new at a call site.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

constexpr const char* analog = "/work/main/modules/corvex-hal/src/Analog";
constexpr const char* message = "Motor 3 set to 42.5 percent of full power";

void add_filters() {
  logging::clear_filters();
  const char* packages[] = {"corvex-motion", "corvex/step/motion", "mock/imu", "corvex-vision",
                            "models/fused", "corvex/step/arm", "mock/servo", "corvex-kinematics"};
  for (const char* package : packages) {
    logging::set_package_level(package, logging::Level::trace);
  }
  for (int i = 0; i < 16; ++i) {
    logging::set_file_level("File" + std::to_string(i), logging::Level::trace);
  }
}

void BM_FloorMutexAndHashLookup(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<std::string, logging::Level> table;
  for (int i = 0; i < 16; ++i) {
    table.emplace("File" + std::to_string(i), logging::Level::trace);
  }
  const std::string key = "Analog";
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    benchmark::DoNotOptimize(table.find(key));
  }
}
BENCHMARK(BM_FloorMutexAndHashLookup)->Repetitions(5);

void BM_IsEnabledForRejected(benchmark::State& state) {
  add_filters();
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(logging::is_enabled_for(logging::Level::debug, analog));
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  logging::clear_filters();
}
BENCHMARK(BM_IsEnabledForRejected)->Repetitions(5);

// The same decision for paths the filter has not decided recently: the full file, package and
// global walk.
void BM_IsEnabledForRejectedNewPaths(benchmark::State& state) {
  add_filters();
  std::vector<std::string> paths;
  for (int i = 0; i < 4096; ++i) {
    paths.push_back("/work/main/modules/corvex-hal/src" + std::to_string(i) + "/Analog");
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(logging::is_enabled_for(logging::Level::debug, paths[next].c_str()));
    next = (next + 1) % paths.size();
  }
  logging::clear_filters();
}
BENCHMARK(BM_IsEnabledForRejectedNewPaths)->Repetitions(5);

// The console sink writes to standard output; the benchmark's own report must not go there too.
class ConsoleToDevNull {
 public:
  ConsoleToDevNull() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~ConsoleToDevNull() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_CoreLines(benchmark::State& state) {
  const ConsoleToDevNull quiet;
  for (auto _ : state) {
    logging::log_with_source(logging::Level::info, analog, message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreLines)->Repetitions(5);

// The baseline: spdlog's own console and rotating file sinks, the file buffered. With
// `flush_each`, the file is flushed after every line, which is one write(2) per line as in the
// shared file sink: the cost of unbuffered lines alone, for reference.
void plain_spdlog_lines(benchmark::State& state, bool flush_each) {
  auto console =
      std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
  auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>("plain/plain.log",
                                                                     5'242'880, 3, false);
  spdlog::logger plain("plain", {console, file});
  plain.set_level(spdlog::level::trace);
  plain.flush_on(flush_each ? spdlog::level::trace : spdlog::level::warn);
  // The same widths as the real pattern, the custom columns replaced by literal text.
  plain.set_pattern(
      "%Y-%m-%d %H:%M:%S |     0.000s | %^%-8l%$ | h.Analog                       | %v");
  const ConsoleToDevNull quiet;
  for (auto _ : state) {
    plain.log(spdlog::level::info, spdlog::string_view_t(message));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainSpdlogLines(benchmark::State& state) { plain_spdlog_lines(state, false); }
BENCHMARK(BM_PlainSpdlogLines)->Repetitions(5);

void BM_PlainSpdlogLinesFlushedEach(benchmark::State& state) { plain_spdlog_lines(state, true); }
BENCHMARK(BM_PlainSpdlogLinesFlushedEach)->Repetitions(5);

// Keeps the fastest repetition of each benchmark, to print ratios of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
        auto [it, inserted] = best_.try_emplace(run.run_name.function_name, seconds);
        if (!inserted) {
          it->second = std::min(it->second, seconds);
        }
        if (run.run_name.function_name == "BM_IsEnabledForRejected") {
          allocs_ = run.counters.at("allocs_per_call").value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const auto has = [this](const char* a, const char* b) {
      return best_.count(a) != 0 && best_.count(b) != 0;
    };
    const auto ns = [this](const char* name) { return best_.at(name) * 1e9; };
    std::printf("\nratios (fastest repetition of each, same run)\n");
    if (has("BM_IsEnabledForRejected", "BM_FloorMutexAndHashLookup")) {
      std::printf("  rejected is_enabled_for %7.1f ns, floor %7.1f ns: %.2fx (target <= 1.5x)\n",
                  ns("BM_IsEnabledForRejected"), ns("BM_FloorMutexAndHashLookup"),
                  ns("BM_IsEnabledForRejected") / ns("BM_FloorMutexAndHashLookup"));
      std::printf("  heap allocations per rejected call: %g\n", allocs_);
    }
    if (has("BM_IsEnabledForRejectedNewPaths", "BM_FloorMutexAndHashLookup")) {
      std::printf("  rejected, a path not seen before %7.1f ns: %.2fx of the floor\n",
                  ns("BM_IsEnabledForRejectedNewPaths"),
                  ns("BM_IsEnabledForRejectedNewPaths") / ns("BM_FloorMutexAndHashLookup"));
    }
    if (has("BM_CoreLines", "BM_PlainSpdlogLines")) {
      const double core = 1e9 / ns("BM_CoreLines");
      const double plain = 1e9 / ns("BM_PlainSpdlogLines");
      std::printf("  lines/s through core %9.0f, plain spdlog %9.0f: %.2fx (buffered file)\n",
                  core, plain, core / plain);
      if (has("BM_CoreLines", "BM_PlainSpdlogLinesFlushedEach")) {
        const double flushed = 1e9 / ns("BM_PlainSpdlogLinesFlushedEach");
        std::printf(
            "  lines/s through core %9.0f, plain spdlog flushing each line %9.0f: %.2fx "
            "(target >= 0.9x)\n",
            core, flushed, core / flushed);
      }
    }
  }

 private:
  std::map<std::string, double> best_;
  double allocs_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // Logging writes its folder into the working directory: keep it out of the checkout.
  std::string scratch = (std::filesystem::temp_directory_path() / "zintra-bench-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr || chdir(scratch.c_str()) != 0) {
    return 2;
  }
  std::filesystem::create_directory("plain");
  {
    // Started before any loop, its start line kept off the report.
    const ConsoleToDevNull quiet;
    logging::init();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  logging::shutdown();
  std::filesystem::remove_all(scratch);
  return 0;
}
