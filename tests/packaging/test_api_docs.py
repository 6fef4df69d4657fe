"""The documented, typed API: every public class, method and function has a
docstring, inspect.signature reads the main classes, and a type stub lies
beside every module with py.typed."""
import ast
import importlib
import inspect
from pathlib import Path

import pytest

import norvane_mcp

PUBLIC = [f"norvane_mcp.orlith.{m}" for m in
          ("models", "object_store", "embedding", "recallbook", "embedvault", "blendseek", "folderview",
           "vaultprobe")] + [f"norvane_mcp.orlith_coding.{m}" for m in
                             ("models", "coding_store", "chunkvault", "chunkforge", "outlinetree", "chunkseek",
                              "sourceshelf")]


def documented(obj):
    """A docstring beyond the signature nanobind puts first."""
    overloads = getattr(obj, "__nb_signature__", None)
    if overloads is not None:
        return any(doc for _, doc, _ in overloads)
    return bool(getattr(obj, "__doc__", None))


def public_names(module):
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", module.__name__) != module.__name__:
            continue
        if isinstance(value, type):
            yield name, value
            for member, attr in vars(value).items():
                if member.startswith("_") and member != "__init__":
                    continue
                if isinstance(attr, property) or hasattr(attr, "__nb_signature__"):
                    yield f"{name}.{member}", attr
        elif hasattr(value, "__nb_signature__"):
            yield name, value


def test_every_public_name_has_a_docstring():
    missing = []
    for path in PUBLIC:
        module = importlib.import_module(path)
        assert module.__doc__, path
        missing += [f"{path}.{name}" for name, obj in public_names(module) if not documented(obj)]
    assert missing == []


def test_a_stub_beside_every_module_and_py_typed():
    root = Path(norvane_mcp.__file__).parent
    assert (root / "py.typed").is_file()
    # The package's modules (not its native library, nor the test kit's
    # modules, "_...", which a developer's environment holds beside them).
    modules = sorted(so for so in root.glob("*/*.so") if not so.name.startswith("_"))
    assert len(modules) >= 16
    for so in modules:
        stub = so.with_name(so.name.split(".")[0] + ".pyi")
        assert stub.is_file(), so.name
        tree = ast.parse(stub.read_text(encoding="utf-8"))
        assert tree.body, stub.name
        assert "__nanobind_internals__" not in stub.read_text(encoding="utf-8")
    book = (root / "orlith" / "recallbook.pyi").read_text(encoding="utf-8")
    assert "def add_memory(self, agent_id: str, content: str, memory_type: str = 'episodic'" in book
    assert "def count_memories(self, agent_id: str, memory_type: str | None = None) -> int:" in book


MAIN_CLASSES = [
    ("norvane_mcp.orlith.recallbook", "LocalRecallbook"),
    ("norvane_mcp.orlith.folderview", "LocalFolderview"),
    ("norvane_mcp.orlith.embedvault", "LocalEmbedvault"),
    ("norvane_mcp.orlith.blendseek", "Blendseek"),
    ("norvane_mcp.orlith.object_store", "MemoryDAG"),
    ("norvane_mcp.orlith_coding.coding_store", "CodingContextStore"),
    ("norvane_mcp.orlith_coding.chunkvault", "Chunkvault"),
    ("norvane_mcp.orlith_coding.chunkforge", "Chunkforge"),
    ("norvane_mcp.orlith_coding.chunkseek", "Chunkseek"),
    ("norvane_mcp.orlith_coding.outlinetree", "ContextTreeBuilder"),
    ("norvane_mcp.orlith_coding.sourceshelf", "Sourceshelf"),
]


@pytest.mark.parametrize("path, name", MAIN_CLASSES)
def test_signatures_of_the_main_classes(path, name):
    cls = getattr(importlib.import_module(path), name)
    assert "self" not in inspect.signature(cls).parameters
    for member, attr in vars(cls).items():
        if not member.startswith("_") and hasattr(attr, "__nb_signature__"):
            params = list(inspect.signature(attr).parameters)
            assert params[0] == "self", (name, member)


