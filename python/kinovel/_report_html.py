"""The study report's page: one HTML document, styles and charts inline, no script."""
from __future__ import annotations

import datetime
import html
import math
from collections import Counter
from collections.abc import Sequence
from typing import Optional

import numpy as np

from ._report_study import ActivityInfo, MetricValue, Study
from ._report_svg import CHART_CSS, Band, Chart, Line, palette, render
from .data import MotionTable
from .plot import mean_and_sd, sample_curves

# The joint angles a type's section draws, those a study has, in this order.
MAIN_ANGLES = ("hip_flexion_r", "hip_flexion_l", "knee_angle_r", "knee_angle_l", "ankle_angle_r", "ankle_angle_l")
MAX_ANGLES = 6
METRIC_COLUMNS = 10  # metric columns a table; more metrics make more tables
# Each activity's own small chart: the right side's main angles.
SMALL_ANGLES = 3
SMALL_POINTS = 150  # a small chart is 240 px wide: more points would not show
CURVE_POINTS = 101
_TRANSLATIONS = ("_tx", "_ty", "_tz")
UNKNOWN = "unknown"

PAGE_CSS = """
*{box-sizing:border-box}
body{font:13px/1.4 "Liberation Sans",Arial,Helvetica,sans-serif;color:#222;margin:0 auto;padding:16px 24px;
max-width:1120px;background:#fff}
h1{font-size:22px;margin:0 0 4px}h2{font-size:18px;margin:28px 0 6px;border-bottom:2px solid #335;padding-bottom:2px}
h3{font-size:14px;margin:14px 0 6px}
p.meta{color:#555;margin:0 0 12px}
.cards{display:flex;gap:12px;flex-wrap:wrap;margin:8px 0}
.card{border:1px solid #ccd;border-radius:6px;padding:6px 14px;min-width:110px}
.card b{display:block;font-size:22px}
table{border-collapse:collapse;margin:4px 0 10px;font-size:12px}
th,td{border:1px solid #d5d5dd;padding:3px 7px;text-align:left;vertical-align:top}
th{background:#eef0f6}
td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
tr.summary td{background:#f6f6f9;font-weight:bold}
.charts{display:flex;flex-wrap:wrap;gap:8px}
figure{margin:0;border:1px solid #e2e2ea;border-radius:4px;padding:4px}
figcaption{font-size:11px;color:#444;max-width:232px;overflow-wrap:anywhere}
.legend{font-size:12px;margin:4px 0 8px}
.legend span{display:inline-block;margin-right:14px;white-space:nowrap}
.legend i{display:inline-block;width:18px;height:3px;vertical-align:middle;margin-right:4px}
.notes li{margin:2px 0}
@page{size:A4 landscape;margin:10mm}
@media print{
body{max-width:none;padding:0;font-size:10px;-webkit-print-color-adjust:exact;print-color-adjust:exact}
section.type,section.activities{break-before:page}
figure,tr,.card,svg{break-inside:avoid}
h2,h3{break-after:avoid}
h2{margin-top:0}h3{margin:8px 0 4px}
table{font-size:9px}
/* Scaled to fit A4 landscape, 1047 px across: four angle charts a row, five activities. */
section.type svg.chart{width:238px;height:auto}
section.activities svg.chart{width:186px;height:auto}
figcaption{max-width:186px}
}
"""


def _e(text: object) -> str:
    return html.escape(str(text), quote=True)


def number(value: float) -> str:
    """A value to three significant digits, never in exponent form; a dash where missing."""
    if not math.isfinite(value):
        return "–"
    magnitude = abs(value)
    decimals = 0 if magnitude >= 100 or magnitude == 0 else min(4, 2 - math.floor(math.log10(magnitude)))
    text = f"{value:,.{decimals}f}"
    # A spread of rounding error (the SD of equal values) reads as zero.
    return "0" if float(text.replace(",", "")) == 0 else text.replace("-", "\u2212")


def type_label(activity_type: str | None) -> str:
    return activity_type.replace("_", " ").capitalize() if activity_type else "Type unknown"


def _anchor(text: str) -> str:
    return "".join(c if c.isalnum() else "-" for c in text.lower())


def load_kinematics(study: Study) -> dict[str, MotionTable | None]:
    tables: dict[str, MotionTable | None] = {}
    for activity in study.activities:
        try:
            table = study.kinematics(activity)
        except (OSError, ValueError) as error:
            study.notes.append(f"Activity {activity.id}: its kinematics cannot be read ({error}).")
            table = None
        if table is not None and len(table) < 2:
            # A header alone reads as a table without frames: nothing to draw.
            study.notes.append(f"Activity {activity.id}: its kinematics cannot be read "
                               f"({len(table)} frames).")
            table = None
        tables[activity.id] = table
    unitless = sum(1 for table in tables.values() if table is not None and not any(table.column_units))
    if unitless:
        study.notes.append(f"{unitless} activities' kinematics carry no units (read from the SDK's CSV, which "
                           "has no header): their charts say \"unit unknown\". An export that includes "
                           "kinematics_mot has them.")
    return tables


