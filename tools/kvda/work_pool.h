// Worker threads for the file writers: compressing HDF5 chunks and formatting CSV text run here,
// off the thread that owns the file. Each job gets a ticket; the owner waits on tickets in the
// order it must write their results. With no threads, a job runs at once on the caller's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvda::tool {

class WorkPool {
 public:
  struct Task;
  using Ticket = std::shared_ptr<Task>;

  explicit WorkPool(int threads);
  ~WorkPool();
  WorkPool(const WorkPool &) = delete;
  WorkPool &operator=(const WorkPool &) = delete;

  int threads() const { return static_cast<int>(workers_.size()); }
  Ticket submit(std::function<void()> job);
  bool ready(const Ticket &ticket);
  // Waits for the job; rethrows what it threw.
  void wait(const Ticket &ticket);
  // Seconds the workers (or inline jobs) spent running jobs, summed over threads.
  double busy_seconds();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;  // a job arrived, or the pool ends
  std::condition_variable done_;  // a job finished
  std::deque<Ticket> jobs_;
  bool stopping_ = false;
  double busy_ = 0;
  std::vector<std::thread> workers_;
};

// Worker threads for a recording: one per processor this process may use, at most eight (the
// rack has eight slots, and the file takes one thread of its own).
int default_worker_threads();

}  // namespace kvda::tool
