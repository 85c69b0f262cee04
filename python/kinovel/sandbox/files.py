"""Result files of a processed activity, generated from a seed: joint angles
(MOT), marker trajectories (TRC), the model, animation transforms, analysis
outputs, placeholder videos and zip archives.

The same seed and activity always give the same bytes. The movement is a
simple sagittal model driven by smooth curves: a squat-like dip, a jump with
a flight phase, or a gait cycle, depending on the kind of activity.
"""
from __future__ import annotations

import io
import json
import math
import random
import zipfile
from dataclasses import dataclass
from typing import Any, Callable

RATE_HZ = 100
DURATION_S = 4.0

THIGH_M, SHANK_M, FOOT_M = 0.42, 0.43, 0.19
HIP_HALF_WIDTH_M, ANKLE_HEIGHT_M = 0.09, 0.08

JUMPS = {"counter_movement_jump", "drop_jump", "hop"}
CYCLIC = {"gait", "treadmill_gait", "treadmill_running", "overground_running", "sprint", "cut",
          "change_of_direction"}
RUNNING = {"treadmill_running", "overground_running", "sprint", "cut", "change_of_direction"}

COORDINATES = ("pelvis_tilt", "pelvis_tx", "pelvis_ty", "pelvis_tz", "hip_flexion_r", "hip_adduction_r",
               "knee_angle_r", "ankle_angle_r", "hip_flexion_l", "hip_adduction_l", "knee_angle_l",
               "ankle_angle_l", "lumbar_extension", "arm_flex_r", "arm_flex_l")
MARKERS = ("RASI", "LASI", "RPSI", "LPSI", "RKNE", "LKNE", "RANK", "LANK", "RHEE", "LHEE", "RTOE", "LTOE",
           "C7", "RSHO", "LSHO")


def rng_for(seed: int, *names: object) -> random.Random:
    return random.Random(":".join(str(n) for n in (seed, *names)))


def _wobble(rng: random.Random, amplitude: float) -> Callable[[float], float]:
    """A smooth, seeded low-frequency curve: the subject is never perfectly still."""
    terms = [(amplitude * rng.uniform(0.3, 1.0), rng.uniform(0.15, 0.8), rng.uniform(0, 2 * math.pi))
             for _ in range(3)]
    return lambda t: sum(a * math.sin(2 * math.pi * f * t + p) for a, f, p in terms) / len(terms)


def _smooth_bump(x: float) -> float:
    """0 outside [0, 1], rising and falling smoothly to 1 at x = 0.5."""
    return 0.5 * (1 - math.cos(2 * math.pi * x)) if 0.0 <= x <= 1.0 else 0.0


@dataclass
class Motion:
    times: list[float]
    angles: dict[str, list[float]]  # degrees, or metres for the pelvis translations
    markers: dict[str, list[tuple[float, float, float]]]
    jump_height_m: float | None
    cadence_spm: float | None


