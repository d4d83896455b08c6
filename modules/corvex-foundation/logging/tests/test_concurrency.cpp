/*
 * Runs each concurrency case as a scenario in a child process started by run_child in a fresh
 * temporary directory, so the process-wide logging state and its folder start anew. The scenario
 * prints counts on standard output, and the matching TEST checks the exit code, those counts and
 * the log lines. The cases race first calls from several threads, a failing lazy start, shutdown
 * against writers and setters, a shutdown inside the lazy start, forks while a thread logs,
 * setters against filter decisions, and the repository root lookup.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <numeric>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.hpp"
#include "State.hpp"
#include "logging/Logging.hpp"

// A forked child that logs starts its own flusher thread, which ThreadSanitizer refuses by
// default after a fork of a process with threads; the fork handlers are what is tested here.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}

namespace {

using logging::Level;
using logging::testing::run_child;
using logging::testing::TempDir;

// With lines_per_thread it fixes the first test's expected count: 8 threads times 200 lines gives
// 1600 lines containing "| thread ".
constexpr int thread_count = 8;
constexpr int lines_per_thread = 200;

// "corvex/w<i>" shortens to "w<i>", so each line shows which thread's path it carried.
std::string worker_path(int worker) { return "/build/corvex/w" + std::to_string(worker); }

// The source column expected for a message that starts "<word> <worker> ".
std::string column_of(const std::string& message) {
  const std::size_t begin = message.find(' ') + 1;
  std::string column = "w";
  column += message.substr(begin, message.find(' ', begin) - begin);
  return column;
}

// Every column at its exact width (the source column padded to 30), and no '|' in the message,
// so that a fragment glued to the next line never matches. Group 2 is the padded source column.
const std::regex line_pattern(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| [ \d]{4}\d\.\d{3}s)"
    R"( \| (trace   |debug   |info    |warning |error   |critical|off     ))"
    R"( \| ([^|]{30,}) \| ([^|]*)$)");

// Strips the spaces that pad group 2 to its width, so "w3" followed by 28 spaces compares equal to
// what column_of returns.
std::string source_column(const std::ssub_match& padded) {
  std::string column = padded.str();
  column.erase(column.find_last_not_of(' ') + 1);
  return column;
}

CORVEX_CHILD_SCENARIO(first_calls_from_threads) {
  // All eight threads are released together once each has built its path, so their first logging
  // calls race the lazy start instead of following one another.
  std::latch start(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&start, t] {
      const std::string path = worker_path(t);
      start.arrive_and_wait();
      for (int i = 0; i < lines_per_thread; ++i) {
        if (logging::is_enabled_for(Level::info, path.c_str())) {
          logging::log_with_source(Level::info, path.c_str(),
                                   "thread " + std::to_string(t) + " line " + std::to_string(i));
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return 0;
}

TEST(Concurrency, FirstCallsFromSeveralThreadsStartLoggingOnce) {
  TempDir cwd;
  const auto child = run_child("first_calls_from_threads", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  // A single "Logging to directory: " line shows that the lazy start ran once, although eight
  // threads made a first call at the same moment.
  EXPECT_EQ(child.log_lines("Logging to directory: ").size(), 1u);
  const auto lines = child.log_lines("| thread ");
  EXPECT_EQ(lines.size(), std::size_t{thread_count * lines_per_thread});
  for (const auto& line : lines) {
    std::smatch match;
    // Group 3 is the message; a line that two threads interleaved or cut fails the whole-line
    // match here.
    ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
    // The source column of every line is the path of the thread that wrote it.
    EXPECT_EQ(source_column(match[2]), column_of(match[3].str())) << line;
  }
}

CORVEX_CHILD_SCENARIO(failed_first_calls_from_threads) {
  std::latch start(thread_count);
  // Counts the threads whose call threw the filesystem error of the failed start; any other
  // exception escaping a thread would end the child and fail the exit-code check.
  std::atomic<int> exceptions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        logging::is_enabled_for(Level::warn, "/build/corvex/w");
      } catch (const std::filesystem::filesystem_error&) {
        ++exceptions;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Set only when init() throws after the threads are done, so the expected retried=0 says that
  // the later init() raised nothing.
  bool retried = false;
  try {
    logging::init();
  } catch (...) {
    retried = true;
  }
  std::cout << "exceptions=" << exceptions.load() << " retried=" << retried << std::endl;
  return 0;
}

TEST(Concurrency, AFailedStartThrowsOnlyInTheThreadThatRanIt) {
  TempDir cwd;
  // A regular file stands where the scenario's .zintra folder would be made, so the lazy start
  // fails.
  std::ofstream(cwd.path() / ".zintra") << "not a folder";
  const auto child = run_child("failed_first_calls_from_threads", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  EXPECT_EQ(child.out_lines("exceptions=").at(0), "exceptions=1 retried=0") << child.describe();
}

CORVEX_CHILD_SCENARIO(shutdown_while_logging) {
  logging::init();
  std::atomic<int> writers_ready{0};
  std::atomic<bool> shutdown_returned{false};
  std::atomic<int> late_passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = worker_path(t);
      for (int i = 0;; ++i) {
        if (shutdown_returned.load()) {
          // Calls that start after shutdown returned must write nothing.
          for (int j = 0; j < 20; ++j) {
            const std::string text = "late " + std::to_string(t) + " " + std::to_string(j);
            if (logging::is_enabled_for(Level::info, path.c_str())) {
              ++late_passed;
            }
            logging::log_with_source(Level::info, path.c_str(), text);
          }
          return;
        }
        if (logging::is_enabled_for(Level::info, path.c_str())) {
          logging::log_with_source(Level::info, path.c_str(),
                                   "writer " + std::to_string(t) + " " + std::to_string(i));
        }
        // Each writer counts itself ready after its 51st call, so the main thread's wait ensures
        // more than 4 × 50 lines before shutdown, which the test asserts.
        if (i == 50) {
          ++writers_ready;
        }
      }
    });
  }
  // Filters and the clock change under the writers' feet too.
  std::atomic<bool> stop_tweaking{false};
  std::thread tweaker([&] {
    for (int i = 0; !stop_tweaking.load(); ++i) {
      logging::set_file_level("Other" + std::to_string(i % 4), Level::error);
      logging::set_package_level("nowhere", Level::trace);
      logging::clear_package_level("nowhere");
      logging::initialize_timer();
    }
  });
  while (writers_ready.load() < 4) {
    std::this_thread::yield();
  }
  // Shutdown is called before shutdown_returned is set, so every late call the writers make begins
  // strictly after shutdown has returned.
  logging::shutdown();
  shutdown_returned.store(true);
  for (auto& thread : threads) {
    thread.join();
  }
  stop_tweaking.store(true);
  tweaker.join();
  logging::log_with_source(Level::error, "/build/corvex/main", "after shutdown");
  std::cout << "passed after shutdown=" << late_passed.load()
            << " enabled after shutdown=" << logging::is_enabled_for(Level::critical, "x")
            << std::endl;
  return 0;
}

TEST(Concurrency, ShutdownWhileOthersLogCompletesLinesOrWritesNothing) {
  TempDir cwd;
  const auto child = run_child("shutdown_while_logging", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  // Both counts must be 0: no late call passed the filter, and even critical is refused after
  // shutdown.
  EXPECT_EQ(child.out_lines("passed after shutdown=").at(0),
            "passed after shutdown=0 enabled after shutdown=0");
  const auto lines = child.log_lines();
  ASSERT_GT(lines.size(), 4u * 50u);
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
    // Writer lines must carry their own thread's source column. Every other line must be the
    // start-up line, so no late, main-thread or torn line reached the file.
    if (match[3].str().starts_with("writer ")) {
      EXPECT_EQ(source_column(match[2]), column_of(match[3].str())) << line;
    } else {
      EXPECT_NE(match[3].str().find("Logging to directory: "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(child.log_lines("late ").empty());
  EXPECT_TRUE(child.out_lines("late ").empty());
  EXPECT_TRUE(child.log_lines("after shutdown").empty());
}

// The whole shutdown runs between the filtered call's first look at the state and its lazy
// start, the interleaving that used to start logging again afterwards.
CORVEX_CHILD_SCENARIO(shutdown_inside_the_lazy_start) {
  // Static so that the capture-less lambda handed to the probe can reach it.
  static std::atomic<int> probes{0};
  logging::detail::lazy_start_probe = [] {
    // fetch_add returns 0 only to the first caller, so the whole shutdown runs once, on its own
    // thread, and is joined before the probe returns to the filtered call.
    if (probes.fetch_add(1) == 0) {
      std::thread(logging::shutdown).join();
    }
  };
  const bool enabled = logging::is_enabled_for(Level::critical, "/build/corvex/w");
  logging::log_with_source(Level::critical, "/build/corvex/w", "after shutdown");
  bool core_threw = false;
  try {
    logging::core();
  } catch (const std::runtime_error&) {
    core_threw = true;
  }
  std::cout << "probes=" << probes.load() << " enabled=" << enabled
            << " initialized=" << logging::initialized.load() << " core_threw=" << core_threw
            << " folder=" << std::filesystem::exists(".zintra") << std::endl;
  return 0;
}

TEST(Concurrency, AShutdownDuringTheLazyStartKeepsLoggingStopped) {
  TempDir cwd;
  const auto child = run_child("shutdown_inside_the_lazy_start", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  // After that shutdown the call must be refused, nothing may be initialized, core() must throw
  // and no .zintra folder may exist; probes=1 says the probe ran once in all.
  EXPECT_EQ(child.out_lines("probes=").at(0),
            "probes=1 enabled=0 initialized=0 core_threw=1 folder=0")
      << child.describe();
}

// Every fork lands at a random point of the other thread's line: formatting it, writing it to
// the console or to the file. A child that inherited a lock held by that thread hangs in its line.
CORVEX_CHILD_SCENARIO(forks_while_a_thread_logs) {
  constexpr int forks = 600;
  constexpr auto child_limit = std::chrono::seconds(30);  // a hung child: not a slow one
  logging::init();
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    for (int i = 0; !stop.load(); ++i) {
      logging::log_with_source(Level::info, "/build/corvex/busy", "busy " + std::to_string(i));
    }
  });
  int ended = 0;
  int hung = 0;
  int failed = 0;
  for (int k = 0; k < forks && hung == 0; ++k) {
    const pid_t pid = fork();
    // The child logs one line and leaves with _exit, so no exit handler or static destructor runs
    // in it; only the logging call can hang it.
    if (pid == 0) {
      logging::log_with_source(Level::info, "/build/corvex/child", "child " + std::to_string(k));
      _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + child_limit;
    int status = 0;
    pid_t done = 0;
    // Polls every 200 microseconds until the child is reaped or 30 seconds pass; done stays 0 only
    // when the child is still running at the deadline.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (done == 0) {
      // A child still running at the deadline is killed and reaped, so it leaves no zombie, and it
      // stops further forks.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++hung;
    } else if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++ended;
    } else {
      ++failed;
    }
  }
  stop.store(true);
  busy.join();
  std::cout << "ended=" << ended << " hung=" << hung << " failed=" << failed << std::endl;
  return 0;
}

TEST(Concurrency, ChildrenForkedWhileAnotherThreadLogsLogAndEnd) {
  TempDir cwd;
  const auto child = run_child("forks_while_a_thread_logs", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.err;
  ASSERT_EQ(child.out_lines("ended=").at(0), "ended=600 hung=0 failed=0") << child.err;
  // The console is not rotated: every child's line is there once.
  std::vector<int> children;
  for (const auto& line : child.out_lines("| child ")) {
    // Takes the number after the last space: "... | child 17" gives 17. Sorted and compared with 0
    // to 599, this means each child's line appears exactly once.
    children.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
  }
  std::sort(children.begin(), children.end());
  std::vector<int> expected(600);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(children, expected);
}

CORVEX_CHILD_SCENARIO(filters_while_filtering) {
  // Only this key governs the readers' path, so warn from Analog must be refused however the
  // writer changes the other keys.
  logging::set_file_level("Analog", Level::error);
  std::atomic<bool> stop{false};
  std::atomic<int> wrongly_passed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (logging::is_enabled_for(Level::warn, "/build/modules/corvex-hal/src/Analog")) {
          ++wrongly_passed;
        }
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      logging::set_file_level("Motor", Level::trace);
      logging::set_package_level("corvex-hal", Level::trace);
      // The global threshold ends at trace and stays there, yet it must not let the readers' warn
      // pass, because the Analog file filter is looked at first.
      logging::set_global_level(Level::trace);
      logging::clear_file_level("Motor");
      logging::clear_package_level("corvex-hal");
    }
  });
  for (auto& reader : readers) {
    reader.join();
  }
  stop.store(true);
  writer.join();
  std::cout << "wrongly passed=" << wrongly_passed.load() << std::endl;
  return 0;
}

TEST(Concurrency, SettersRacingTheFilterDecisionLeaveOtherKeysAlone) {
  TempDir cwd;
  const auto child = run_child("filters_while_filtering", cwd.path());
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  EXPECT_EQ(child.out_lines("wrongly passed=").at(0), "wrongly passed=0");
}

CORVEX_CHILD_SCENARIO(repository_root_from_threads) {
  // CHECKOUT_ROOT is the directory the test made with a .git folder, and it is also the child's
  // working directory; the path below it is never created.
  const std::string inside = std::string(std::getenv("CHECKOUT_ROOT")) + "/tools/calib/run";
  std::latch start(thread_count);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // All threads start together so that their first lookups of the root overlap; each must get
      // the path relative to that root.
      if (logging::display_path(inside.c_str()) != "tools/calib/run") {
        ++wrong;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::cout << "wrong=" << wrong.load() << std::endl;
  return 0;
}

TEST(Concurrency, TheRepositoryRootIsFoundOnceForAllThreads) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "ws" / ".git");
  const auto child = run_child("repository_root_from_threads", tmp.path() / "ws",
                               {{"CHECKOUT_ROOT", (tmp.path() / "ws").string()}});
  ASSERT_EQ(child.exit_code, 0) << child.describe();
  EXPECT_EQ(child.out_lines("wrong=").at(0), "wrong=0");
}

}  // namespace
