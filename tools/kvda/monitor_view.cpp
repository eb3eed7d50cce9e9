// Text and JSON views of the monitored streams.
#include "monitor_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "info.h"

namespace kvda::tool {
namespace {

using nlohmann::json;

// The 0 for an empty channel is not a reading; the callers here test samples before they show a
// mean.
double mean_of(const ChannelSums &s) {
  return s.samples > 0 ? s.sum / s.samples : 0;
}
// Root of the mean square: the values 3 and -3 give 3, though their mean is 0.
double rms_of(const ChannelSums &s) {
  return s.samples > 0 ? std::sqrt(s.squares / s.samples) : 0;
}

// The result points into the caller's vector and is null for an unlisted name, so callers test it
// before use.
const EndpointState *endpoint_of(const std::vector<EndpointState> &endpoints,
                                 const std::string &name) {
  for (const EndpointState &e : endpoints) {
    if (e.endpoint == name) return &e;
  }
  return nullptr;
}

// "running (run 2)", "stopped: ...", "ENDED: ...", "SILENT: ..."
std::string state_text(const StreamWatch &w, const EndpointState *e) {
  char text[96];
  // Silence is tested first, because the end text and the description only hold what the server
  // last said.
  if (e != nullptr && e->silent) {
    std::snprintf(text, sizeof text, "SILENT: no message for %.1f s, the server is gone",
                  e->silent_s);
    return text;
  }
  if (!w.end_text.empty()) return "ENDED: " + w.end_text;
  // Needs a description: monitor_lines() skips streams without one before it calls this.
  const StreamDescription &d = *w.description();
  if (d.run.state == "running") return "running (run " + std::to_string(d.run.run) + ")";
  if (d.run.state == "ended") return "ENDED: the server is leaving";
  return "stopped";
}

// Padded to 11 characters to line up under the table's headings, with five significant digits:
// 1234.567 becomes 1234.6.
std::string number(double v) {
  char t[32];
  std::snprintf(t, sizeof t, "%11.5g", v);
  return t;
}

}  // namespace

std::string range_bar(double lo, double hi, const ChannelSums &s, int width) {
  std::string bar(static_cast<size_t>(width), '-');
  // Without samples or with an empty range the bar stays all dashes; equal limits would divide by
  // zero below.
  if (s.samples > 0 && hi > lo) {
    const auto at = [&](double v) {
      // Scales to the cells 0 to width - 1. For -10 to 10 and width 21, a minimum of -5 lands in
      // cell 5, a mean of 0 in cell 10 and a maximum of 5 in cell 15.
      const double x = (v - lo) / (hi - lo) * (width - 1);
      // Values beyond the range are pulled to the edge cells, which also keeps the index inside
      // the string.
      return static_cast<int>(std::lround(std::clamp(x, 0.0, width - 1.0)));
    };
    for (int i = at(s.min); i <= at(s.max); ++i)
      bar[static_cast<size_t>(i)] = '=';
    // Drawn last, or the run of '=' would cover the mean.
    bar[static_cast<size_t>(at(mean_of(s)))] = '|';
  }
  return "[" + bar + "]";
}

std::vector<std::string> monitor_lines(const std::vector<const StreamWatch *> &streams,
                                       const std::vector<EndpointState> &endpoints,
                                       StreamWatch::Clock::time_point now) {
  std::vector<std::string> lines;
  char line[512];
  // Endpoints with no described stream come first, one line each, so that an endpoint that has
  // sent nothing useful still shows up.
  for (const EndpointState &e : endpoints) {
    bool any = false;
    for (const StreamWatch *w : streams)
      any = any || (w->endpoint() == e.endpoint && w->description());
    if (any) continue;
    std::snprintf(line, sizeof line, "%s  %s", e.endpoint.c_str(),
                  e.silent ? "SILENT: nothing from this endpoint; is kvda serve running there?"
                           : "waiting for the stream's description");
    lines.push_back(line);
    lines.push_back("");
  }
  for (const StreamWatch *w : streams) {
    // There is no layout to print yet; the loop above has reported the endpoint if none of its
    // streams is described.
    if (!w->description()) continue;
    const StreamDescription &d = *w->description();
    const EndpointState *e = endpoint_of(endpoints, w->endpoint());
    std::snprintf(line, sizeof line, "%s  stream %s  %s at %s", w->endpoint().c_str(),
                  stream_id_text(d.stream_id).c_str(), d.identification.c_str(), d.address.c_str());
    lines.push_back(line);
    // A stream can be described before its first block arrives; a default header then stands in
    // for the counters.
    const wire::Header h = w->last.value_or(wire::Header{});
    // The c_str() pointers come from temporaries, which live until the whole call ends, so they
    // are valid while snprintf reads them. Text beyond the buffer is cut off, not written past it.
    std::snprintf(line, sizeof line,
                  "  %s: %s frames/s of %s, lost packets %u, dropped blocks %llu (%llu frames), "
                  "backlog %llu frames (%.1f%% of ring)%s",
                  state_text(*w, e).c_str(),
                  number_text(std::round(w->frames_per_second(now))).c_str(),
                  number_text(d.layout.frame_rate).c_str(), h.lost_packets,
                  static_cast<unsigned long long>(w->dropped_blocks),
                  static_cast<unsigned long long>(w->dropped_frames),
                  static_cast<unsigned long long>(h.backlog_frames), 100 * h.backlog_ring_share,
                  e != nullptr && e->rejected > 0
                      ? (", " + std::to_string(e->rejected) + " malformed messages").c_str()
                      : "");
    lines.push_back(line);
    lines.push_back("  slot  ch         min         max        mean         rms  range");
    const auto sums = w->sums();
    // The sums are shaped by the same description, so index i means the same slot in both.
    for (size_t i = 0; i < d.layout.slots.size() && i < sums.size(); ++i) {
      const reader::SlotLayout &s = d.layout.slots[i];
      for (size_t c = 0; c < sums[i].size(); ++c) {
        const ChannelSums &x = sums[i][c];
        // Relies on the slot's channel list having an entry for each of its channels.
        const reader::ChannelSetting &ch = s.channel[c];
        // No samples has two causes: "missing" means that only missing markers came in the window,
        // "no data" that nothing did.
        if (x.samples == 0) {
          std::snprintf(line, sizeof line, "  %4d  %2zu  %s", s.slot, c,
                        x.missing > 0 ? "missing" : "no data");
        } else {
          // With 21 cells there are 20 steps, so each is 5% of the channel's range.
          std::snprintf(line, sizeof line, "  %4d  %2zu %s %s %s %s  %s", s.slot, c,
                        number(x.min).c_str(), number(x.max).c_str(), number(mean_of(x)).c_str(),
                        number(rms_of(x)).c_str(), range_bar(ch.lo, ch.hi, x, 21).c_str());
        }
        lines.push_back(line);
      }
    }
    lines.push_back("");
  }
  return lines;
}

// Unlike the text view, which folds everything into one state, this gives the described state, the
// end text and the silence as separate fields, so a stream can be "running" and silent at once.
json monitor_json(const std::vector<const StreamWatch *> &streams,
                  const std::vector<EndpointState> &endpoints, StreamWatch::Clock::time_point now) {
  json out_streams = json::array();
  for (const StreamWatch *w : streams) {
    // Such a stream is left out here, but its endpoint still appears in the endpoint list if the
    // caller passed it.
    if (!w->description()) continue;
    const StreamDescription &d = *w->description();
    const EndpointState *e = endpoint_of(endpoints, w->endpoint());
    const wire::Header h = w->last.value_or(wire::Header{});
    const auto sums = w->sums();
    json slots = json::array();
    for (size_t i = 0; i < d.layout.slots.size() && i < sums.size(); ++i) {
      json channels = json::array();
      for (size_t c = 0; c < sums[i].size(); ++c) {
        const ChannelSums &x = sums[i][c];
        json ch = {{"channel", c}, {"samples", x.samples}, {"missing", x.missing}};
        if (x.samples > 0) {
          ch.update({{"min", x.min}, {"max", x.max}, {"mean", mean_of(x)}, {"rms", rms_of(x)}});
        } else {
          // The keys stay, with null, so a reader can tell a channel without data from one that
          // measured 0.
          ch.update({{"min", nullptr}, {"max", nullptr}, {"mean", nullptr}, {"rms", nullptr}});
        }
        channels.push_back(ch);
      }
      slots.push_back({{"slot", d.layout.slots[i].slot},
                       {"model", d.layout.slots[i].model},
                       {"sample_rate_hz", d.layout.slots[i].sample_rate},
                       {"channels", channels}});
    }
    // The fields cover different spans: frames_per_second and the slots describe the window,
    // lost_packets and backlog come from the latest header, and blocks, gap_frames and the dropped
    // counts add up since the watch was created.
    out_streams.push_back(
        {{"endpoint", w->endpoint()},
         {"stream_id", stream_id_text(d.stream_id)},
         {"address", d.address},
         {"identification", d.identification},
         {"state", d.run.state},
         {"run", d.run.run},
         {"ended", !w->end_text.empty()},
         {"end", w->end_text.empty() ? json(nullptr) : json(w->end_text)},
         {"silent", e != nullptr && e->silent},
         {"frame_rate_hz", d.layout.frame_rate},
         {"frames_per_second", w->frames_per_second(now)},
         {"seconds", w->covered(now)},
         {"blocks", w->blocks},
         {"lost_packets", h.lost_packets},
         {"gap_frames",
          {{"lost", w->gaps.lost_frames},
           {"overrun", w->gaps.overrun_frames},
           {"invalid", w->gaps.invalid_frames}}},
         {"dropped_blocks", w->dropped_blocks},
         {"dropped_frames", w->dropped_frames},
         {"backlog", {{"frames", h.backlog_frames}, {"ring_share", h.backlog_ring_share}}},
         {"slots", slots}});
  }
  json out_endpoints = json::array();
  // Every endpoint is listed, with or without a stream.
  for (const EndpointState &e : endpoints) {
    out_endpoints.push_back(
        {{"endpoint", e.endpoint}, {"silent", e.silent}, {"rejected_messages", e.rejected}});
  }
  return {{"streams", out_streams}, {"endpoints", out_endpoints}};
}

}  // namespace kvda::tool
