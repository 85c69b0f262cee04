"""Argument classes: construction, conversion errors, validation order, mutation."""
import pytest

import kinovel

OUT_OF_RANGE = "out of range integral type conversion attempted"


# --- SubjectParameters -------------------------------------------------------

def test_subject_parameters_defaults_and_int_weights():
    p = kinovel.SubjectParameters("Ada", 60, 170)
    assert (p.name, p.weight, p.height) == ("Ada", 60.0, 170.0)
    assert type(p.weight) is float and type(p.height) is float
    assert (p.birth_year, p.sex_at_birth, p.gender, p.characteristics) == (
        None, "no_response", "no_response", "")


def test_subject_parameters_by_keyword_and_unknown_texts_kept_as_given():
    p = kinovel.SubjectParameters(name="Bo", weight=70.5, height=180.25, birth_year=1990,
                                  sex_at_birth="???", gender="", characteristics="knee")
    assert (p.weight, p.height, p.birth_year, p.sex_at_birth, p.gender, p.characteristics) == (
        70.5, 180.25, 1990, "???", "", "knee")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(name=1, weight=1, height=1), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
    (dict(name="a", weight="60", height=1), TypeError, "argument 'weight': must be real number, not str"),
    (dict(name="a", weight=1, height=None), TypeError, "argument 'height': must be real number, not NoneType"),
    (dict(name="a", weight=1, height=1, birth_year=2.0), TypeError, "argument 'birth_year': 'float' object cannot be interpreted as an integer"),
    (dict(name="a", weight=1, height=1, birth_year=2**31), OverflowError, OUT_OF_RANGE),
    (dict(name="a", weight=1, height=1, birth_year=2**64), OverflowError, None),
    (dict(name="a", weight=1, height=1, gender=None), TypeError, "argument 'gender': 'NoneType' object is not an instance of 'str'"),
    (dict(name="a", weight=1), TypeError, "SubjectParameters() missing 1 required positional argument: 'height'"),
    (dict(), TypeError, "SubjectParameters() missing 3 required positional arguments: 'name', 'weight', and 'height'"),
    (dict(name="a", weight=1, height=1, age=3), TypeError, "SubjectParameters() got an unexpected keyword argument 'age'"),
])
def test_subject_parameters_argument_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        kinovel.SubjectParameters(**kwargs)
    if message is not None:
        assert str(raised.value) == message
    else:  # beyond 64 bits: the interpreter's own message, not ours
        assert str(raised.value) != OUT_OF_RANGE


def test_subject_parameters_first_failing_argument_is_reported():
    with pytest.raises(TypeError, match="argument 'name'"):
        kinovel.SubjectParameters(None, None, None)


def test_subject_parameters_are_writable_with_constructor_conversions():
    p = kinovel.SubjectParameters("Ada", 60, 170, 1980)
    p.name, p.weight, p.height, p.birth_year = "Eve", 61, 171.5, None
    p.sex_at_birth, p.gender, p.characteristics = "intersex", "not-a-gender", "x"
    assert (p.name, p.weight, p.height, p.birth_year) == ("Eve", 61.0, 171.5, None)
    assert (p.sex_at_birth, p.gender, p.characteristics) == ("intersex", "not-a-gender", "x")
    with pytest.raises(TypeError):
        p.name = None
    with pytest.raises(OverflowError, match=OUT_OF_RANGE):
        p.birth_year = -2**31 - 1
    with pytest.raises(AttributeError):
        del p.weight
    assert (p.name, p.birth_year, p.weight) == ("Eve", None, 61.0)  # failed writes change nothing


def test_subject_parameters_subclass():
    class Params(kinovel.SubjectParameters):
        pass

    p = Params("Ada", 60, 170)
    assert isinstance(p, kinovel.SubjectParameters) and p.name == "Ada"


# --- CheckerboardDetails -----------------------------------------------------

def test_checkerboard_details():
    board = kinovel.CheckerboardDetails(5, columns=4, square_size=35, placement="sideways")
    assert (board.rows, board.columns, board.square_size, board.placement) == (5, 4, 35, "sideways")
    with pytest.raises(AttributeError):
        board.rows = 6
    assert board.rows == 5


@pytest.mark.parametrize("args, error, message", [
    ((2**31, 1, 1, "parallel"), OverflowError, OUT_OF_RANGE),
    ((1, -2**31 - 1, 1, "parallel"), OverflowError, OUT_OF_RANGE),
    ((1, 1, "35", "parallel"), TypeError, "argument 'square_size': 'str' object cannot be interpreted as an integer"),
    ((1, 1, 1, None), TypeError, "argument 'placement': 'NoneType' object is not an instance of 'str'"),
])
def test_checkerboard_argument_errors(args, error, message):
    with pytest.raises(error) as raised:
        kinovel.CheckerboardDetails(*args)
    assert str(raised.value) == message


# --- Filter frequency ---------------------------------------------------------

def test_filter_frequencies():
    assert kinovel.FilterFrequencyHz(0).value == 0
    assert kinovel.FilterFrequencyHz(value=2**32 - 1).value == 2**32 - 1
    assert type(kinovel.FilterFrequencyDefault()) is kinovel.FilterFrequencyDefault
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        kinovel.FilterFrequencyDefault(1)