def motion(seed: int, activity_key: str, activity_type: str | None) -> Motion:
    rng = rng_for(seed, "motion", activity_key)
    kind = activity_type or "squats"
    frames = int(DURATION_S * RATE_HZ)
    times = [round(i / RATE_HZ, 2) for i in range(frames)]
    depth = rng.uniform(0.75, 1.0)
    side_gain = {"r": rng.uniform(0.95, 1.05), "l": rng.uniform(0.9, 1.0)}
    wobble = {name: _wobble(rng, 1.5) for name in COORDINATES}
    jump_height = rng.uniform(0.25, 0.42) if kind in JUMPS else None
    stride_hz = rng.uniform(1.35, 1.5) if kind in RUNNING else rng.uniform(0.9, 1.0)
    speed = (3.2 if kind in RUNNING else 1.3) * rng.uniform(0.9, 1.1)
    treadmill = kind.startswith("treadmill")
    angles: dict[str, list[float]] = {name: [] for name in COORDINATES}
    markers: dict[str, list[tuple[float, float, float]]] = {name: [] for name in MARKERS}

    for t in times:
        joint: dict[str, float] = {}
        if kind in CYCLIC:
            for side, phase in (("r", 0.0), ("l", math.pi)):
                g = side_gain[side]
                w = 2 * math.pi * stride_hz * t + phase
                joint[f"hip_flexion_{side}"] = g * (12 + 28 * math.sin(w))
                joint[f"knee_angle_{side}"] = g * (35 + 30 * math.sin(w + 1.9) + 10 * math.sin(2 * w + 0.5))
                joint[f"ankle_angle_{side}"] = g * (3 + 12 * math.sin(w - 0.8))
                joint[f"arm_flex_{side}"] = -g * 25 * math.sin(w)
            progress = 0.0 if treadmill else speed * t
            bob = 0.02 * math.sin(4 * math.pi * stride_hz * t)
            lean = 6.0 if kind in RUNNING else 2.0
            flight = 0.0
        else:
            # One repetition in the middle of the recording: down, up (and for
            # jumps a flight phase once the legs are straight).
            x = (t - 0.6) / 2.2
            dip = depth * _smooth_bump(x)
            for side in ("r", "l"):
                g = side_gain[side]
                joint[f"hip_flexion_{side}"] = g * (8 + 85 * dip)
                joint[f"knee_angle_{side}"] = g * (5 + 100 * dip)
                joint[f"ankle_angle_{side}"] = g * (2 + 28 * dip)
                joint[f"arm_flex_{side}"] = g * (10 + 60 * dip)
            progress, bob, lean = 0.0, 0.0, 10.0 * dip
            flight = 0.0
            if jump_height is not None:
                f = (t - 2.0) / 0.55
                flight = jump_height * (4 * f * (1 - f)) if 0.0 <= f <= 1.0 else 0.0
        joint["lumbar_extension"] = -lean
        for side in ("r", "l"):
            joint[f"hip_adduction_{side}"] = 2.0
        for name, value in joint.items():
            joint[name] = value + wobble[name](t)

        # Pelvis height keeps the lower foot on the ground.
        def leg_height(side: str) -> float:
            h = math.radians(joint[f"hip_flexion_{side}"])
            k = math.radians(joint[f"knee_angle_{side}"])
            return THIGH_M * math.cos(h) + SHANK_M * math.cos(h - k) + ANKLE_HEIGHT_M

        pelvis_y = max(leg_height("r"), leg_height("l")) + bob + flight
        joint["pelvis_tilt"] = -lean / 2
        joint["pelvis_tx"], joint["pelvis_ty"], joint["pelvis_tz"] = progress, pelvis_y, 0.0
        for name in COORDINATES:
            angles[name].append(joint[name])

        for side, z in (("R", HIP_HALF_WIDTH_M), ("L", -HIP_HALF_WIDTH_M)):
            s = side.lower()
            h = math.radians(joint[f"hip_flexion_{s}"])
            k = math.radians(joint[f"knee_angle_{s}"])
            a = math.radians(joint[f"ankle_angle_{s}"])
            hip = (progress, pelvis_y, z)
            knee = (hip[0] + THIGH_M * math.sin(h), hip[1] - THIGH_M * math.cos(h), z)
            ankle = (knee[0] + SHANK_M * math.sin(h - k), knee[1] - SHANK_M * math.cos(h - k), z)
            foot = h - k + a
            markers[f"{side}ASI"].append((hip[0] + 0.12, hip[1] + 0.08, z * 1.3))
            markers[f"{side}PSI"].append((hip[0] - 0.1, hip[1] + 0.1, z * 0.5))
            markers[f"{side}KNE"].append((knee[0], knee[1], z * 1.4))
            markers[f"{side}ANK"].append((ankle[0], ankle[1], z * 1.3))
            markers[f"{side}HEE"].append((ankle[0] - 0.05 * math.cos(foot), ankle[1] - 0.06, z))
            markers[f"{side}TOE"].append((ankle[0] + FOOT_M * math.cos(foot), ankle[1] - 0.06
                                          + FOOT_M * math.sin(foot), z))
        trunk = math.radians(lean)
        neck = (progress + 0.5 * math.sin(trunk), pelvis_y + 0.5 * math.cos(trunk))
        markers["C7"].append((neck[0] - 0.05, neck[1], 0.0))
        markers["RSHO"].append((neck[0], neck[1] - 0.03, 0.18))
        markers["LSHO"].append((neck[0], neck[1] - 0.03, -0.18))

    cadence = 120 * stride_hz if kind in CYCLIC else None
    return Motion(times, angles, markers, jump_height, cadence)