def _angles(tables: Sequence[MotionTable], limit: int) -> list[str]:
    """The main joint angles the tables have, else their first rotational coordinates."""
    present = {name for table in tables for name in table.names}
    chosen = [name for name in MAIN_ANGLES if name in present]
    if not chosen:
        seen = dict.fromkeys(name for table in tables for name, unit in zip(table.names, table.column_units)
                             if unit in ("degrees", "radians") or (unit is None and not name.endswith(_TRANSLATIONS)))
        chosen = list(seen)
    return chosen[:limit]


# --- sections ---------------------------------------------------------------------------------

def _overview(study: Study, by_type: dict[str | None, list[ActivityInfo]], sections: set[str | None]) -> str:
    activities = study.activities
    statuses = sorted({a.status or UNKNOWN for a in activities}, key=lambda s: (s == UNKNOWN, s))
    cards = [("subjects", len(study.subjects)), ("sessions", len({a.session for a in activities})),
             ("activities", len(activities)), ("activity types", len(by_type))]
    out = ['<section class="overview" id="overview"><h2>The study at a glance</h2><div class="cards">']
    out += [f'<div class="card"><b>{count}</b>{label}</div>' for label, count in cards]
    out.append("</div><h3>Activities by type and status</h3><table><tr><th>Activity type</th>")
    out += [f"<th>{_e(status)}</th>" for status in statuses]
    out.append("<th>all</th></tr>")
    for activity_type, members in by_type.items():
        counts = Counter(a.status or UNKNOWN for a in members)
        label = _e(type_label(activity_type))
        if activity_type in sections:
            label = f'<a href="#{_anchor("type-" + (activity_type or UNKNOWN))}">{label}</a>'
        out.append(f"<tr><td>{label}</td>")
        out += [f'<td class="n">{counts.get(status, 0)}</td>' for status in statuses]
        out.append(f'<td class="n">{len(members)}</td></tr>')
    out.append("</table><h3>Subjects</h3><table><tr><th>Subject</th><th>Sessions</th><th>Activities</th>"
               "<th>Activity types</th></tr>")
    subjects: list[int | None] = list(sorted(study.subjects))
    if any(a.subject is None for a in activities):
        subjects.append(None)
    for subject in subjects:
        mine = [a for a in activities if a.subject == subject]
        types = ", ".join(type_label(t) for t in dict.fromkeys(a.activity_type for a in mine))
        out.append(f'<tr class="subject"><td>{_e(study.subject_label(subject))}</td>'
                   f'<td class="n">{len({a.session for a in mine})}</td><td class="n">{len(mine)}</td>'
                   f"<td>{_e(types)}</td></tr>")
    out.append("</table></section>")
    return "".join(out)


def _metrics_table(study: Study, members: list[ActivityInfo], values: list[MetricValue],
                   subjects: list[int | None]) -> str:
    if not values:
        return "<p>No metrics for these activities.</p>"
    Column = tuple[Optional[str], str, Optional[str]]  # group, metric, side
    columns: list[Column] = list(dict.fromkeys((v.group, v.metric, v.side) for v in values))
    units: dict[tuple[str | None, str], str | None] = {}
    for v in values:
        if units.get((v.group, v.metric)) is None:
            units[(v.group, v.metric)] = v.unit
    activity_subject = {a.id: a.subject for a in members}
    cells: dict[tuple[int | None, Column], list[float]] = {}
    for v in values:
        cells.setdefault((activity_subject[v.activity], (v.group, v.metric, v.side)), []).append(v.value)
    with_values = {v.activity for v in values}
    rows: list[tuple[str, str, list[float]]] = []  # label, activities, a mean per column
    for subject in subjects:
        count = sum(1 for a in members if a.subject == subject and a.id in with_values)
        if count:
            found = [[x for x in cells.get((subject, column), []) if math.isfinite(x)] for column in columns]
            rows.append((study.subject_label(subject), str(count),
                         [float(np.mean(x)) if x else math.nan for x in found]))
    summaries: list[tuple[str, list[float]]] = []
    if len(rows) > 1:
        per_column = [[row[2][i] for row in rows if math.isfinite(row[2][i])] for i in range(len(columns))]
        summaries = [("Mean of subjects", [float(np.mean(x)) if x else math.nan for x in per_column]),
                     ("SD of subjects", [float(np.std(x, ddof=1)) if len(x) > 1 else math.nan for x in per_column])]
    out = []
    # A table of a few columns at a time stays readable on a page, however many metrics there are.
    for first in range(0, len(columns), METRIC_COLUMNS):
        part = range(first, min(first + METRIC_COLUMNS, len(columns)))
        out.append('<table class="metrics"><tr><th>Subject</th><th>Activities</th>')
        for group, metric, side in (columns[i] for i in part):
            unit = units.get((group, metric))
            side_text = {"left": " · left", "right": " · right"}.get(side or "", "")
            group_text = f"<br><small>{_e(group)}</small>" if group else ""
            out.append(f'<th class="metric">{_e(metric)}{side_text}<br><small>'
                       f'{_e(unit) if unit else "unit unknown"}</small>{group_text}</th>')
        out.append("</tr>")
        for label, activities, means in rows:
            out.append(f'<tr><td>{_e(label)}</td><td class="n">{activities}</td>'
                       + "".join(f'<td class="n">{number(means[i])}</td>' for i in part) + "</tr>")
        for label, figures in summaries:
            out.append(f'<tr class="summary"><td colspan="2">{label}</td>'
                       + "".join(f'<td class="n">{number(figures[i])}</td>' for i in part) + "</tr>")
        out.append("</table>")
    if any(len(v) > 1 for v in cells.values()):
        out.append("<p><small>A subject with several activities of this type: the mean of them.</small></p>")
    return "".join(out)


