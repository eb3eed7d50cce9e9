// The description of a served stream as JSON: what `kvda info --json` says of the rack, plus
// the stream's layout (slots, channels, ranges, calibration pairs, rates), its run and state.
// The server builds it for the describe request and for the description messages on the data
// socket; subscribers read it back (untrusted) to decode and record the blocks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kvda/rack_info.h"
#include "kvda/reader.h"
#include "wire_format.h"

namespace kvda::tool {

// What the server says about itself.
struct ServerFacts {
  uint64_t stream_id = 0;
  std::string started_utc;
  std::string publish, control;                 // the bound endpoints
  std::string data_security, control_security;  // "open", "loopback", "curve"
  uint64_t block_frames = 0;
};

// The current run: the first is run 1; a run ends with its last block.
struct RunFacts {
  uint32_t run = 0;
  std::string state = "stopped";  // "running", "stopped" or "ended" (the server is leaving)
  bool codes = false;
  wire::EndReason end = wire::EndReason::none;
  std::string end_message;
  uint64_t frames = 0;  // frames of the run published so far
  uint64_t blocks = 0;  // blocks of the run published so far
};

nlohmann::json describe_stream(const ServerFacts &server, const reader::RackInfo &rack,
                               const reader::Layout &layout, const RunFacts &run);

// The description as a subscriber reads it.
struct StreamDescription {
  uint64_t stream_id = 0;
  RunFacts run;
  uint64_t block_frames = 0;
  std::string publish;
  std::string address, identification, library_version;
  reader::Layout layout;
  bool running() const { return run.state == "running"; }
};

struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws DescriptionError for a description that does not hold together.
StreamDescription parse_description(const std::string &text);

std::string stream_id_text(uint64_t id);  // 16 hexadecimal digits

}  // namespace kvda::tool