def mot_file(m: Motion) -> bytes:
    lines = ["Coordinates", "version=1", f"nRows={len(m.times)}", f"nColumns={len(COORDINATES) + 1}",
             "inDegrees=yes", "",
             "Units are S.I. units (second, meters, Newtons, ...)",
             "Angles are in degrees.", "", "endheader", "\t".join(("time",) + COORDINATES)]
    for i, t in enumerate(m.times):
        lines.append("\t".join([f"{t:.2f}"] + [f"{m.angles[c][i]:.6f}" for c in COORDINATES]))
    return ("\n".join(lines) + "\n").encode("ascii")


def trc_file(m: Motion, name: str = "markers.trc") -> bytes:
    frames = len(m.times)
    lines = [f"PathFileType\t4\t(X/Y/Z)\t{name}",
             "DataRate\tCameraRate\tNumFrames\tNumMarkers\tUnits\tOrigDataRate\tOrigDataStartFrame\tOrigNumFrames",
             f"{RATE_HZ:.2f}\t{RATE_HZ:.2f}\t{frames}\t{len(MARKERS)}\tm\t{RATE_HZ:.2f}\t1\t{frames}",
             "\t".join(["Frame#", "Time"] + [f"{marker}\t\t" for marker in MARKERS]).rstrip("\t"),
             "\t".join(["", ""] + [f"X{i}\tY{i}\tZ{i}" for i in range(1, len(MARKERS) + 1)]),
             ""]
    for i, t in enumerate(m.times):
        cells = [str(i + 1), f"{t:.5f}"]
        for marker in MARKERS:
            cells.extend(f"{v:.5f}" for v in m.markers[marker][i])
        lines.append("\t".join(cells))
    return ("\n".join(lines) + "\n").encode("ascii")


def model_file(subject_name: str) -> bytes:
    body = ('<?xml version="1.0" encoding="UTF-8" ?>\n<OpenSimDocument Version="40000">\n'
            f'\t<Model name="{_xml_escape(subject_name or "subject")}_scaled">\n'
            "\t\t<credits>Kinovel sandbox</credits>\n\t\t<length_units>meters</length_units>\n"
            "\t\t<force_units>N</force_units>\n\t</Model>\n</OpenSimDocument>\n")
    return body.encode("utf-8")


def _xml_escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def animation_file(m: Motion, step: int = 5) -> bytes:
    frames = [{"time": m.times[i], "pelvis": [round(m.angles["pelvis_tx"][i], 4),
                                              round(m.angles["pelvis_ty"][i], 4), 0.0]}
              for i in range(0, len(m.times), step)]
    return json.dumps({"time_step": step / RATE_HZ, "frames": frames}, separators=(",", ":")).encode()


def _peak(values: list[float]) -> float:
    return round(max(values), 1)


def _range(values: list[float]) -> float:
    return round(max(values) - min(values), 1)


