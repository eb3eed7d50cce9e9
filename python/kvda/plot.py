"""Drawing a recording: one panel per slot, time in seconds, values in their units, gaps shaded
and markers drawn. Long recordings are drawn as the minimum and maximum of every pixel column,
so an hour reads as well as a second. matplotlib's Agg renderer; no display is needed."""

import numpy as np

#: Shading of the gaps by cause, and lines of the point markers.
GAP_COLOURS = {"lost": "#d62728", "overrun": "#ff7f0e", "invalid": "#9467bd"}
GAP_ALPHA = 0.3
MARKER_COLOURS = {"sync": "#2ca02c", "ext_low": "#1f77b4", "ext_high": "#17becf"}
#: A gap of unknown length has no width: a solid line where the time base breaks.
BREAK_COLOURS = {"lost_unknown": "#8c564b"}


def _envelope(t, v, columns):
    """Minimum and maximum of each of `columns` runs of rows (NaN where a run has no sample)."""
    edges = np.linspace(0, len(t), columns + 1).astype(np.int64)
    starts = np.unique(edges[:-1])
    with np.errstate(invalid="ignore"):
        lo = np.fmin.reduceat(v, starts, axis=0)
        hi = np.fmax.reduceat(v, starts, axis=0)
    return t[starts], lo, hi


def _spans(markers, frame_rate, kind, merge):
    """(start, width) in seconds of the gaps of one kind, neighbours closer than `merge` seconds
    joined, so that thousands of gaps make a few bars."""
    spans = []
    for m in markers:
        if m.kind != kind:
            continue
        start, end = m.time, (m.frame + m.frames) / frame_rate
        if spans and start - (spans[-1][0] + spans[-1][1]) <= merge:
            spans[-1] = (spans[-1][0], end - spans[-1][0])
        else:
            spans.append((start, end - start))
    return spans


def _draw_slot(ax, recording, n, columns):
    t, v = recording.time(n), recording.slot(n)
    if len(t) > 2 * columns:
        tb, lo, hi = _envelope(t, v, columns)
        for c in range(v.shape[1]):
            ok = ~np.isnan(lo[:, c])
            colour = "C%d" % (c % 10)
            ax.fill_between(tb, lo[:, c], hi[:, c], where=ok, color=colour, linewidth=0.6,
                            edgecolor=colour, interpolate=False)
    elif len(t):
        ax.plot(t, v, linewidth=0.8)
    units = sorted(set(recording.units(n)))
    slot = next(s for s in recording.slots if s.number == n)
    ax.set_ylabel("slot %d  %s\n[%s]" % (n, slot.model, ", ".join(units)))


def _draw_markers(ax, recording, pixel):
    rate = recording.frame_rate
    for kind, colour in GAP_COLOURS.items():
        spans = _spans(recording.markers, rate, kind, pixel)
        if spans:
            ax.broken_barh(spans, (0, 1), transform=ax.get_xaxis_transform(), color=colour,
                           alpha=GAP_ALPHA, linewidth=0, zorder=0, gid="gap-" + kind,
                           label=kind + " (gap)")
    for kind, colour in MARKER_COLOURS.items():
        times = np.array([m.time for m in recording.markers if m.kind == kind])
        if len(times):
            times = np.unique(np.round(times / pixel)) * pixel if len(times) > 1000 else times
            ax.vlines(times, 0, 1, transform=ax.get_xaxis_transform(), colors=colour,
                      linewidth=0.8, linestyles="dashed", zorder=3, gid="marker-" + kind,
                      label=kind)
    for kind, colour in BREAK_COLOURS.items():
        times = np.array([m.time for m in recording.markers if m.kind == kind])
        if len(times):
            ax.vlines(times, 0, 1, transform=ax.get_xaxis_transform(), colors=colour,
                      linewidth=1.6, linestyles="solid", zorder=4, gid="gap-" + kind,
                      label=kind + " (gap of unknown length)")


def plot(recording, path=None, slots=None, width=12.0, dpi=100, title=None):
    """Draws the Recording (or Block) and returns the matplotlib Figure; with ``path``, also
    writes it there (PNG, or any format matplotlib knows from the extension).

    slots: the slot numbers to draw (default all); width: inches at ``dpi``.
    Each panel shows a slot's channels against time in seconds, labelled
    with the units; gaps are shaded (lost red, overrun orange, invalid
    purple), a gap of unknown length is a solid brown line, and sync and
    external-sync markers are drawn as dashed lines.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    numbers = [s.number for s in recording.slots] if slots is None else list(slots)
    panels = max(1, len(numbers))
    fig = Figure(figsize=(width, 1.0 + 2.2 * panels), dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(panels, 1, sharex=True, squeeze=False)[:, 0]
    columns = max(100, int(width * dpi * 0.9))
    duration = getattr(recording, "duration", None)
    if duration is None:
        duration = recording.frames / recording.frame_rate if recording.frame_rate else 0.0
    pixel = duration / columns if duration else 0.0
    for ax, n in zip(axes, numbers):
        _draw_slot(ax, recording, n, columns)
        _draw_markers(ax, recording, pixel)
        ax.grid(True, linewidth=0.3, alpha=0.5)
    start = getattr(recording, "first_frame", 0) / recording.frame_rate \
        if recording.frame_rate else 0.0
    axes[0].set_xlim(start, start + duration if duration else start + 1)
    axes[-1].set_xlabel("time [s]")
    handles, labels = [], []
    for ax in axes:
        for h, label in zip(*ax.get_legend_handles_labels()):
            if label not in labels:
                handles.append(h)
                labels.append(label)
    if handles:
        axes[0].legend(handles, labels, loc="lower right", bbox_to_anchor=(1.0, 1.0),
                       ncols=len(handles), fontsize=8, frameon=False)
    attrs = getattr(recording, "attributes", {})
    fig.suptitle(title if title is not None else
                 "%s  %s" % (attrs.get("identification", ""), attrs.get("start_time_utc", "")),
                 fontsize=10)
    if path is not None:
        fig.savefig(path)
    return fig
