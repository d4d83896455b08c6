// Logging hot paths against baselines measured in the same run: the rejecting filter decision
// against one mutex lock/unlock plus one hash lookup, and lines written through "core" against a
// plain spdlog logger with the same two sinks and the file flushed after every line (the same
// guarantee: every line in the file when the call returns), and for reference buffered.
//
// The benchmarks of each comparison run in rounds, one repetition of each per round, and each
// ratio is the median of the rounds' ratios: a machine whose speed drifts during the run shifts
// both sides of a round alike.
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

// Out of line, all three, so that the compiler never pairs malloc() or free() with new or delete
// at a call site.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

constexpr const char* analog = "/work/main/modules/corvex-hal/src/Analog";
constexpr const char* message = "Motor 3 set to 42.5 percent of full power";

// Short repetitions of a fixed length, many of them. Each compared benchmark of lines writes as
// many lines, so that its files go through the same sizes and rotations.
constexpr int filter_rounds = 15;
constexpr int line_rounds = 25;
constexpr benchmark::IterationCount lines_per_repetition = 100'000;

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

// Every line benchmark starts its repetition with an empty log file and no rotated ones, so that
// no repetition inherits the file size, the rotations due or the unwritten pages of an earlier
// one. The writer keeps its descriptor: truncating the file it writes is a change it follows.
bool is_rotated(const std::string& name, const std::string& stem) {
  const std::string prefix = stem + ".";
  const std::string suffix = ".log";
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const auto index = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void start_afresh(const std::filesystem::path& folder, const std::string& stem) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name == stem + ".log") {
      std::filesystem::resize_file(entry.path(), 0, error);
    } else if (is_rotated(name, stem)) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

void fresh_core_folder(const benchmark::State&) { start_afresh(".zintra/logs", "corvex"); }
void fresh_plain_folder(const benchmark::State&) { start_afresh("plain", "plain"); }

void BM_CoreLines(benchmark::State& state) {
  const ConsoleToDevNull quiet;
  for (auto _ : state) {
    logging::log_with_source(logging::Level::info, analog, message);
  }
  state.SetItemsProcessed(state.iterations());
}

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

void BM_PlainSpdlogLinesFlushedEach(benchmark::State& state) { plain_spdlog_lines(state, true); }

struct Candidate {
  const char* name;
  void (*run)(benchmark::State&);
  benchmark::IterationCount iterations;
  void (*setup)(const benchmark::State&) = nullptr;
};

// One repetition of each candidate per round, the order turned by one each round so that every
// candidate runs first, in the middle and last equally often.
void register_rounds(const std::vector<Candidate>& candidates, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[(i + static_cast<std::size_t>(round)) % candidates.size()];
      auto* b = benchmark::RegisterBenchmark(c.name, c.run)->Iterations(c.iterations);
      if (c.setup != nullptr) {
        b->Setup(c.setup);
      }
    }
  }
}

