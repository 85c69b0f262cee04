"""The values each enumeration argument accepts, as the extension's own tables
list them: the one source every hard-coded list of the Python layer (the
``Literal``s of :mod:`kinovel.types`, the export's types, the command line's
choices) is held against or derived from. Each is a tuple of str in the
tables' order."""

from ._kinovel import _accepted_values, _activity_type_ids

_TABLES = _accepted_values()

ACTIVITY_TYPES: tuple[str, ...] = _TABLES["activity_type"]
FRAMERATES: tuple[str, ...] = _TABLES["framerate"]
OPENSIM_MODELS: tuple[str, ...] = _TABLES["opensim_model"]
SCALING_SETUPS: tuple[str, ...] = _TABLES["scaling_setup"]
CORE_ENGINES: tuple[str, ...] = _TABLES["core_engine"]
DATA_SHARING: tuple[str, ...] = _TABLES["data_sharing"]
GENDERS: tuple[str, ...] = _TABLES["gender"]
SEXES_AT_BIRTH: tuple[str, ...] = _TABLES["sex_at_birth"]
CHECKERBOARD_PLACEMENTS: tuple[str, ...] = _TABLES["checkerboard_placement"]
VIDEO_VERSIONS: tuple[str, ...] = _TABLES["video_version"]
ACTIVITY_SORT_ORDERS: tuple[str, ...] = _TABLES["activity_sort_order"]
MOTION_DATA_TYPES: tuple[str, ...] = _TABLES["motion_data_type"]
ANALYSIS_DATA_TYPES: tuple[str, ...] = _TABLES["analysis_data_type"]
RESULT_FILE_FORMATS: tuple[str, ...] = _TABLES["result_file_format"]
# kinovel.data.read_motion: the formats it reads, the kinds of table it gives.
MOTION_FORMATS: tuple[str, ...] = _TABLES["motion_format"]
MOTION_KINDS: tuple[str, ...] = _TABLES["motion_kind"]

# The service's activity-type ids (records and metrics carry them) and their names.
ACTIVITY_TYPE_NAMES: dict[int, str] = _activity_type_ids()

del _TABLES
