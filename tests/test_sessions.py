"""Sessions and subjects through the fake service."""
import json

import pytest

import kinovel
import payloads as p


def only_request(fake):
    (entry,) = fake.requests()
    return entry


def test_session_list_builds_typed_records(fake, service):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session(), p.session(id="s2", trials=[], trials_count=5, subject=None)])
    first, second = service.session_list()
    sent = only_request(fake)
    assert sent["headers"]["x-api-key"] == "kv_test_key"
    assert (first.id, first.name, first.session_name, first.public, first.user, first.subject,
            first.activities_count, first.qrcode) == (
        p.SESSION_ID, "Monday lab", "ses-001", False, 42, 7, 1, "https://media.example/qr.png")
    (activity,) = first.activities
    assert activity.id == p.TRIAL_ID and activity.activity_type == "counter_movement_jump"
    assert activity.tags == ["baseline"] and activity.videos[0].activity == p.TRIAL_ID
    # Lists are new on each read; their elements are the same objects.
    assert first.activities is not first.activities
    assert first.activities[0] is first.activities[0]
    assert second.activities == [] and second.activities_count == 5 and second.subject is None
    with pytest.raises(AttributeError):
        first.name = "x"


def test_session_list_empty_and_undecodable(fake, service):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[])
    assert service.session_list() == []
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[{"id": "s"}])
    with pytest.raises(kinovel.KinovelError, match="^Unexpected response from server$"):
        service.session_list()


@pytest.mark.parametrize("session_id, path", [
    ("a/b?c", "/api/v2/sessions/a%2Fb%3Fc/"),
    # Dot-segments stay in their segment instead of moving the request up.
    ("..", "/api/v2/sessions/%2E%2E/"),
    (".", "/api/v2/sessions/%2E/"),
])
def test_get_session_encodes_the_id_as_one_path_segment(fake, service, session_id, path):
    fake.route("GET", path, body_json=p.session(id=session_id))
    assert service.get_session(session_id).id == session_id
    assert only_request(fake)["path"] == path


@pytest.mark.parametrize("status, exc, message", [
    (404, kinovel.NotFoundError, "HTTP error: Client error (status 404)"),
    (403, kinovel.AuthenticationError, "Network error: User authentication required"),
    (409, kinovel.KinovelError, "HTTP error: Client error (status 409)"),
    (304, kinovel.KinovelError, "HTTP error: Unexpected status code: 304"),
])
def test_errors_become_their_exception_classes(fake, service, status, exc, message):
    fake.route("GET", "/api/v2/sessions/x/", status=status)
    with pytest.raises(exc) as info:
        service.get_session("x")
    assert type(info.value) is exc and str(info.value) == message and info.value.args == (message,)
    # The object stays usable after a failure.
    fake.route("GET", "/api/v2/sessions/x/", body_json=p.session(id="x"))
    assert service.get_session("x").id == "x"


def test_get_session_argument_errors(fake, service):
    with pytest.raises(TypeError, match="^argument 'session_id': "):
        service.get_session(123)
    with pytest.raises(TypeError):
        service.session_list(1)
    with pytest.raises(TypeError):
        service.get_session()
    assert fake.requests() == []


def test_create_session_configures_the_first_session_with_defaults(fake, service):
    fake.route("GET", "/api/v2/sessions/new/", body_json=[p.session(id="first"), p.session(id="second")])
    fake.route("GET", "/api/v2/sessions/first/set_metadata/", body_json=p.session(id="first"))
    created = service.create_session()
    assert created.id == "first"
    new, configure = fake.requests()
    assert configure["path"] == (
        "/api/v2/sessions/first/set_metadata/?settings_data_sharing=Share%20processed%20data%20and%20identified%20videos"
        "&settings_scaling_setup=upright_standing_pose&settings_framerate=120"
        "&settings_openSimModel=LaiUhlrich2022_shoulder&settings_coreengine_model=v1.0"
        "&settings_filter_frequency=default")


def test_create_session_failures(fake, service):
    fake.route("GET", "/api/v2/sessions/new/", body_json=[])
    with pytest.raises(kinovel.NetworkError, match="^Network error: Bad server response$"):
        service.create_session()
    fake.route("GET", "/api/v2/sessions/new/", body_json=[p.session(id="s")])
    fake.route("GET", "/api/v2/sessions/s/set_metadata/", status=404)
    with pytest.raises(kinovel.NotFoundError):
        service.create_session()


def configure_args(session, **overrides):
    args = dict(session=session, framerate="fps_60", opensim_model="lai_uhlrich_2022",
                scaling_setup="any_pose", core_engine="v0_2",
                filter_frequency=kinovel.FilterFrequencyHz(6), data_sharing="share_no_data")
    args.update(overrides)
    return args


