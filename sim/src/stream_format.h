// Encoders of the two stream formats: version-3 packets (numbered, 64 frames, big-endian,
// slot mask, extension bits, external sync, status packets) and the version-2 word stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kvda/sim/rack.h"
#include "signals.h"

namespace kvda::sim {

constexpr double kBaseClock = 48e6;
constexpr int kFramesPerPacket = 64;
constexpr size_t kMaxV3Packet = 10 + kFramesPerPacket * (8 + 2) * 2;  // 1290
constexpr size_t kV3StatusPacket = 18;
constexpr int kV2FrameWords = 10;
constexpr int kV2CounterWrap = 2039;  // frame counter runs 0 .. 2038
constexpr int kV2MaxFrames = 76;      // 76 * 20 bytes <= 1536
constexpr size_t kMaxV2Datagram = kV2MaxFrames * kV2FrameWords * 2;

struct V3Layout {
  uint16_t mask = 0;       // carried slots
  uint16_t decimated = 0;  // slots sampled every second frame
};

// External-sync level of frame f of a packet whose first frame is frame number first.
bool ext_sync_high(const Faults &f, int frame_in_packet, uint64_t frame);

// A data packet of 64 frames starting with frame number first_frame; returns its size.
size_t encode_v3_packet(const V3Layout &layout, const std::array<SlotPlan, 8> &slots,
                        const Faults &faults, uint64_t sequence, uint64_t first_frame, int divisor,
                        uint8_t *out);

size_t encode_v3_status(uint64_t sequence, uint16_t mask, const std::array<uint16_t, 4> &counters,
                        uint8_t *out);

// frames version-2 frames starting with frame number first_frame; returns the size.
size_t encode_v2_frames(const std::array<SlotPlan, 8> &slots, uint64_t first_frame, int frames,
                        int divisor, uint8_t *out);

}  // namespace kvda::sim
