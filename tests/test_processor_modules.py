"""The processor modules load as compiled modules; all but the filter bases,
which only offer bases for script classes, mark their frames as the
harness's own."""

import importlib
import importlib.machinery

import pytest


@pytest.mark.parametrize("name, infra", [
    ("korvel.trelvo.processors.store", True),
    ("korvel.trelvo.processors.bases", True),
    ("korvel.trelvo.processors.wrappers", True),
    ("korvel.trelvo.processors.decorator", True),
    ("korvel.trelvo.processors.skips", True),
    ("korvel.trelvo.processors.filters", False),
])
def test_compiled_and_flagged(name, infra):
    module = importlib.import_module(name)

    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert getattr(module, "__trelvo_infra__", False) is infra
