// What `kvda record --from` does with a served stream: the recording begins with the first
// block of a running run, its frames and rows count from there, and the blocks go into the same
// pipeline as `kvda record`'s (recorder.h). Blocks the server dropped for this subscriber are
// recorded as missing rows behind lost-data gap markers, and the summary says how many. The
// blocks' host times (when the server read their last data) make the recording's time base.
#pragma once

#include <memory>
#include <string>

#include "commands.h"
#include "kvda/time_base.h"
#include "recorder.h"
#include "subscriber.h"
#include "writer.h"

namespace kvda::tool {

class RemoteRecorder : public StreamSink {
 public:
  RemoteRecorder(const RecordOptions &o, Format format, const WriterOptions &writer);
  ~RemoteRecorder() override;

  void described(const std::string &endpoint, const StreamDescription &d) override;
  void block(const StreamDescription &d, const wire::BlockView &b) override;
  void missed(const StreamDescription &d, const MissedBlocks &m) override;
  void ended(const StreamDescription &d, wire::EndReason, const std::string &text) override;
  void silent(const std::string &endpoint, double seconds) override;
  void rejected(const std::string &endpoint, const std::string &why) override;

  // Gives up when no running stream showed up within the time-out.
  void check_start(const std::string &endpoint, double waited, double timeout);
  // Ends the recording when the file can no longer be written.
  void check_writer();
  void interrupt();

  bool done() const { return done_; }
  bool started() const { return recorder_ != nullptr; }
  const std::string &failure() const { return failure_; }
  // The summary; returns the exit status (throws Failure for a failed recording).
  int report(const std::string &endpoint);

 private:
  bool accept(const StreamDescription &d) const;
  void start(const StreamDescription &d, const wire::Header &first);
  void write(reader::Block &&block);
  void time_block(const reader::Block &block, int64_t host_time_ns);
  void write_missing(const StreamDescription &d, uint64_t first_frame, uint64_t frames,
                     std::vector<uint64_t> first_row, const std::vector<uint64_t> &rows);
  void finish(Outcome::End end, const std::string &reason);

  const RecordOptions &options_;
  Format format_;
  WriterOptions writer_options_;
  std::unique_ptr<WorkPool> pool_;  // outlives the recorder, which uses it
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<reader::TimeBase> time_;
  int threads_ = 0;
  RecordingInfo info_;
  Outcome out_;
  uint64_t stream_id_ = 0;
  uint32_t run_ = 0;
  uint64_t first_frame_ = 0;          // the run's frame where the recording begins
  std::vector<uint64_t> first_rows_;  // and each slot's row there
  uint64_t end_frame_ = 0;            // the run's frame where it ends
  uint64_t missed_blocks_ = 0, missed_frames_ = 0;
  unsigned long rejected_ = 0;
  std::string last_rejection_;
  bool done_ = false;
  std::string failure_;
  std::string waiting_for_;
};

}  // namespace kvda::tool
