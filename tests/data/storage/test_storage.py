import pathlib

import pytest

from tamblewick.data.storage import storage
from tamblewick.data.storage.storage import Storage, add_docs_to_errors

OPERATIONS = [
    "read_bytes", "dump_bytes", "storage_to_local", "local_to_storage", "iterdir", "exists",
    "is_dir", "is_file", "is_absolute", "mkdir", "remove_dir", "joinpath", "parents",
    "parent", "stem", "name",
]  # fmt: skip


def _subclass(operations):
    return type("Partial", (Storage,), {op: lambda self, *a, **k: None for op in operations})


def test_only_a_storage_with_every_operation_can_be_created():
    with pytest.raises(TypeError):
        Storage()
    with pytest.raises(TypeError):
        _subclass(OPERATIONS[:-1])()
    assert isinstance(_subclass(OPERATIONS)(), Storage)


def test_base_operations_check_arguments_then_refuse():
    full = _subclass(OPERATIONS)()
    for args in [("/f", "/copies"), ("/f", None)]:
        with pytest.raises(NotImplementedError) as err:
            Storage.read_bytes(full, *args)
        assert err.value.args == ()
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        Storage.read_bytes(full, pathlib.Path("/f"))
    with pytest.raises(TypeError, match=r"'data' .*expected bytes, got bytearray"):
        Storage.dump_bytes(full, bytearray(), "/f")
    with pytest.raises(NotImplementedError):
        Storage.iterdir(full, "/d", include_dirs=True)
    with pytest.raises(NotImplementedError):
        Storage.mkdir(full, "/d")


HINT = (
    "The above error might be caused by an incorrect cloud credentials configuration. "
    "See documentation at: " + storage.CLOUD_CREDENTIALS_DOCS
)


@pytest.mark.parametrize(
    "error, args",
    [
        (ValueError("boom"), ("boom\n" + HINT,)),
        (KeyError(), (HINT,)),
        (OSError(2, "missing"), ("2\n" + HINT, "missing")),
    ],
)
def test_errors_carry_the_credentials_hint(error, args):
    @add_docs_to_errors
    def operation():
        raise error

    with pytest.raises(type(error)) as caught:
        operation()
    assert caught.value is error
    assert caught.value.args == args


def test_hint_is_added_once_per_wrapper_and_read_at_raise(monkeypatch):
    hint = HINT.replace(storage.CLOUD_CREDENTIALS_DOCS, "https://example.org/docs")
    monkeypatch.setattr(storage, "CLOUD_CREDENTIALS_DOCS", "https://example.org/docs")

    @add_docs_to_errors
    def inner():
        raise RuntimeError("x")

    outer = add_docs_to_errors(inner)
    with pytest.raises(RuntimeError) as caught:
        outer()
    assert caught.value.args == (f"x\n{hint}\n{hint}",)
    assert outer.__name__ == "wrapper"


def test_the_hint_points_to_a_page_of_the_user_guide():
    """The hint names a page of the guide that exists, and a section that the page has."""
    page = pathlib.Path(__file__).parents[3] / storage.CLOUD_CREDENTIALS_GUIDE_PAGE
    assert f"## {storage.CLOUD_CREDENTIALS_GUIDE_SECTION}\n" in page.read_text()
    assert storage.CLOUD_CREDENTIALS_GUIDE_PAGE in HINT


def test_results_and_interrupts_pass_unchanged():
    value = object()
    assert add_docs_to_errors(lambda: value)() is value

    def interrupted():
        raise KeyboardInterrupt("stop")

    with pytest.raises(KeyboardInterrupt) as caught:
        add_docs_to_errors(interrupted)()
    assert caught.value.args == ("stop",)
