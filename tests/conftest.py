"""Refuses to test compiled modules that are older than their sources, and
holds the fixtures that several test files use.

An editable install does not rebuild by itself after a C++ edit, so a test
run could silently exercise the previous build.  Rebuilding is one command
(the README's install step, incremental); this check makes forgetting it
loud instead of misleading.
"""

import importlib.util
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from korvel import configuration

ROOT = Path(__file__).resolve().parents[1]


def _declared_modules():
    text = (ROOT / "CMakeLists.txt").read_text()
    block = re.search(r"set\(KORVEL_EXTENSIONS(.*?)\)", text, re.S)
    return block.group(1).split() if block else []


def _newest_source(name):
    """The newest file that module `name` is built from: its own source and the support library."""
    own = ROOT / "src" / (name.replace(".", "/") + ".cpp")
    sources = [own] + [p for p in (ROOT / "src" / "support").iterdir() if p.suffix in (".c", ".cpp", ".h")]
    return max((p for p in sources if p.exists()), key=lambda p: p.stat().st_mtime)


# A suite started with SIGINT ignored (under nohup, `trap '' INT`, as a
# background job of a shell) would find its ctrl+c tests deaf: the
# interpreter leaves an inherited "ignore" in place, and a child process
# inherits it across exec.  The tests of interrupts get the interpreter's
# own handler back for the session; a handled signal is reset to its
# default in every child, which then installs that handler itself.
_inherited_sigint = None


def pytest_configure(config):
    global _inherited_sigint
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        _inherited_sigint = signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_unconfigure(config):
    if _inherited_sigint is not None:
        signal.signal(signal.SIGINT, _inherited_sigint)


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


# Fixtures shared by several test files.

@pytest.fixture(scope="session")
def env():
    """The environment for the command line (`python3 -m korvel.trelvo`) in a
    child process: the repository's python/ directory joins the path only
    when korvel is not installed."""
    env = dict(os.environ)
    probe = subprocess.run([sys.executable, "-c", "import korvel.trelvo.executer.implementation"],
                           env=env, cwd="/", capture_output=True)
    if probe.returncode != 0:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    return env


@pytest.fixture
def clean_configuration():
    """The process-wide configuration; what a test sets in it is cleared afterwards."""
    yield configuration
    configuration.clear()


@pytest.fixture
def loaded_scripts(monkeypatch):
    """The reporter scripts (modules rep_*) that a test loads are forgotten
    afterwards, and the directories that loading put on sys.path removed."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        if name.startswith("rep_"):
            del sys.modules[name]