def _legend(items: Sequence[tuple[str, str]]) -> str:
    return ('<div class="legend">' + "".join(f'<span><i style="background:{colour}"></i>{_e(label)}</span>'
                                             for label, colour in items) + "</div>")


def _type_curves(study: Study, members: list[ActivityInfo], tables: dict[str, MotionTable | None],
                 colours: dict[int | None, str]) -> str:
    own = [(a, tables[a.id]) for a in members if tables.get(a.id) is not None]
    if not own:
        return "<p>No kinematics for these activities.</p>"
    angles = _angles([t for _, t in own if t is not None], MAX_ANGLES)
    charts = []
    shown_subjects: dict[int | None, str] = {}
    for name in angles:
        having = [(a, t) for a, t in own if t is not None and name in t.names and t.kind == "kinematics"]
        # One unit per chart: the one most of the tables give.
        units = Counter(t.column_units[t.names.index(name)] for _, t in having)
        unit = units.most_common(1)[0][0]
        having = [(a, t) for a, t in having if t.column_units[t.names.index(name)] == unit]
        try:
            sampled = sample_curves([t for _, t in having], name, True, CURVE_POINTS)
        except ValueError as error:
            study.notes.append(f"{type_label(members[0].activity_type)}, {name}: not drawn ({error}).")
            continue
        per_subject: dict[int | None, list[int]] = {}
        for row, (activity, _) in enumerate(having):
            per_subject.setdefault(activity.subject, []).append(row)
        subject_curves = np.array([mean_and_sd(sampled.values[rows])[0] for rows in per_subject.values()])
        mean, sd = mean_and_sd(subject_curves)
        lines = [Line(sampled.grid, curve, colours[subject], 0.9, 0.85, study.subject_label(subject))
                 for subject, curve in zip(per_subject, subject_curves)]
        lines.append(Line(sampled.grid, mean, "#000", 2.2, 1.0, "mean of subjects"))
        band = Band(sampled.grid, mean - sd, mean + sd, "#000", 0.15)
        for subject in per_subject:
            shown_subjects[subject] = colours[subject]
        charts.append(render(Chart(name, "movement (%)", unit or "unit unknown", lines, [band], width=340,
                                   height=210, x_range=(0.0, 100.0))))
    if not charts:
        return "<p>No joint angles to draw.</p>"
    legend = [(study.subject_label(s), c) for s, c in colours.items() if s in shown_subjects]
    legend += [("mean of subjects", "#000"), ("± 1 SD of subjects", "rgba(0,0,0,0.18)")]
    return (_legend(legend) + '<div class="charts">' + "".join(f"<div>{chart}</div>" for chart in charts)
            + "</div>")


def _type_section(study: Study, activity_type: str | None, members: list[ActivityInfo],
                  tables: dict[str, MotionTable | None], colours: dict[int | None, str]) -> str:
    ids = {a.id for a in members}
    values = [v for v in study.metrics if v.activity in ids]
    subjects = list(dict.fromkeys(a.subject for a in sorted(members, key=lambda a: (a.subject is None,
                                                                                      a.subject or 0))))
    anchor = _anchor("type-" + (activity_type or UNKNOWN))
    return (f'<section class="type" id="{anchor}"><h2>{_e(type_label(activity_type))}</h2>'
            f'<p class="meta">{len(members)} activities of {len(subjects)} subjects</p>'
            f"<h3>Metrics (a row per subject)</h3>{_metrics_table(study, members, values, subjects)}"
            f"<h3>Joint angles, 0–100 % of the movement</h3>"
            f"{_type_curves(study, members, tables, colours)}</section>")


