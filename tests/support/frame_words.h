// Channel words of slot register frames, written out once for the cases that both the frame
// builder's unit tests and the tests of kvda_update against the rack check. Word i of a frame is
// period[i % period.size()].
#pragma once

#include <cstdint>
#include <vector>

namespace kvda::test::frame_words {

using Period = std::vector<std::uint16_t>;

// Model 10, 16 active channels, all ranges 0: word i carries channel (3 + i) mod 16.
inline const Period kModel10Sixteen = {0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008,
                                       0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E,
                                       0x000F, 0x0000, 0x0001, 0x0002};

// The same with 32 active channels: every word also has bit 0x20.
inline const Period kModel10ThirtyTwo = {
    0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D,
    0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038,
    0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0020, 0x0021, 0x0022};

// Model 17 (class 2, so the first word carries channel 4), 16 channels, all ranges 1.
inline const Period kModel17RangeOne = {0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
                                        0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
                                        0x0020, 0x0021, 0x0022, 0x0023};

// Model 85, 16 channels, all ranges 2, every balance setting 127.
inline const Period kModel85RangeTwo = {0x7F43, 0x7F44, 0x7F45, 0x7F46, 0x7F47, 0x7F48,
                                        0x7F49, 0x7F4A, 0x7F4B, 0x7F4C, 0x7F4D, 0x7F4E,
                                        0x7F4F, 0x7F40, 0x7F41, 0x7F42};

// Model 34, four channels with ranges 0, 1, 2, 3.
inline const Period kModel34RangeCodes = {0x4011, 0x4022, 0x4034, 0x4000};

// An interleaved model 10 (flags 0x51) with 32 active channels, all ranges 0.
inline const Period kInterleavedThirtyTwo = {
    0x0026, 0x0028, 0x002A, 0x002C, 0x002E, 0x0030, 0x0032, 0x0034, 0x0036, 0x0038, 0x003A,
    0x003C, 0x003E, 0x0021, 0x0023, 0x0025, 0x0027, 0x0029, 0x002B, 0x002D, 0x002F, 0x0031,
    0x0033, 0x0035, 0x0037, 0x0039, 0x003B, 0x003D, 0x003F, 0x0020, 0x0022, 0x0024};

// Model 12, eight channels, all ranges 1, the module option 5 in channel 0's aux byte.
inline const Period kModel12OptionFive = {0x006B, 0x006C, 0x006D, 0x006E,
                                          0x006F, 0x0068, 0x0069, 0x006A};

}  // namespace kvda::test::frame_words