def test_signature_details(tmp_path):
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from norvane_mcp.orlith_coding.outlinetree import detect_language

    P = inspect.Parameter
    sig = inspect.signature(LocalRecallbook)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("root_path", "./.orlith_data"), ("enable_vectors", True)]
    book = LocalRecallbook(root_path=str(tmp_path), enable_vectors=False)
    bound = inspect.signature(book.import_memories)
    assert list(bound.parameters) == ["agent_id", "export_data", "merge_mode"]
    assert bound.parameters["merge_mode"].default == "append"
    assert bound.parameters["agent_id"].annotation is str and bound.return_annotation is dict
    assert bound.bind("a", {}).arguments == {"agent_id": "a", "export_data": {}}
    fields = inspect.signature(
        importlib.import_module("norvane_mcp.orlith_coding.coding_store").CodingContextStore.add_coding_session)
    assert fields.parameters["fields"].kind is P.VAR_KEYWORD
    assert list(inspect.signature(detect_language).parameters) == ["file_path"]


def test_help_shows_each_signature_once():
    import pydoc

    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from norvane_mcp.orlith_coding.outlinetree import detect_language

    # A method: the signature from inspect, then the docstring alone.
    text = pydoc.render_doc(LocalRecallbook.delete_memory, renderer=pydoc.plaintext)
    assert text.count("delete_memory(") == 1, text
    doc = LocalRecallbook.delete_memory.__doc__
    assert doc.startswith("Deletes ") and doc in text
    # A module's function is shown as data with its docstring, which keeps
    # the signature line.
    text = pydoc.render_doc(detect_language, renderer=pydoc.plaintext)
    assert text.count("detect_language(file_path: str) -> str") == 1, text
    whole = pydoc.render_doc(importlib.import_module("norvane_mcp.orlith.recallbook"), renderer=pydoc.plaintext)
    assert whole.count("delete_memory(self, agent_id: str, memory_id: str) -> bool") == 1
    bound_doc = LocalRecallbook.__dict__["count_memories"].__get__(object()).__doc__
    assert bound_doc == LocalRecallbook.count_memories.__doc__


@pytest.mark.parametrize("method, words", [
    ("get_memory_by_id", "starts with memory_id"),
    ("get_log_by_id", "starts with log_id"),
    ("delete_memory", "is exactly memory_id"),
    ("delete_document", "is exactly doc_id"),
    ("update_memory", "is exactly memory_id"),
    ("list_logs", "newest 1,000 records"),
    ("count_documents", "gets one, with empty lists"),
])
def test_docstrings_state_the_matching_rules(method, words):
    from norvane_mcp.orlith.recallbook import LocalRecallbook

    doc = getattr(LocalRecallbook, method).__doc__
    assert words in doc
    assert "equals or starts with" not in doc


def _roots():
    from norvane_mcp.orlith.embedvault import LocalEmbedvault
    from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
    from norvane_mcp.orlith.object_store import MemoryDAG
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from norvane_mcp.orlith_coding.chunkvault import Chunkvault
    from norvane_mcp.orlith_coding.coding_store import CodingContextStore

    client = RemoteEmbeddingClient(hashing=True)
    return {
        "LocalRecallbook": lambda p: LocalRecallbook(root_path=p, enable_vectors=False),
        "LocalEmbedvault": lambda p: LocalEmbedvault(p, embedding_client=client),
        "Chunkvault": lambda p: Chunkvault(p, embedding_client=client),
        "CodingContextStore": CodingContextStore,
        "MemoryDAG": MemoryDAG,
    }


@pytest.mark.parametrize("cls", ["LocalRecallbook", "LocalEmbedvault", "Chunkvault", "CodingContextStore",
                                 "MemoryDAG"])
def test_root_path_takes_os_pathlike(tmp_path, monkeypatch, cls):
    """A path object behaves exactly as its text."""
    import os

    monkeypatch.chdir(tmp_path)
    make = _roots()[cls]

    class Custom(os.PathLike):
        def __fspath__(self):
            return "custom"

    for given, text in ((Path("sub") / "root", os.path.join("sub", "root")), (Custom(), "custom")):
        a, b = make(given), make(text)
        assert str(a.root_path) == str(b.root_path) == str(tmp_path / text)
        assert type(a.root_path) is type(b.root_path)


@pytest.mark.parametrize("given", [b"root", 42])
def test_root_path_refuses_bytes_and_other_kinds(tmp_path, monkeypatch, given):
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from norvane_mcp.orlith_coding.chunkvault import Chunkvault

    monkeypatch.chdir(tmp_path)
    kind = type(given).__name__
    with pytest.raises(TypeError, match=rf"^LocalRecallbook\(\) argument 'root_path' must be str or os\.PathLike, not {kind}$"):
        LocalRecallbook(root_path=given, enable_vectors=False)
    with pytest.raises(TypeError, match=rf"^Chunkvault\(\) argument 'root_path' must be str or os\.PathLike, not {kind}$"):
        Chunkvault(given)
    assert list(tmp_path.iterdir()) == []
