"""Fixtures of the memory family's tests."""
import pytest

from norvane_mcp.orlith.recallbook import LocalRecallbook


@pytest.fixture
def store(tmp_path):
    """A memory store on a new root, without vectors."""
    return LocalRecallbook(str(tmp_path / "root"), enable_vectors=False)
