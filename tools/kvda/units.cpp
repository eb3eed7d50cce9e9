// Unit names of the range tables.
#include "units.h"

namespace kvda::tool {

std::string unit_of(int exponent) {
  if (exponent == 0) return "V";
  if (exponent == -3) return "mV/V";
  return "x1e" + std::to_string(exponent);
}

}  // namespace kvda::tool
