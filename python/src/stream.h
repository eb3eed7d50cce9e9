// What Python gets from an acquisition: a stream object that hands out blocks one at a time,
// and a whole recording read in one call. Both turn the reader's blocks into dicts of numpy
// arrays that own the reader's memory.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "acquisition.h"
#include "session.h"

namespace kvda::python {

namespace py = pybind11;

class StreamCore {
 public:
  // frame_limit 0: no end but stop().
  StreamCore(std::shared_ptr<Connection> connection, uint64_t block_frames, uint64_t frame_limit);
  ~StreamCore();

  void start();
  // The next block as a dict, or None at the end of the stream.
  py::object next();
  void stop();
  // Stops and drops what was not read.
  void close();
  py::dict layout() const;
  bool running() const;

 private:
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<Acquisition> acquisition_;
  reader::Layout layout_;
  reader::Block block_;
};

// Reads `frames` frames from start to stop and returns the recording as a dict.
py::dict read_recording(const std::shared_ptr<Connection> &connection, uint64_t frames,
                        uint64_t block_frames);

void bind_stream(py::module_ &m);

}  // namespace kvda::python
