// The rack's settings from Python: slot channel counts and ranges (kvda_update), the clock
// divisor, and the bridge balance with its bound.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "session.h"

namespace kvda::python {

namespace py = pybind11;

// Sets the slot's active channel count and/or the range of each active channel, and applies
// them with kvda_update. Throws ValueError for impossible values, LibraryError when refused.
void configure_slot(Connection &c, int slot, std::optional<int> channels,
                    std::optional<std::vector<int>> ranges);

int clock_divisor(Connection &c);
// Throws ValueError outside the rack's limits, LibraryError when the library refuses.
void set_clock_divisor(Connection &c, int divisor);

// Balances every model-85 channel; (slot, channel, range, potentiometer, offset) per channel.
// Gives up after timeout_s, leaving the connection unusable (the library's balance cannot be
// called off).
py::list balance(Connection &c, bool write_eeprom, double timeout_s);

}  // namespace kvda::python