def test_configure_session_sends_wire_strings(fake, service):
    fake.route("GET", "/api/v2/sessions/" + p.SESSION_ID + "/set_metadata/", body_json=p.session())
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session()])
    (session,) = service.session_list()
    assert service.configure_session(**configure_args(session)) is None
    sent = fake.requests()[-1]
    assert sent["query"] == {
        "settings_data_sharing": ["Share no data"], "settings_scaling_setup": ["any_pose"],
        "settings_framerate": ["60"], "settings_openSimModel": ["LaiUhlrich2022"],
        "settings_coreengine_model": ["v0.2"], "settings_filter_frequency": ["6"]}
    assert "settings_data_sharing=Share%20no%20data&" in sent["path"]


def test_configure_session_converts_in_its_own_order(fake, service):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session()])
    (session,) = service.session_list()
    fake.reset()
    cases = [
        (dict(framerate="fps_30", opensim_model="bad"), ValueError, "Invalid value: fps_30"),
        (dict(data_sharing="everything", filter_frequency=5), ValueError, "Invalid value: everything"),
        (dict(filter_frequency=5), ValueError, "filter_frequency must be FilterFrequencyDefault or FilterFrequencyHz"),
        (dict(framerate=60), TypeError, "argument 'framerate': "),
    ]
    for overrides, exc, message in cases:
        with pytest.raises(exc, match="^" + message):
            service.configure_session(**configure_args(session, **overrides))
    assert fake.requests() == []


@pytest.mark.parametrize("name, first, last", [
    ("  Ana   Maria  Lima ", "Ana", "Maria Lima"),
    ("Ana", "Ana", ""),
    ("   ", "", ""),
    ("Zoë\u3000Ødegård", "Zoë", "Ødegård"),
])
def test_create_subject_body(fake, service, name, first, last):
    fake.route("POST", "/api/v2/subjects/", status=201, body_json=p.subject(name=None, first_name=first, last_name=last))
    params = kinovel.SubjectParameters(name, 60, 180, gender="non_binary", sex_at_birth="intersex")
    subject = service.create_subject(params)
    body = only_request(fake)["body_text"]
    expected = {"birth_year": None, "first_name": first, "gender": "non-binary", "height": 1.8,
                "last_name": last, "sex_at_birth": "intersect", "terms": True, "weight": 60.0}
    assert json.loads(body) == expected
    assert list(json.loads(body)) == sorted(expected)  # keys in ascending order
    assert " " not in body.replace(first, "").replace(last, "")  # compact
    assert subject.name == f"{first} {last}".strip()


def test_create_subject_characteristics_and_invalid_enums(fake, service):
    fake.route("POST", "/api/v2/subjects/", status=201, body_json=p.subject())
    params = kinovel.SubjectParameters("Ana Lima", 61.5, 168, 1996, characteristics="runner")
    service.create_subject(params)
    assert json.loads(only_request(fake)["body_text"])["characteristics"] == "runner"
    fake.reset()
    params.sex_at_birth = "unknown-sex"
    params.gender = "unknown-gender"
    with pytest.raises(ValueError, match="^Invalid value: unknown-gender$"):
        service.create_subject(params)
    assert fake.requests() == []


@pytest.mark.parametrize("weight, height, message", [
    (float("nan"), 170, "SubjectParameters.weight must be a finite number, not nan"),
    (60, float("inf"), "SubjectParameters.height must be a finite number, not inf"),
    (float("-inf"), float("nan"), "SubjectParameters.weight must be a finite number, not -inf"),
])
def test_create_subject_refuses_measures_json_cannot_carry(fake, service, weight, height, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        service.create_subject(kinovel.SubjectParameters("Ana Lima", weight, height))
    assert fake.requests() == []


def test_subject_list_maps_wire_strings(fake, service):
    fake.route("GET", "/api/v2/subjects/", body_json={"subjects": [
        p.subject(),
        p.subject(id=8, name=None, first_name="Ana", last_name=None, gender="Woman",
                  sex_at_birth="intersect", weight=None, birth_year=None, characteristics=None),
    ]})
    # A null for a defaulted member is refused: characteristics must be a string when present.
    with pytest.raises(kinovel.KinovelError, match="^Unexpected response from server$"):
        service.subject_list()
    fake.route("GET", "/api/v2/subjects/", body_json={"subjects": [
        p.subject(),
        {"id": 8, "first_name": "Ana", "gender": "Woman", "sex_at_birth": "intersect"},
    ]})
    ana, other = service.subject_list()
    assert (ana.id, ana.name, ana.weight, ana.height, ana.birth_year, ana.age, ana.gender,
            ana.sex_at_birth, ana.characteristics) == (
        7, "Ana Lima", 61.5, 168.0, 1996, 30, "woman", "woman", "left ACL reconstruction")
    assert (other.name, other.gender, other.sex_at_birth, other.weight, other.characteristics) == (
        "Ana", "no_response", "intersex", None, "")
