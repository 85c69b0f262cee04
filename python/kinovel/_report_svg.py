"""Line charts as inline SVG text, drawn from NumPy arrays.

Written by hand rather than through matplotlib's SVG backend: a chart here is
a few kilobytes of paths, where matplotlib writes every glyph and a style
block per figure, and a study's report holds hundreds of charts.
"""
from __future__ import annotations

import html
import math
from dataclasses import dataclass, field
from typing import Sequence

import numpy as np
import numpy.typing as npt



@dataclass(frozen=True)
class Line:
    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    colour: str
    width: float = 1.0
    opacity: float = 1.0
    label: str | None = None  # a <title> on the path: the browser shows it on hover


@dataclass(frozen=True)
class Band:
    x: npt.NDArray[np.float64]
    low: npt.NDArray[np.float64]
    high: npt.NDArray[np.float64]
    colour: str
    opacity: float = 0.25


@dataclass(frozen=True)
class Chart:
    title: str
    x_label: str
    y_label: str
    lines: Sequence[Line] = ()
    bands: Sequence[Band] = ()
    width: int = 320
    height: int = 200
    x_range: tuple[float, float] | None = None
    note: str | None = None  # shown in the plot area when there is nothing to draw
    margins: tuple[int, int, int, int] = field(default=(24, 10, 34, 48))  # top, right, bottom, left


def _nice_step(span: float, wanted: int) -> float:
    raw = span / max(wanted, 1)
    power = 10.0 ** math.floor(math.log10(raw))
    for factor in (1.0, 2.0, 2.5, 5.0, 10.0):
        if factor * power >= raw:
            return factor * power
    return 10.0 * power


def nice_range(low: float, high: float, wanted: int = 5) -> tuple[float, float, float]:
    """``low`` and ``high`` widened to multiples of a round step, and the step."""
    if not (math.isfinite(low) and math.isfinite(high)):
        return 0.0, 1.0, 0.25
    if high - low < 1e-12:
        pad = max(abs(low) * 0.05, 0.5)
        low, high = low - pad, high + pad
    step = _nice_step(high - low, wanted)
    return math.floor(low / step) * step, math.ceil(high / step) * step, step


def _tick_text(value: float, step: float) -> str:
    decimals = max(0, -math.floor(math.log10(step))) if step < 1 else 0
    if step < 1 and round(step * 10 ** decimals) % 10 == 5 and step * 10 ** decimals < 1:
        decimals += 1
    text = f"{value:.{decimals}f}"
    return "0" if text in ("-0", "-0.0", "-0.00") else text.replace("-", "\u2212")


def _finite_extent(arrays: Sequence[npt.NDArray[np.float64]]) -> tuple[float, float]:
    lows, highs = [], []
    for array in arrays:
        finite = array[np.isfinite(array)]
        if finite.size:
            lows.append(float(finite.min()))
            highs.append(float(finite.max()))
    return (min(lows), max(highs)) if lows else (math.nan, math.nan)


def _runs(mask: npt.NDArray[np.bool_]) -> list[tuple[int, int]]:
    """The [start, stop) index ranges where ``mask`` holds."""
    padded = np.concatenate(([False], mask, [False]))
    edges = np.flatnonzero(padded[1:] != padded[:-1])
    return list(zip(edges[::2].tolist(), edges[1::2].tolist()))


def _points(px: npt.NDArray[np.float64], py: npt.NDArray[np.float64]) -> str:
    # One decimal of a pixel is finer than any screen or printer shows.
    return " ".join(f"{x:.1f},{y:.1f}" for x, y in zip(px.tolist(), py.tolist()))


def _line_path(px: npt.NDArray[np.float64], py: npt.NDArray[np.float64]) -> str:
    # A gap in the data (NaN) is a gap in the line: each run is its own sub-path.
    parts = []
    for start, stop in _runs(np.isfinite(px) & np.isfinite(py)):
        if stop - start == 1:
            parts.append(f"M{px[start]:.1f},{py[start]:.1f}h0.01")
        else:
            # After a move-to, further pairs are line-tos: no command letter per point.
            parts.append("M" + _points(px[start:stop], py[start:stop]))
    return "".join(parts)


def _band_path(px: npt.NDArray[np.float64], low: npt.NDArray[np.float64], high: npt.NDArray[np.float64]) -> str:
    parts = []
    for start, stop in _runs(np.isfinite(px) & np.isfinite(low) & np.isfinite(high)):
        if stop - start < 2:
            continue
        upper = _points(px[start:stop], high[start:stop])
        lower = _points(px[start:stop][::-1], low[start:stop][::-1])
        parts.append(f"M{upper}L{lower}Z")
    return "".join(parts)


