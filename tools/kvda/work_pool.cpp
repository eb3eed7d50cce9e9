// The worker threads: a shared queue of jobs, each ticket marked done when its job returns.
#include "work_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace kvda::tool {

struct WorkPool::Task {
  std::function<void()> job;
  bool done = false;
  std::exception_ptr error;
};

namespace {

using Clock = std::chrono::steady_clock;

// Runs the job, keeping what it throws for the owner, and returns the seconds it took.
double run_task(WorkPool::Task &task) {
  const Clock::time_point start = Clock::now();
  try {
    task.job();
  } catch (...) {
    task.error = std::current_exception();
  }
  task.job = nullptr;  // releases what the job held as soon as it is done
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

WorkPool::WorkPool(int threads) {
  for (int i = 0; i < threads; ++i)
    workers_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : workers_)
    t.join();
}

WorkPool::Ticket WorkPool::submit(std::function<void()> job) {
  Ticket t = std::make_shared<Task>();
  t->job = std::move(job);
  if (workers_.empty()) {
    const double took = run_task(*t);
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ += took;
    t->done = true;
    return t;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(t);
  }
  wake_.notify_one();
  return t;
}

bool WorkPool::ready(const Ticket &ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ticket->done;
}

void WorkPool::wait(const Ticket &ticket) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return ticket->done; });
  }
  if (ticket->error) std::rethrow_exception(ticket->error);
}

double WorkPool::busy_seconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

void WorkPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to do
    Ticket t = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    const double took = run_task(*t);
    lock.lock();
    busy_ += took;
    t->done = true;
    done_.notify_all();
  }
}

int default_worker_threads() {
  cpu_set_t set;
  int cpus = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 1, 8);
}

}  // namespace kvda::tool
