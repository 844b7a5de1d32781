"""A testcase's and a script's result count every section that ran: a
section that passed counts as Passed although nobody assigned its result,
and Skipped, the weakest result, wins only where nothing else ran."""

import sys

import pytest

import korvel.trelvo
from executer_support import run_script, script_path  # noqa: F401  (fixture)
from korvel.results import Passed, Skipped
from korvel.trelvo import executer


def deselect(*names):
    """A uids selection that leaves out the items with any of these uids."""
    return lambda *path: not any(name in path for name in names)


@pytest.mark.parametrize("uids, testcases, script", [
    (None, {"tc_setup_skipped/setup": Skipped, "tc_setup_skipped/test_a": Passed,
            "tc_setup_skipped": Passed, "tc_three": Passed, "tc_only_skipped": Skipped}, Passed),
    (deselect("test_b"), {"tc_three": Passed, "tc_three/test_b": Skipped}, Passed),
    (deselect("tc_three", "tc_setup_skipped"),
     {"tc_setup_skipped": Skipped, "tc_three": Skipped, "tc_only_skipped": Skipped}, Skipped),
], ids=["all", "one test deselected", "only skipped sections ran"])
def test_every_section_that_ran_counts(run_script, uids, testcases, script):
    run = run_script("exe_rollup", uids=uids)
    assert {path: run.outcomes[path] for path in testcases} == testcases
    assert run.result == script


@pytest.mark.parametrize("uids, expected", [
    (deselect("tc_three", "tc_only_skipped"), Passed),
    (deselect("test_b", "tc_setup_skipped", "tc_only_skipped"), Passed),
    (deselect("tc_three", "tc_setup_skipped"), Skipped),
], ids=["skipped setup", "one test deselected", "only skipped sections ran"])
def test_the_run_api_returns_the_rolled_up_script_result(monkeypatch, uids, expected):
    # Loading a script puts its directory on sys.path and registers it.
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.delitem(sys.modules, "exe_rollup", raising=False)
    try:
        assert korvel.trelvo.run(script_path("exe_rollup"), uids=uids) is expected
    finally:
        sys.modules.pop("exe_rollup", None)
        executer.configure()
