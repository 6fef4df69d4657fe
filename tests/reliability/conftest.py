"""Fixtures of the reliability tests: file systems that run out of room or
refuse writes."""
import errno
import os

import pytest

from reliability_support import mount, umount


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mnt = tmp_path / "disk"
    mnt.mkdir()
    if not mount("-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mnt)):
        pytest.skip("tmpfs cannot be mounted here")
    try:
        yield mnt
    finally:
        umount(mnt)


@pytest.fixture
def read_only(tmp_path):
    """A folder and a function that makes it read-only even for root."""
    folder = tmp_path / "ro"
    folder.mkdir()
    state = {}

    def freeze():
        if os.geteuid() == 0:
            if not (mount("--bind", str(folder), str(folder))):
                pytest.skip("bind mounts are not available")
            state["mounted"] = True
            if not mount("-o", "remount,bind,ro", str(folder)):
                pytest.skip("read-only remount is not available")
            return {errno.EROFS}
        for dirpath, dirs, files in os.walk(folder):
            os.chmod(dirpath, 0o555)
        state["chmod"] = True
        return {errno.EACCES, errno.EPERM}

    yield folder, freeze
    if state.get("mounted"):
        umount(folder)
    if state.get("chmod"):
        for dirpath, dirs, files in os.walk(folder):
            os.chmod(dirpath, 0o755)