// Keeps the time per iteration of every repetition, round by round, and prints a summary of each
// benchmark and the ratios of the rounds instead of a row per repetition.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                     static_cast<double>(run.iterations));
        if (run.run_name.function_name == "BM_IsEnabledForRejected") {
          allocs_ = std::max(allocs_, run.counters.at("allocs_per_call").value);
        }
      }
    }
  }

  void PrintSummary() const {
    std::printf("%-32s %12s %25s %7s\n", "benchmark (ns per iteration)", "median",
                "middle half", "rounds");
    for (const auto& [name, times] : times_) {
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      std::printf("%-32s %12.1f %12.1f..%-12.1f %7zu\n", name.c_str(), median(times) * 1e9,
                  quantile(sorted, 0.25) * 1e9, quantile(sorted, 0.75) * 1e9, times.size());
    }
  }

  void PrintRatios() const {
    std::printf("\nratios (median of the ratios of the rounds, same run; in brackets their "
                "middle half, then all of them)\n");
    if (has("BM_IsEnabledForRejected", "BM_FloorMutexAndHashLookup")) {
      std::printf("  rejected is_enabled_for %7.1f ns, floor %7.1f ns: %s (target <= 1.5x)\n",
                  ns("BM_IsEnabledForRejected"), ns("BM_FloorMutexAndHashLookup"),
                  ratio("BM_IsEnabledForRejected", "BM_FloorMutexAndHashLookup").c_str());
      std::printf("  heap allocations per rejected call: %g\n", allocs_);
    }
    if (has("BM_IsEnabledForRejectedNewPaths", "BM_FloorMutexAndHashLookup")) {
      std::printf("  rejected, a path not seen before %7.1f ns: %s of the floor\n",
                  ns("BM_IsEnabledForRejectedNewPaths"),
                  ratio("BM_IsEnabledForRejectedNewPaths", "BM_FloorMutexAndHashLookup").c_str());
    }
    if (has("BM_CoreLines", "BM_PlainSpdlogLines")) {
      std::printf("  lines/s through core %9.0f, plain spdlog %9.0f: %s (buffered file)\n",
                  1e9 / ns("BM_CoreLines"), 1e9 / ns("BM_PlainSpdlogLines"),
                  ratio("BM_PlainSpdlogLines", "BM_CoreLines").c_str());
    }
    if (has("BM_CoreLines", "BM_PlainSpdlogLinesFlushedEach")) {
      std::printf(
          "  lines/s through core %9.0f, plain spdlog flushing each line %9.0f: %s "
          "(target >= 0.9x)\n",
          1e9 / ns("BM_CoreLines"), 1e9 / ns("BM_PlainSpdlogLinesFlushedEach"),
          ratio("BM_PlainSpdlogLinesFlushedEach", "BM_CoreLines").c_str());
    }
  }

 private:
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
  }

  // The value below which `share` of the sorted values lie, interpolated.
  static double quantile(const std::vector<double>& sorted, double share) {
    const double at = share * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (at - static_cast<double>(below)) * (sorted[above] - sorted[below]);
  }

  bool has(const char* a, const char* b) const {
    return times_.count(a) != 0 && times_.count(b) != 0;
  }

  double ns(const char* name) const { return median(times_.at(name)) * 1e9; }

  // Time per iteration of `upper` over that of `lower`, round by round: their median and spread.
  std::string ratio(const char* upper, const char* lower) const {
    const auto& a = times_.at(upper);
    const auto& b = times_.at(lower);
    std::vector<double> each;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      each.push_back(a[i] / b[i]);
    }
    std::sort(each.begin(), each.end());
    char text[160];
    std::snprintf(text, sizeof text, "%.2fx [%.2f..%.2f, %.2f..%.2f of %zu]", median(each),
                  quantile(each, 0.25), quantile(each, 0.75), each.front(), each.back(),
                  each.size());
    return text;
  }

  std::map<std::string, std::vector<double>> times_;
  double allocs_ = 0;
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
  register_rounds({{"BM_FloorMutexAndHashLookup", BM_FloorMutexAndHashLookup, 3'000'000},
                   {"BM_IsEnabledForRejected", BM_IsEnabledForRejected, 3'000'000},
                   {"BM_IsEnabledForRejectedNewPaths", BM_IsEnabledForRejectedNewPaths, 600'000}},
                  filter_rounds);
  register_rounds(
      {{"BM_CoreLines", BM_CoreLines, lines_per_repetition, fresh_core_folder},
       {"BM_PlainSpdlogLines", BM_PlainSpdlogLines, lines_per_repetition, fresh_plain_folder},
       {"BM_PlainSpdlogLinesFlushedEach", BM_PlainSpdlogLinesFlushedEach, lines_per_repetition,
        fresh_plain_folder}},
      line_rounds);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  reporter.PrintRatios();
  benchmark::Shutdown();
  logging::shutdown();
  std::filesystem::remove_all(scratch);
  return 0;
}
