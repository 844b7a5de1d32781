"""Refuses to test compiled modules that are older than their sources.

An editable install does not rebuild by itself after a C++ edit, so a test
run could silently exercise the previous build.  Rebuilding is one command
(the README's install step, incremental); this check makes forgetting it
loud instead of misleading.
"""

import importlib.util
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def _declared_modules():
    text = (ROOT / "CMakeLists.txt").read_text()
    block = re.search(r"set\(KORVEL_EXTENSIONS(.*?)\)", text, re.S)
    return block.group(1).split() if block else []


def _newest_source(name):
    """The newest file that module `name` is built from: its own source and the support library."""
    own = ROOT / "src" / (name.replace(".", "/") + ".cpp")
    sources = [own] + [p for p in (ROOT / "src" / "support").iterdir() if p.suffix in (".cpp", ".h")]
    return max((p for p in sources if p.exists()), key=lambda p: p.stat().st_mtime)


def pytest_sessionstart(session):
    if not (ROOT / "src").is_dir():
        return  # running the tests of an installed copy, without sources
    for name in _declared_modules():
        spec = importlib.util.find_spec(name)
        origin = Path(spec.origin) if spec and spec.origin else None
        if origin is None or origin.suffix != ".so":
            pytest.exit("compiled module %s is missing: run `python -m pip install --no-build-isolation -e .`" % name, returncode=4)
        newest = _newest_source(name)
        if origin.stat().st_mtime < newest.stat().st_mtime:
            pytest.exit("compiled module %s is older than %s: run `python -m pip install --no-build-isolation -e .` to rebuild"
                        % (name, newest.relative_to(ROOT)), returncode=4)