def metric_groups(m: Motion, activity_type: str | None) -> list[dict[str, Any]]:
    """Dashboard metrics derived from the motion: scalars, bilateral pairs,
    and a bilateral metric measured on one side only."""
    a = m.angles
    kinematics = [
        {"name": "Peak knee flexion", "description": "degrees", "bilateral": True,
         "value_left": _peak(a["knee_angle_l"]), "value_right": _peak(a["knee_angle_r"])},
        {"name": "Hip range of motion", "description": "degrees", "bilateral": True,
         "value_left": _range(a["hip_flexion_l"]), "value_right": _range(a["hip_flexion_r"])},
        {"name": "Ankle dorsiflexion", "description": "degrees, left side only", "bilateral": True,
         "value_left": _peak(a["ankle_angle_l"]), "value_right": None},
    ]
    performance = [{"name": "Duration", "description": "seconds", "value": m.times[-1], "bilateral": False}]
    if m.jump_height_m is not None:
        performance.append({"name": "Jump height", "description": "cm", "value": round(m.jump_height_m * 100, 1),
                            "bilateral": False})
    if m.cadence_spm is not None:
        performance.append({"name": "Cadence", "description": "steps per minute",
                            "value": round(m.cadence_spm, 1), "bilateral": False})
    knee_gap = abs(_peak(a["knee_angle_l"]) - _peak(a["knee_angle_r"]))
    performance.append({"name": "Knee asymmetry", "description": "percent", "bilateral": False,
                        "value": round(100 * knee_gap / max(_peak(a["knee_angle_r"]), 1.0), 1)})
    return [
        {"name": "Performance", "description": (activity_type or "activity").replace("_", " "),
         "metrics": performance},
        {"name": "Kinematics", "description": "joint angles", "metrics": kinematics},
    ]


def analysis_result_file(groups: list[dict[str, Any]], function_id: int) -> bytes:
    flat = {}
    for group in groups:
        for metric in group["metrics"]:
            if metric["bilateral"]:
                flat[metric["name"]] = {"left": metric.get("value_left"), "right": metric.get("value_right")}
            else:
                flat[metric["name"]] = metric.get("value")
    return json.dumps({"analysis_function": function_id, "metrics": flat, "status": "successfull"},
                      separators=(",", ":")).encode()


def analysis_data_file(m: Motion) -> bytes:
    columns = ("knee_angle_r", "knee_angle_l", "hip_flexion_r", "hip_flexion_l")
    lines = ["time," + ",".join(columns)]
    for i, t in enumerate(m.times):
        lines.append(f"{t:.2f}," + ",".join(f"{m.angles[c][i]:.3f}" for c in columns))
    return ("\n".join(lines) + "\n").encode("ascii")


def report_file(title: str, groups: list[dict[str, Any]]) -> bytes:
    rows = []
    for group in groups:
        rows.append(f"<h2>{_xml_escape(group['name'])}</h2><table>")
        for metric in group["metrics"]:
            if metric["bilateral"]:
                value = f"L {metric.get('value_left')} / R {metric.get('value_right')}"
            else:
                value = str(metric.get("value"))
            rows.append(f"<tr><td>{_xml_escape(metric['name'])}</td><td>{_xml_escape(value)}</td></tr>")
        rows.append("</table>")
    html = (f"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{_xml_escape(title)}</title></head>"
            f"<body><h1>{_xml_escape(title)}</h1>{''.join(rows)}</body></html>\n")
    return html.encode("utf-8")


def placeholder_video(seed: int, key: str, size: int = 2048) -> bytes:
    """A few bytes that start like a QuickTime file; not playable."""
    rng = rng_for(seed, "video", key)
    head = b"\x00\x00\x00\x14ftypqt  \x00\x00\x02\x00qt  "
    return head + bytes(rng.getrandbits(8) for _ in range(size - len(head)))


def placeholder_image(seed: int, key: str) -> bytes:
    return b"\x89PNG\r\n\x1a\n" + placeholder_video(seed, key, 256)[8:]


def zip_archive(entries: list[tuple[str, bytes]]) -> bytes:
    """A zip of ``(name, data)`` entries with fixed time stamps, so equal
    contents give equal archives."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return buffer.getvalue()
