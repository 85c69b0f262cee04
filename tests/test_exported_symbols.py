"""The built extension exports its init function and nothing else: none of the
core's or its libraries' symbols can bind to another extension's, and none is
STB_GNU_UNIQUE (bound process-wide even under RTLD_LOCAL)."""
import shutil
import subprocess

import pytest

from kinovel import _kinovel

EXTENSION = _kinovel.__file__


def tool_output(*args):
    if shutil.which(args[0]) is None:
        pytest.fail(f"{args[0]} (binutils) is needed to read the extension's symbol table")
    return subprocess.run([*args, EXTENSION], capture_output=True, text=True, check=True, timeout=120).stdout


def test_only_the_init_function_is_exported():
    # "ADDRESS TYPE NAME" per defined dynamic symbol.
    names = [line.split()[-1] for line in tool_output("nm", "-D", "--defined-only").splitlines() if line.strip()]
    assert names == ["PyInit__kinovel"]


def test_no_symbol_is_bound_unique():
    rows = [line.split() for line in tool_output("readelf", "--dyn-syms", "--wide").splitlines()]
    # Symbol rows: "Num: Value Size Type Bind Vis Ndx Name".
    bindings = {row[4] for row in rows if len(row) >= 7 and row[0].rstrip(":").isdigit()}
    assert bindings and "UNIQUE" not in bindings, bindings
