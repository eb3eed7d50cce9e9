// numpy arrays without copies: a vector's memory handed to an array that owns it, and the
// calibration of code arrays into value arrays (also into an array of the caller's).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace kvda::python {

namespace py = pybind11;

// A (rows, columns) array over the vector's memory; the array frees it. GIL held.
template <class T>
py::array_t<T> owning_array(std::vector<T> &&values, size_t rows, size_t columns) {
  auto *held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void *p) { delete static_cast<std::vector<T> *>(p); });
  return py::array_t<T>({rows, columns}, held->data(), owner);
}

// calibrate(codes, scale, offset, out=None): values code * scale + offset per column (NaN for
// a missing code) of a C-contiguous uint32 (rows, channels) array, into `out` (float32, same
// shape, C-contiguous) or a new array. Returns the values.
py::array calibrate(const py::array &codes, const py::array &scale, const py::array &offset,
                    py::object out);

}  // namespace kvda::python
