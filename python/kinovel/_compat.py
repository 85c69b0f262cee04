"""What differs between the Python versions the package supports."""

import enum
import sys

if sys.version_info >= (3, 11):
    from enum import StrEnum
else:

    class StrEnum(str, enum.Enum):
        """A str enumeration whose members print as their values."""

        def __str__(self) -> str:
            return str(self.value)


__all__ = ["StrEnum"]
