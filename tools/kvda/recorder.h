// The recording pipeline between the ring and the file. The reader's thread pushes blocks into a
// bounded queue and never waits for the file; the recorder's file thread takes them out in order
// and hands them to the writer, whose heavy work (compression, formatting) runs on the worker
// pool. A block that finds the queue full is dropped: its rows reach the file as missing samples
// behind an overrun gap marker, so the recorder's falling behind is marked, never silent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "writer.h"

namespace kvda::tool {

struct RecorderState {
  double queue_share = 0;  // of the queue's capacity held now
  double queue_peak = 0;   // the most it held
  uint64_t dropped_frames = 0;
  uint64_t dropped_blocks = 0;
  // How many times real time the writer manages while busy: the seconds of data it wrote per
  // second it spent, limited by the file thread or by the workers, whichever is slower. 0 until
  // something was written.
  double headroom = 0;
};

class Recorder {
 public:
  // `queue_bytes`: the codes that may wait for the file. The pool must outlive the recorder.
  Recorder(std::unique_ptr<Writer> writer, WorkPool &pool, double frame_rate, size_t queue_bytes);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // From the reader's thread; returns at once.
  void push(reader::Block &&block);
  RecorderState state();
  // The file could not be written; recording should end.
  bool failed();
  std::string failure();

  // Writes what is queued and finishes the file. The dropped frames join the outcome's gaps.
  // Throws Failure when the file cannot be written (its .part files are kept and named).
  void finish(Outcome &outcome);
  // For a recording that never began: removes what was created.
  void discard();
  const Writer &writer() const { return *writer_; }

 private:
  struct Entry {
    reader::Block block;
    size_t bytes = 0;
    bool dropped = false;
  };
  void run();
  void stop();
  void drop(reader::Block &&block);
  static size_t bytes_of(const reader::Block &block);

  std::unique_ptr<Writer> writer_;
  WorkPool &pool_;
  double frame_rate_;
  size_t capacity_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  size_t bytes_ = 0;
  size_t peak_ = 0;
  bool closing_ = false;
  bool failed_ = false;
  std::string failure_;
  uint64_t dropped_frames_ = 0, dropped_blocks_ = 0;
  reader::GapCounts dropped_gaps_;  // the reader's gaps inside dropped blocks
  double written_seconds_ = 0;      // of data
  double busy_seconds_ = 0;         // the file thread's, in the writer
  std::thread thread_;
};

}  // namespace kvda::tool