def render(chart: Chart) -> str:
    """The chart as one ``<svg>`` element, sized in CSS pixels, with no external reference."""
    top, right, bottom, left = chart.margins
    plot_w, plot_h = chart.width - left - right, chart.height - top - bottom
    xs = [line.x for line in chart.lines] + [band.x for band in chart.bands]
    ys = [line.y for line in chart.lines] + [a for band in chart.bands for a in (band.low, band.high)]
    x_low, x_high = chart.x_range if chart.x_range is not None else _finite_extent(xs)
    y_low, y_high, y_step = nice_range(*_finite_extent(ys))
    if chart.x_range is None:
        x_low, x_high, x_step = nice_range(x_low, x_high)
    else:
        x_step = _nice_step(x_high - x_low, 5)

    def sx(x: npt.NDArray[np.float64] | float) -> npt.NDArray[np.float64]:
        return left + (np.asarray(x, dtype=np.float64) - x_low) * (plot_w / (x_high - x_low))

    def sy(y: npt.NDArray[np.float64] | float) -> npt.NDArray[np.float64]:
        return top + plot_h - (np.asarray(y, dtype=np.float64) - y_low) * (plot_h / (y_high - y_low))

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" class="chart" width="{chart.width}" height="{chart.height}" '
           f'viewBox="0 0 {chart.width} {chart.height}" role="img" aria-label="{html.escape(chart.title)}">',
           f'<text class="t" x="{left}" y="14">{html.escape(chart.title)}</text>']
    # Grid and ticks.
    grid = []
    ticks = []
    for value in np.arange(y_low, y_high + y_step / 2, y_step):
        y = float(sy(float(value)))
        grid.append(f"M{left},{y:.1f}h{plot_w}")
        ticks.append(f'<text x="{left - 4}" y="{y + 3:.1f}" text-anchor="end">'
                     f"{_tick_text(float(value), y_step)}</text>")
    first_x = math.ceil(x_low / x_step - 1e-9) * x_step
    for value in np.arange(first_x, x_high + x_step / 2, x_step):
        x = float(sx(float(value)))
        grid.append(f"M{x:.1f},{top}v{plot_h}")
        ticks.append(f'<text x="{x:.1f}" y="{top + plot_h + 12}" text-anchor="middle">'
                     f"{_tick_text(float(value), x_step)}</text>")
    out.append(f'<path class="g" d="{"".join(grid)}"/>')
    out.append(f'<rect class="f" x="{left}" y="{top}" width="{plot_w}" height="{plot_h}"/>')
    out.append('<g class="k">' + "".join(ticks) + "</g>")
    out.append(f'<text class="k" x="{left + plot_w / 2:.0f}" y="{chart.height - 4}" text-anchor="middle">'
               f"{html.escape(chart.x_label)}</text>")
    out.append(f'<text class="k" transform="translate(11,{top + plot_h / 2:.0f}) rotate(-90)" '
               f'text-anchor="middle">{html.escape(chart.y_label)}</text>')
    for band in chart.bands:
        path = _band_path(sx(band.x), sy(band.low), sy(band.high))
        if path:
            out.append(f'<path d="{path}" fill="{band.colour}" fill-opacity="{band.opacity}" stroke="none"/>')
    for line in chart.lines:
        path = _line_path(sx(line.x), sy(line.y))
        if not path:
            continue
        opacity = f' stroke-opacity="{line.opacity}"' if line.opacity != 1.0 else ""
        title = f"<title>{html.escape(line.label)}</title>" if line.label else ""
        out.append(f'<path d="{path}" fill="none" stroke="{line.colour}" stroke-width="{line.width}"'
                   f'{opacity} stroke-linejoin="round">{title}</path>')
    if chart.note:
        out.append(f'<text class="k" x="{left + plot_w / 2:.0f}" y="{top + plot_h / 2:.0f}" '
                   f'text-anchor="middle">{html.escape(chart.note)}</text>')
    out.append("</svg>")
    return "".join(out)


# The stroke and text styles every chart shares, for the page's one style block.
CHART_CSS = """
svg.chart{font:10px "Liberation Sans",Arial,Helvetica,sans-serif;fill:#333;display:block}
svg.chart .t{font-weight:bold;font-size:11px}
svg.chart .g{stroke:#e4e4e4;stroke-width:1;fill:none}
svg.chart .f{fill:none;stroke:#999;stroke-width:1}
svg.chart .k{fill:#555}
"""


_TABLEAU = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22",
            "#17becf")


def palette(count: int) -> list[str]:
    """``count`` colours no two alike: the ten Tableau colours, then hues a
    golden angle apart at two lightnesses, so neighbours stay far apart."""
    if count <= len(_TABLEAU):
        return list(_TABLEAU[:count])
    colours = []
    for index in range(count):
        hue = (index * 137.508) % 360.0
        lightness = 0.42 if index % 2 == 0 else 0.58
        colours.append(_hsl_hex(hue, 0.65, lightness))
    return colours


def _hsl_hex(hue: float, saturation: float, lightness: float) -> str:
    chroma = (1 - abs(2 * lightness - 1)) * saturation
    part = chroma * (1 - abs((hue / 60.0) % 2 - 1))
    red, green, blue = [(chroma, part, 0), (part, chroma, 0), (0, chroma, part), (0, part, chroma),
                        (part, 0, chroma), (chroma, 0, part)][int(hue // 60) % 6]
    offset = lightness - chroma / 2
    return "#" + "".join(f"{round((c + offset) * 255):02x}" for c in (red, green, blue))