@pytest.mark.parametrize("value, error", [
    (-1, OverflowError), (2**32, OverflowError), (2**70, OverflowError), (1.5, TypeError),
    ("5", TypeError),
])
def test_filter_frequency_hz_range(value, error):
    with pytest.raises(error):
        kinovel.FilterFrequencyHz(value)


def test_integer_arguments_accept_numpy_integers():
    np = pytest.importorskip("numpy")
    assert kinovel.FilterFrequencyHz(np.uint32(12)).value == 12
    assert kinovel.CheckerboardDetails(np.int64(5), 4, 35, "parallel").rows == 5


def test_filter_frequency_hz_negative_uses_conversion_message():
    with pytest.raises(OverflowError) as raised:
        kinovel.FilterFrequencyHz(-1)
    assert str(raised.value) == OUT_OF_RANGE


# --- Tagged types and external files ------------------------------------------

def test_tagged_motion_data_type():
    assert kinovel.TaggedMotionDataType("").tag == ""
    assert kinovel.TaggedMotionDataType(tag="acme").tag == "acme"
    assert kinovel.TaggedMotionDataType.tag.__doc__ is None
    with pytest.raises(TypeError, match="argument 'tag'"):
        kinovel.TaggedMotionDataType(b"acme")


@pytest.mark.parametrize("tag, extension, message", [
    ("", "", "tag must not be empty"),
    ("", "csv", "tag must not be empty"),
    ("acme", "", "extension must not be empty"),
    ("acme", "parquet", None),  # the constructor accepts any extension
])
def test_external_result_file_constructor_validation(tag, extension, message):
    if message is None:
        assert isinstance(kinovel.ExternalResultFile(tag, extension, b"x"), kinovel.ExternalResultFile)
    else:
        with pytest.raises(ValueError) as raised:
            kinovel.ExternalResultFile(tag, extension, b"x")
        assert str(raised.value) == message


@pytest.mark.parametrize("tag, extension, message", [
    ("acme", "parquet", "unsupported format parquet; expected one of: csv, json, binary"),
    ("", "parquet", "unsupported format parquet; expected one of: csv, json, binary"),
    ("", "csv", "tag must not be empty"),
    ("acme", "CSV", "unsupported format CSV; expected one of: csv, json, binary"),
    ("acme", "", "unsupported format ; expected one of: csv, json, binary"),
])
def test_external_result_file_tagged_validation_order(tag, extension, message):
    with pytest.raises(ValueError) as raised:
        kinovel.ExternalResultFile.tagged(tag, extension, b"x")
    assert str(raised.value) == message


@pytest.mark.parametrize("extension", ["csv", "json", "binary"])
def test_external_result_file_tagged_accepts_the_formats(extension):
    made = kinovel.ExternalResultFile.tagged(tag="acme", extension=extension, data=b"")
    assert type(made) is kinovel.ExternalResultFile
    assert not [n for n in dir(made) if not n.startswith("_") and n != "tagged"]


def test_external_result_file_tagged_builds_the_calling_subclass():
    class File(kinovel.ExternalResultFile):
        pass

    assert type(File.tagged("acme", "csv", b"")) is File


@pytest.mark.parametrize("data", [b"\x00\xff", bytearray(b"\x00\xff"), [0, 255], (0, 255), range(0, 256, 255)])
def test_external_result_file_data_forms(data):
    assert isinstance(kinovel.ExternalResultFile("acme", "csv", data), kinovel.ExternalResultFile)
    assert isinstance(kinovel.ExternalResultFile.tagged("acme", "csv", data), kinovel.ExternalResultFile)


@pytest.mark.parametrize("data, error, message", [
    ("text", TypeError, "argument 'data': a str was given where a sequence is expected"),
    ([0, 256], OverflowError, OUT_OF_RANGE),
    ([-1], OverflowError, OUT_OF_RANGE),
    ([0, "1"], TypeError, "argument 'data': 'str' object cannot be interpreted as an integer"),
    (5, TypeError, "argument 'data': 'int' object is not an instance of 'Sequence'"),
    (None, TypeError, "argument 'data': 'NoneType' object is not an instance of 'Sequence'"),
])
def test_external_result_file_data_errors(data, error, message):
    for make in (kinovel.ExternalResultFile, kinovel.ExternalResultFile.tagged):
        with pytest.raises(error) as raised:
            make("acme", "csv", data)
        assert str(raised.value) == message


def test_conversion_errors_come_before_validation():
    with pytest.raises(TypeError, match="argument 'data'"):
        kinovel.ExternalResultFile("", "", "text")
    with pytest.raises(TypeError, match="argument 'extension'"):
        kinovel.ExternalResultFile.tagged("acme", None, b"")


# --- Python-side MotionDataType ---------------------------------------------

def test_motion_data_type_members_are_the_six_names():
    assert [m.value for m in kinovel.MotionDataType] == [
        "animation", "kinematics_mot", "kinematics_csv", "markers_trc", "markers_csv", "model"]
    assert all(isinstance(m, str) for m in kinovel.MotionDataType)
    assert kinovel.MotionDataType.KINEMATICS_CSV == "kinematics_csv"
    assert str(kinovel.MotionDataType.MODEL) == "model"
    assert kinovel.MotionDataType("markers_trc") is kinovel.MotionDataType.MARKERS_TRC


def test_motion_data_type_tagged():
    tagged = kinovel.MotionDataType.tagged("acme-sensor")
    assert type(tagged) is kinovel.TaggedMotionDataType
    assert tagged.tag == "acme-sensor"
