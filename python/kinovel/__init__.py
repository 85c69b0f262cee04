"""Python SDK for the Kinovel markerless motion-capture and biomechanics service."""

import enum as _enum
import sys as _sys

from . import _kinovel
from ._kinovel import *  # noqa: F401,F403

if _sys.version_info >= (3, 11):
    _StrEnum = _enum.StrEnum
else:

    class _StrEnum(str, _enum.Enum):
        """A str enumeration whose members print as their values."""

        def __str__(self):
            return self.value


class MotionDataType(_StrEnum):
    """Motion data that can be downloaded from a processed activity.

    Members are plain ``str`` values and can be passed wherever a data type
    name is accepted. Use :meth:`tagged` for external results stored under a
    custom tag.
    """

    ANIMATION = "animation"
    KINEMATICS_MOT = "kinematics_mot"
    KINEMATICS_CSV = "kinematics_csv"
    MARKERS_TRC = "markers_trc"
    MARKERS_CSV = "markers_csv"
    MODEL = "model"

    @staticmethod
    def tagged(tag):
        """Return a :class:`TaggedMotionDataType` for the external result stored under ``tag``."""
        return _kinovel.TaggedMotionDataType(tag)


__all__ = list(_kinovel.__all__) + ["MotionDataType"]
