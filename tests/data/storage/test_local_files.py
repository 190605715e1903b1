import os
import pathlib
import shutil
import stat

import pytest

from tamblewick.data.storage.local_files import StorageLocal
from tamblewick.data.storage.storage_router import StorageManager


@pytest.fixture
def local():
    return StorageLocal()


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "data" / "x.csv"
    path.parent.mkdir()
    path.write_bytes(b"first")
    return path


def mirrored(copies, path):
    return copies / str(path).lstrip("/")


def dirs_between(top, leaf_dir):
    """`top` and every directory below it down to `leaf_dir`."""
    relative = leaf_dir.relative_to(top)
    return [top / part for part in reversed(relative.parents)] + [leaf_dir]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class TestReadBytes:
    def test_without_copy_dir(self, local, source, tmp_path):
        for copy_dir in (None, ""):
            stream = local.read_bytes(str(source), copy_dir)
            assert (stream.tell(), stream.read()) == (0, b"first")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["data"]

    def test_copy_mirrors_the_source_in_private_directories(self, local, source, tmp_path):
        copies = tmp_path / "cache" / "copies"
        assert local.read_bytes(str(source), str(copies)).read() == b"first"
        copy = mirrored(copies, source)
        assert copy.read_bytes() == b"first"
        assert {mode(d) for d in dirs_between(copies.parent, copy.parent)} == {0o700}

    @pytest.mark.parametrize("change", ["source content", "copy time"])
    def test_changed_source_refreshes_the_copy(self, local, source, tmp_path, change):
        copies = str(tmp_path / "copies")
        local.read_bytes(str(source), copies)
        if change == "source content":
            source.write_bytes(b"second version")
        else:
            mirrored(pathlib.Path(copies), source).write_bytes(b"stale")
            os.utime(mirrored(pathlib.Path(copies), source), ns=(0, 0))
        expected = source.read_bytes()
        assert local.read_bytes(str(source), copies).read() == expected

    def test_copy_answers_after_the_source_is_gone(self, local, source, tmp_path):
        copies = str(tmp_path / "copies")
        local.read_bytes(str(source), copies)
        source.unlink()
        assert local.read_bytes(str(source), copies).read() == b"first"

    def test_planted_file_is_not_trusted(self, local, source, tmp_path):
        copies = tmp_path / "copies"
        planted = mirrored(copies, source)
        planted.parent.mkdir(parents=True)
        for directory in dirs_between(copies, planted.parent):
            os.chmod(directory, 0o700)
        planted.write_bytes(b"plant")
        assert local.read_bytes(str(source), str(copies)).read() == b"first"

    def test_copy_dir_writable_by_others_is_refused(self, local, source, tmp_path):
        copies = tmp_path / "shared"
        copies.mkdir()
        os.chmod(copies, 0o777)
        with pytest.raises(PermissionError, match="not private"):
            local.read_bytes(str(source), str(copies))
        assert list(copies.iterdir()) == []

    def test_missing_source_leaves_mirrored_dirs(self, local, tmp_path):
        missing = tmp_path / "nothing.csv"
        copies = tmp_path / "copies"
        with pytest.raises(FileNotFoundError) as err:
            local.read_bytes(str(missing), str(copies))
        assert str(err.value) == f"Path {missing} doesn't exist or is a directory."
        assert mirrored(copies, missing).parent.is_dir()

    def test_relative_source_is_mirrored_from_the_working_directory(
        self, local, source, tmp_path, monkeypatch
    ):
        monkeypatch.chdir(source.parent)
        local.read_bytes("x.csv", str(tmp_path / "copies"))
        assert mirrored(tmp_path / "copies", source).is_file()


class TestCopies:
    def test_storage_to_local_replaces_the_destination(self, local, source, tmp_path):
        destination = tmp_path / "out" / "deep" / "y.csv"
        assert local.storage_to_local(str(source), destination) == str(destination)
        source.write_bytes(b"second")
        assert local.storage_to_local(str(source), str(destination) + "/") == str(destination)
        assert destination.read_bytes() == b"second"
        assert os.listdir(destination.parent) == ["y.csv"]

    @pytest.mark.parametrize("direction", ["storage_to_local", "local_to_storage"])
    def test_failed_copy_leaves_the_old_destination(self, local, source, tmp_path, monkeypatch,
                                                    direction):
        destination = tmp_path / "y.csv"
        destination.write_bytes(b"old")

        def broken_copy(src, dst, length=0):
            dst.write(b"par")
            raise OSError("disk full")

        monkeypatch.setattr(shutil, "copyfileobj", broken_copy)
        with pytest.raises(OSError, match="disk full"):
            getattr(local, direction)(str(source), str(destination))
        assert destination.read_bytes() == b"old"
        assert sorted(os.listdir(tmp_path)) == ["data", "y.csv"]

    def test_a_link_at_the_destination_is_replaced_not_followed(self, local, source, tmp_path):
        victim = tmp_path / "victim.txt"
        victim.write_bytes(b"keep")
        link = tmp_path / "saved.csv"
        link.symlink_to(victim)
        assert local.local_to_storage(str(source), str(link)) == str(link)
        assert victim.read_bytes() == b"keep"
        assert not link.is_symlink() and link.read_bytes() == source.read_bytes()

    def test_storage_to_local_from_a_directory(self, local, tmp_path):
        with pytest.raises(FileNotFoundError) as err:
            local.storage_to_local(str(tmp_path), str(tmp_path / "y"))
        assert str(err.value) == f"Path {tmp_path} doesn't exist or is a directory."

    def test_local_to_storage(self, local, source, tmp_path):
        target_dir = tmp_path / "target"
        target_dir.mkdir()
        assert local.local_to_storage(source, str(target_dir)) == str(target_dir / "x.csv")
        existing = tmp_path / "existing.csv"
        existing.write_bytes(b"old")
        assert local.local_to_storage(str(source), str(existing)) == str(existing)
        assert existing.read_bytes() == b"first"
        missing = tmp_path / "missing.csv"
        with pytest.raises(FileNotFoundError) as err:
            local.local_to_storage(missing, str(tmp_path / "new.csv"))
        assert str(err.value) == f"Path {missing} could not be found"
        assert not (tmp_path / "new.csv").exists()

    def test_dump_bytes(self, local, tmp_path):
        path = str(tmp_path / "f.bin")
        assert local.dump_bytes(b"abc", path) == path
        with pytest.raises(FileNotFoundError):
            local.dump_bytes(b"abc", str(tmp_path / "no" / "f.bin"))
        assert not (tmp_path / "no").exists()


