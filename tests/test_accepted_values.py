"""The accepted values written out for type checkers (the Literals of
kinovel.types and of the stubs, the members of kinovel.MotionDataType) are
those of the extension's own tables."""

import ast
import typing
from pathlib import Path

import kinovel
import kinovel.data
import kinovel.types
from kinovel import _accepted, _kinovel

# Each Literal of kinovel.types and the table of kinovel._accepted it mirrors.
MIRRORED = {
    "ActivityTypeName": _accepted.ACTIVITY_TYPES,
    "Framerate": _accepted.FRAMERATES,
    "OpenSimModel": _accepted.OPENSIM_MODELS,
    "ScalingSetup": _accepted.SCALING_SETUPS,
    "CoreEngine": _accepted.CORE_ENGINES,
    "DataSharing": _accepted.DATA_SHARING,
    "Gender": _accepted.GENDERS,
    "SexAtBirth": _accepted.SEXES_AT_BIRTH,
    "CheckerboardPlacement": _accepted.CHECKERBOARD_PLACEMENTS,
    "VideoVersion": _accepted.VIDEO_VERSIONS,
    "ActivitySortOrder": _accepted.ACTIVITY_SORT_ORDERS,
    "MotionDataTypeName": _accepted.MOTION_DATA_TYPES,
    "AnalysisDataTypeName": _accepted.ANALYSIS_DATA_TYPES,
    "ResultFileFormat": _accepted.RESULT_FILE_FORMATS,
}


def stub_literals() -> list[tuple[str, tuple[object, ...]]]:
    """Every Literal[...] written in the stubs: (where, its values)."""
    stub = Path(kinovel.__file__).with_name("_kinovel.pyi")
    found = []
    for node in ast.walk(ast.parse(stub.read_text())):
        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == "Literal":
            items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            found.append((f"_kinovel.pyi line {node.lineno}", tuple(ast.literal_eval(item) for item in items)))
    return found


def test_every_literal_is_one_of_the_extensions_tables():
    tables = _kinovel._accepted_values()
    # kinovel._accepted publishes every table, each as the extension gives it.
    published = {value for name, value in vars(_accepted).items() if name.isupper() and isinstance(value, tuple)}
    assert published == set(tables.values())
    assert set(_accepted.ACTIVITY_TYPE_NAMES.values()) == set(_accepted.ACTIVITY_TYPES)

    literals = {name: typing.get_args(value) for name, value in vars(kinovel.types).items()
                if typing.get_origin(value) is typing.Literal}
    assert literals.keys() == MIRRORED.keys()
    assert {name: values for name, values in literals.items() if values != MIRRORED[name]} == {}

    assert tuple(member.value for member in kinovel.MotionDataType) == _accepted.MOTION_DATA_TYPES
    assert typing.get_args(kinovel.data.MotionFormat) == _accepted.MOTION_FORMATS
    assert typing.get_args(kinovel.data.Kind) == _accepted.MOTION_KINDS

    stubs = stub_literals()
    assert stubs, "the stubs write out the motion reader's formats and kinds"
    assert [(where, values) for where, values in stubs if values not in published] == []
