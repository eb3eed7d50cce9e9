// The time base's spans and its least-squares fit of host time against frame number.
#include "kvda/time_base.h"

#include <algorithm>
#include <cmath>

namespace kvda::reader {
namespace {

constexpr double kNs = 1e-9;

// y = a[segment] + b x: one rate for all, and an offset of its own for each run of looks
// between breaks in the frame numbering.
struct Line {
  std::vector<double> a;
  double b = 0;
  bool ok = false;
};

Line least_squares(const std::vector<double> &x, const std::vector<double> &y,
                   const std::vector<size_t> &segment, size_t segments,
                   const std::vector<bool> &use) {
  std::vector<double> n(segments, 0), sx(segments, 0), sy(segments, 0);
  for (size_t i = 0; i < x.size(); ++i) {
    if (!use[i]) continue;
    n[segment[i]] += 1;
    sx[segment[i]] += x[i];
    sy[segment[i]] += y[i];
  }
  Line l;
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t k = segment[i];
    if (!use[i]) continue;
    const double dx = x[i] - sx[k] / n[k];
    sxx += dx * dx;
    sxy += dx * (y[i] - sy[k] / n[k]);
  }
  if (!(sxx > 0)) return l;
  l.b = sxy / sxx;
  l.a.assign(segments, 0);
  for (size_t k = 0; k < segments; ++k) {
    if (n[k] > 0) l.a[k] = sy[k] / n[k] - l.b * sx[k] / n[k];
  }
  l.ok = l.b > 0 && n[0] > 0;
  return l;
}

}  // namespace

double TimeFit::ppm(double nominal_rate) const {
  if (!valid || !(nominal_rate > 0)) return 0;
  return (rate / nominal_rate - 1) * 1e6;
}

TimeBase::TimeBase(double nominal_rate, double span_s, double window_s)
    : nominal_(nominal_rate > 0 ? nominal_rate : 1),
      span_ns_(static_cast<int64_t>(span_s * 1e9)),
      window_ns_(static_cast<int64_t>(window_s * 1e9)) {}

void TimeBase::add(uint64_t frame, int64_t monotonic_ns, int64_t realtime_ns) {
  const TimePoint p{frame, monotonic_ns, realtime_ns};
  // Spans on a fixed grid of the monotonic clock, so that they do not drift with the looks.
  const int64_t span = monotonic_ns / span_ns_;
  if (have_open_ && span != open_span_) close_span();
  if (!have_open_) {
    have_open_ = true;
    open_ = p;
    open_span_ = span;
    return;
  }
  // The earlier a look is for its frame, the less the host delayed it.
  const double lead_open = open_.monotonic_ns * kNs - open_.frame / nominal_;
  const double lead_new = monotonic_ns * kNs - frame / nominal_;
  if (lead_new < lead_open) open_ = p;
}

void TimeBase::close_span() {
  have_open_ = false;
  points_.push_back(open_);
  while (window_start_ < points_.size() &&
         open_.monotonic_ns - points_[window_start_].monotonic_ns > window_ns_) {
    ++window_start_;
  }
  fit_ = fit_over(window_start_);
}

void TimeBase::restart() {
  if (have_open_) close_span();
  window_start_ = points_.size();
  if (breaks_.empty() || breaks_.back() != points_.size()) breaks_.push_back(points_.size());
  fit_ = TimeFit{};
}

TimeFit TimeBase::whole_fit() const {
  return fit_over(0);
}

TimeFit TimeBase::fit_over(size_t from) const {
  TimeFit f;
  if (points_.size() < from + 2) return f;
  const TimePoint &origin = points_[from];
  std::vector<double> x, y, offsets;
  std::vector<size_t> segment;
  size_t segments = 1;
  for (size_t i = from; i < points_.size(); ++i) {
    if (i > from && std::find(breaks_.begin(), breaks_.end(), i) != breaks_.end()) ++segments;
    segment.push_back(segments - 1);
    x.push_back(static_cast<double>(points_[i].frame) - static_cast<double>(origin.frame));
    y.push_back((points_[i].monotonic_ns - origin.monotonic_ns) * kNs);
    offsets.push_back((points_[i].realtime_ns - points_[i].monotonic_ns) * kNs);
  }
  std::vector<bool> use(x.size(), true);
  Line line = least_squares(x, y, segment, segments, use);
  if (!line.ok) return f;
  // Looks that came late by far more than the rest are left out once.
  std::vector<double> residual(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    residual[i] = y[i] - (line.a[segment[i]] + line.b * x[i]);
  std::vector<double> sorted = residual;
  for (double &r : sorted)
    r = std::fabs(r);
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double limit = std::max(5 * sorted[sorted.size() / 2], 50e-6);
  size_t kept = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    use[i] = residual[i] <= limit;
    kept += use[i] ? 1 : 0;
  }
  if (kept >= 2 && kept < x.size()) {
    const Line again = least_squares(x, y, segment, segments, use);
    if (again.ok) line = again;
  }
  double ss = 0;
  size_t n = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!use[i]) continue;
    const double r = y[i] - (line.a[segment[i]] + line.b * x[i]);
    ss += r * r;
    ++n;
  }
  std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
  const double offset = offsets[offsets.size() / 2];  // realtime minus monotonic, s

  f.valid = true;
  f.rate = 1 / line.b;
  // Frame 0 of the stream, from the fit's origin frame back, on the first run of looks.
  const double origin_s = origin.monotonic_ns * kNs + line.a[0];
  f.monotonic_s = origin_s - static_cast<double>(origin.frame) * line.b;
  f.utc_s = f.monotonic_s + offset;
  f.residual_s = n > 0 ? std::sqrt(ss / static_cast<double>(n)) : 0;
  f.points = n;
  return f;
}

}  // namespace kvda::reader
