// The rack and the stream's layout as Python dicts, for the package's Rack, Slot and Recording.
#pragma once

#include <pybind11/pybind11.h>

#include "kvda/rack_info.h"
#include "kvda/reader.h"

namespace kvda::python {

namespace py = pybind11;

// The rack description (as `kvda info` reads it): clock, identification, one dict per slot.
py::dict rack_dict(const reader::RackInfo &info);
// The layout of a stream: clock, rack version, ring, one dict per recorded slot with the
// settings and calibration pair of every active channel.
py::dict layout_dict(const reader::Layout &layout);

}  // namespace kvda::python
