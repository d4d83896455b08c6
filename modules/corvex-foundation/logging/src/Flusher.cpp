#include "Flusher.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace logging::detail {

std::atomic<std::uint64_t> fork_generation{0};

namespace {

constexpr auto flush_interval = std::chrono::seconds(3);

// One per started flusher thread; a worker that belongs to the parent of a forked child is
// leaked there, since its thread does not exist and its mutex may have been held at the fork.
struct Worker {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::weak_ptr<spdlog::logger> logger;
  std::thread thread;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, flush_interval, [this] { return stopping; })) {
      const std::shared_ptr<spdlog::logger> target = logger.lock();
      lock.unlock();
      if (target) {
        try {
          target->flush();
        } catch (...) {
          // The logger's own error handler has reported it; the next period tries again.
        }
      }
      lock.lock();
    }
  }
};

struct FlusherState {
  std::mutex mutex;
  Worker* worker = nullptr;
  // The fork generation the worker's thread was started in; read without the mutex by the
  // logging calls, which restart the flusher when it differs.
  std::atomic<std::uint64_t> generation{0};
};

// Never destroyed: the exit handlers of a module may still start or stop logging.
FlusherState& state() {
  static FlusherState* const flusher = new FlusherState;
  return *flusher;
}

// With the state's mutex held.
void stop_locked(FlusherState& flusher) {
  Worker* const worker = flusher.worker;
  flusher.worker = nullptr;
  if (worker == nullptr) {
    return;
  }
  if (flusher.generation.load(std::memory_order_relaxed) !=
      fork_generation.load(std::memory_order_relaxed)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->stopping = true;
  }
  worker->wake.notify_one();
  worker->thread.join();
  delete worker;
}

void start_locked(FlusherState& flusher, const std::shared_ptr<spdlog::logger>& logger) {
  stop_locked(flusher);
  auto* worker = new Worker;
  worker->logger = logger;
  try {
    worker->thread = std::thread([worker] { worker->run(); });
  } catch (...) {
    delete worker;
    throw;
  }
  flusher.worker = worker;
  flusher.generation.store(fork_generation.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
}

}  // namespace

void start_flusher(const std::shared_ptr<spdlog::logger>& logger) {
  FlusherState& flusher = state();
  std::lock_guard<std::mutex> lock(flusher.mutex);
  start_locked(flusher, logger);
}

void stop_flusher() {
  FlusherState& flusher = state();
  std::lock_guard<std::mutex> lock(flusher.mutex);
  stop_locked(flusher);
}

void restart_flusher_after_fork() {
  FlusherState& flusher = state();
  if (flusher.generation.load(std::memory_order_relaxed) ==
      fork_generation.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard<std::mutex> lock(flusher.mutex);
  if (flusher.worker == nullptr) {
    // Nothing ran in the parent: nothing to restart, and no need to look again.
    flusher.generation.store(fork_generation.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    return;
  }
  if (flusher.generation.load(std::memory_order_relaxed) ==
      fork_generation.load(std::memory_order_relaxed)) {
    return;
  }
  const std::shared_ptr<spdlog::logger> logger = flusher.worker->logger.lock();
  // The parent's worker has no thread here; forget it rather than join it.
  flusher.worker = nullptr;
  try {
    start_locked(flusher, logger);
  } catch (...) {
    // No flusher in this child: lines at warn and above still reach the file at once.
    flusher.generation.store(fork_generation.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
  }
}

void lock_flusher_for_fork() { state().mutex.lock(); }
void unlock_flusher_after_fork() { state().mutex.unlock(); }

}  // namespace logging::detail
