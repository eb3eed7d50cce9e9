// The unit of a range table's values, from the power-of-ten tag (`exponent`) that the model's
// range entries carry: volts for the voltage inputs (0), millivolts per volt of bridge
// excitation for the bridge module's table (-3).
#pragma once

#include <string>

namespace kvda::tool {

// "V", "mV/V", or "x1e<exponent>" for a tag this tool does not know.
std::string unit_of(int exponent);

}  // namespace kvda::tool
