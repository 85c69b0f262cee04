"""KinovelService construction: local key checks, base URL, no traffic."""
import pytest

import kinovel


@pytest.fixture(autouse=True)
def default_base_url(monkeypatch):
    monkeypatch.delenv("KINOVEL_BASE_URL", raising=False)


@pytest.mark.parametrize("key, message", [
    ("", "API key cannot be empty"),
    ("kv", "Invalid API key"),
    ("k", "Invalid API key"),
    ("xx_0123456789", "Invalid API key"),
    ("KV_0123456789", "Invalid API key"),
    (" kv_0123456789", "Invalid API key"),
])
def test_rejected_keys(key, message):
    with pytest.raises(kinovel.AuthenticationError) as raised:
        kinovel.KinovelService(key)
    assert raised.value.args == (message,)


@pytest.mark.parametrize("key", ["kv_", "kv_0123456789", "kv_\u00e9\u00e8"])
def test_accepted_keys(key):
    assert isinstance(kinovel.KinovelService(api_key=key), kinovel.KinovelService)


@pytest.mark.parametrize("call, message", [
    (lambda: kinovel.KinovelService(None), "argument 'api_key': 'NoneType' object is not an instance of 'str'"),
    (lambda: kinovel.KinovelService(api_key=None), "argument 'api_key': 'NoneType' object is not an instance of 'str'"),
    (lambda: kinovel.KinovelService(b"kv_x"), "argument 'api_key': 'bytes' object is not an instance of 'str'"),
    (lambda: kinovel.KinovelService(), "KinovelService() missing 1 required positional argument: 'api_key'"),
    (lambda: kinovel.KinovelService("kv_", "kv_"), "KinovelService() takes 1 positional argument but 2 were given"),
    (lambda: kinovel.KinovelService(key="kv_"), "KinovelService() got an unexpected keyword argument 'key'"),
    (lambda: kinovel.KinovelService("kv_", api_key="kv_"), "KinovelService() got multiple values for argument 'api_key'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_key_is_checked_before_the_base_url(monkeypatch):
    monkeypatch.setenv("KINOVEL_BASE_URL", "ftp://example.com")
    with pytest.raises(kinovel.AuthenticationError):
        kinovel.KinovelService("")


@pytest.mark.parametrize("value", [
    "ftp://example.com/api/v2",
    "http://example.com/api/v2",  # plain http only for a loopback host
    "not a url",
    "https://",
    # Request paths would fall into the fragment or the query.
    "https://example.com/api/v2#",
    "https://example.com/api/v2/#",
    "https://example.com/api/v2#x",
    "https://example.com/api/v2?",
])
def test_invalid_base_url_override(monkeypatch, value):
    monkeypatch.setenv("KINOVEL_BASE_URL", value)
    with pytest.raises(kinovel.KinovelError) as raised:
        kinovel.KinovelService("kv_key")
    assert type(raised.value) is kinovel.KinovelError
    assert str(raised.value).startswith("Invalid KINOVEL_BASE_URL")


@pytest.mark.parametrize("value", ["http://127.0.0.1:8080/api/v2", "http://localhost:1/api/v2/",
                                   "https://staging.example.com/api/v2", ""])
def test_accepted_base_url_override(monkeypatch, value):
    monkeypatch.setenv("KINOVEL_BASE_URL", value)
    assert isinstance(kinovel.KinovelService("kv_key"), kinovel.KinovelService)


def test_construction_sends_nothing(fake):
    service = kinovel.KinovelService("kv_key")
    del service
    assert fake.requests() == []


def test_object_exposes_no_attributes():
    service = kinovel.KinovelService("kv_key")
    assert not any(name in dir(service) for name in ("api_key", "base_url", "client"))
    with pytest.raises(AttributeError):
        service.api_key = "kv_other"


def test_subclass_can_be_constructed():
    class Service(kinovel.KinovelService):
        pass

    assert isinstance(Service("kv_key"), kinovel.KinovelService)
    with pytest.raises(kinovel.AuthenticationError):
        Service("nope")
