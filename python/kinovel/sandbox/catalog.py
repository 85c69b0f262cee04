"""The service's fixed tables: activity types with their analysis functions and
result tags, the activity tags it offers, and the tags of processing results."""
from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class ActivityType:
    name: str
    type_id: int
    function_id: int
    report_tag: str
    data_tag: str


ACTIVITY_TYPES = (
    ActivityType("counter_movement_jump", 8, 36, "cmj_report", "cmj_data"),
    ActivityType("gait", 1, 1, "overground_walking_report", "overground_gait_data"),
    ActivityType("treadmill_running", 4, 5, "treadmill_running_report", "treadmill_running_data"),
    ActivityType("sit_to_stand", 7, 37, "sts_report", "sts_data"),
    ActivityType("squats", 6, 34, "squats_report", "squats_data"),
    ActivityType("range_of_motion", 5, 4, "rom_report", "rom_data"),
    ActivityType("overground_running", 3, 35, "overground_running_report", "overground_running_data"),
    ActivityType("drop_jump", 9, 6, "dvj_report", "dropjump_data"),
    ActivityType("hop", 10, 38, "hop_report", "hop_data"),
    ActivityType("treadmill_gait", 2, 2, "treadmill_walking_report", "treadmill_walking_data"),
    ActivityType("change_of_direction", 11, 39, "505_report", "505_data"),
    ActivityType("cut", 12, 40, "cut_report", "cut_data"),
    ActivityType("sprint", 13, 67, "sprint_report", "sprint_data"),
    ActivityType("lateral_stepdown", 14, 68, "lateral_step_down_report", "lateral_step_down_data"),
    ActivityType("lunge", 15, 69, "lunge_report", "lunge_data"),
)

BY_TYPE_ID = {t.type_id: t for t in ACTIVITY_TYPES}
BY_FUNCTION_ID = {t.function_id: t for t in ACTIVITY_TYPES}

# (name, display name) of the tags users can put on activities.
ACTIVITY_TAGS = (
    ("baseline", "Baseline"),
    ("pre_season", "Pre-season"),
    ("post_season", "Post-season"),
    ("rehab", "Rehabilitation"),
    ("return_to_play", "Return to play"),
    ("fatigued", "Fatigued"),
)

# Results that processing attaches to every recorded activity.
TAG_KINEMATICS = "ik_results"
TAG_MARKERS = "marker_data"
TAG_MODEL = "opensim_model"
TAG_ANIMATION = "visualizerTransforms-json"
TAG_VIDEO_SYNC = "video-sync"
TAG_CALIBRATION_IMG = "calibration-img"
TAG_NEUTRAL_IMG = "neutral-img"
ANALYSIS_RESULT_PREFIX = "analysis_function_result:"

# Names of the trials the capture workflows record.
CALIBRATION_TRIAL = "calibration"
NEUTRAL_TRIAL = "neutral"

SESSION_SETTINGS = ("settings_data_sharing", "settings_scaling_setup", "settings_framerate",
                    "settings_openSimModel", "settings_coreengine_model", "settings_filter_frequency")
CHECKERBOARD_SETTINGS = ("cb_rows", "cb_cols", "cb_square", "cb_placement")