def _small_chart(table: MotionTable, angles: list[str], colours: list[str], title: str) -> str:
    lines = []
    names = [name for name in angles if name in table.names]
    units = {table.column_units[table.names.index(name)] for name in names}
    try:
        sampled = table.normalize(SMALL_POINTS) if names else None
    except ValueError:
        sampled = None  # times that do not increase: nothing to draw against
    if sampled is not None:
        time = np.linspace(float(table.time[0]), float(table.time[-1]), SMALL_POINTS, dtype=np.float64)
        for name, colour in zip(angles, colours):
            if name in table.names:
                lines.append(Line(time, sampled.values[:, table.names.index(name)], colour, 1.2, 1.0, name))
    unit = units.pop() if len(units) == 1 else None
    return render(Chart(title, "time (s)", unit or "unit unknown", lines, width=240, height=150,
                        note=None if lines else "nothing to draw"))


def _activities_section(study: Study, by_type: dict[str | None, list[ActivityInfo]],
                        tables: dict[str, MotionTable | None]) -> str:
    out = ['<section class="activities" id="activities"><h2>Activities</h2>']
    for activity_type, members in by_type.items():
        drawn = [a for a in members if tables.get(a.id) is not None]
        right = [name for name in _angles([t for t in (tables[a.id] for a in drawn) if t is not None], MAX_ANGLES)
                 if not name.endswith("_l")][:SMALL_ANGLES]
        colours = palette(len(right))
        out.append(f"<h3>{_e(type_label(activity_type))}</h3>")
        if drawn:
            out.append(_legend(list(zip(right, colours))) + '<div class="charts">')
            for activity in drawn:
                table = tables[activity.id]
                assert table is not None
                caption = [study.subject_label(activity.subject), f"status {activity.status or UNKNOWN}",
                           f"session {study.sessions.get(activity.session) or activity.session}"]
                out.append(f'<figure class="activity" id="{_anchor("activity-" + activity.id)}">'
                           f"{_small_chart(table, right, colours, activity.name or activity.id)}"
                           f"<figcaption>{'<br>'.join(_e(c) for c in caption)}</figcaption></figure>")
            out.append("</div>")
        # Activities without kinematics (calibration trials, say) are listed, not drawn empty.
        rest = [a for a in members if tables.get(a.id) is None]
        if rest:
            out.append('<p class="without">Without kinematics: ' + "; ".join(
                f"{_e(a.name or a.id)} ({_e(study.subject_label(a.subject))}, status {_e(a.status or UNKNOWN)})"
                for a in rest) + "</p>")
    out.append("</section>")
    return "".join(out)


def page(study: Study, title: str | None = None) -> str:
    """The report of ``study`` as one HTML document."""
    tables = load_kinematics(study)
    by_type: dict[str | None, list[ActivityInfo]] = {}
    for activity in sorted(study.activities, key=lambda a: (a.activity_type is None, a.activity_type or "")):
        by_type.setdefault(activity.activity_type, []).append(activity)
    subject_order: list[int | None] = list(sorted(study.subjects))
    if any(a.subject is None for a in study.activities):
        subject_order.append(None)
    colours = dict(zip(subject_order, palette(len(subject_order))))
    heading = title or f"Study report: {study.source.name or study.source}"
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    # A type whose activities have neither metrics nor kinematics gets no section of its own.
    measured = {v.activity for v in study.metrics} | {i for i, table in tables.items() if table is not None}
    sections = {t for t, members in by_type.items() if any(a.id in measured for a in members)}
    body = [f"<header><h1>{_e(heading)}</h1><p class=\"meta\">From the {study.kind} {_e(study.source)}, "
            f"made {generated}.</p></header>", _overview(study, by_type, sections)]
    body += [_type_section(study, activity_type, members, tables, colours)
             for activity_type, members in by_type.items() if activity_type in sections]
    body.append(_activities_section(study, by_type, tables))
    if study.notes:
        body.append('<section class="notes" id="notes"><h2>Notes</h2><ul>'
                    + "".join(f"<li>{_e(note)}</li>" for note in study.notes) + "</ul></section>")
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            '<meta name="viewport" content="width=device-width, initial-scale=1">'
            f"<title>{_e(heading)}</title><style>{PAGE_CSS}{CHART_CSS}</style></head><body>"
            + "".join(body) + "</body></html>\n")