class TestDirectories:
    def test_iterdir(self, local, tmp_path):
        (tmp_path / "sub").mkdir()
        (tmp_path / ".hidden").write_text("")
        (tmp_path / "link_to_sub").symlink_to(tmp_path / "sub")
        (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
        files = {str(tmp_path / n) for n in (".hidden", "dangling")}
        assert set(local.iterdir(str(tmp_path))) == files
        everything = files | {str(tmp_path / n) for n in ("sub", "link_to_sub")}
        assert set(local.iterdir(str(tmp_path) + "/", include_dirs=True)) == everything
        assert local.iterdir(str(tmp_path / "sub")) == []
        file_path = str(tmp_path / ".hidden")
        assert local.iterdir(file_path) == [file_path]
        with pytest.raises(FileNotFoundError) as err:
            local.iterdir(str(tmp_path / "nowhere"))
        assert str(err.value) == f"Path {tmp_path / 'nowhere'} could not be found"

    def test_mkdir_and_remove_dir(self, local, tmp_path):
        deep = str(tmp_path / "a" / "b")
        with pytest.raises(FileNotFoundError):
            local.mkdir(deep)
        local.mkdir(deep, True)
        with pytest.raises(FileExistsError):
            local.mkdir(deep)
        assert local.mkdir(deep, exist_ok=True) is None
        (tmp_path / "f").write_text("")
        with pytest.raises(FileExistsError):
            local.mkdir(str(tmp_path / "f"), True, True)

        local.remove_dir(str(tmp_path / "a"))
        assert not (tmp_path / "a").exists()
        assert local.remove_dir(str(tmp_path / "a")) is None
        with pytest.raises(NotADirectoryError):
            local.remove_dir(str(tmp_path / "f"))

    def test_tests_of_the_file_system(self, local, tmp_path):
        (tmp_path / "f").write_text("")
        (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
        assert (local.exists(str(tmp_path)), local.is_dir(str(tmp_path))) == (True, True)
        assert (local.is_file(str(tmp_path / "f")), local.is_dir(str(tmp_path / "f"))) == (
            True,
            False,
        )
        assert not local.exists(str(tmp_path / "dangling"))
        assert not local.is_file(str(tmp_path / "nowhere"))


@pytest.mark.parametrize(
    "path, parents, name, stem",
    [
        ("/a/b/c", ["/a/b", "/a", "/"], "c", "c"),
        ("a/b", ["a", "."], "b", "b"),
        ("a", ["."], "a", "a"),
        ("/", ["/"], "", ""),
        (".", ["."], "", ""),
        ("", [""], "", ""),
        ("//x//./y.tar.gz/", ["/x", "/"], "y.tar.gz", "y.tar"),
        ("../.bashrc", ["..", "."], ".bashrc", ".bashrc"),
        ("d/a.", ["d", "."], "a.", "a."),
    ],
)
def test_path_arithmetic(local, path, parents, name, stem):
    assert local.parents(path) == parents
    assert local.parent(path) == parents[0]
    assert (local.name(path), local.stem(path)) == (name, stem)
    assert local.is_absolute(path) == path.startswith("/")


@pytest.mark.parametrize(
    "dir_path, path, joined",
    [
        ("/data/", "a/./b.csv", "/data/a/b.csv"),
        ("/data", "/etc/x", "/etc/x"),
        ("/data//", "", "/data"),
        ("", "a", "a"),
        (pathlib.Path("rel"), pathlib.Path("../b"), "rel/../b"),
    ],
)
def test_joinpath(local, dir_path, path, joined):
    assert local.joinpath(dir_path, path) == joined


def test_abs_path_without_root(local, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    assert local._get_abs_path_no_root("x/../y//z") == str(tmp_path / "y" / "z").lstrip("/")
    assert local._get_abs_path_no_root("/") == "."


def test_path_objects_go_through_the_router(local, tmp_path):
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        local.exists(tmp_path)
    assert StorageManager().exists(tmp_path)
