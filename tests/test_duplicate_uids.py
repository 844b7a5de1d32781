"""An item whose uid its parent already has does not run, and the user is
told: the item is named at ERROR with "Duplicate Section ID", it stands
ERRORED in the results tree, the summary and the report client, and the
summary agrees with the exit status."""

import re
import subprocess
import sys
import textwrap

import pytest

from korvel.results import Errored
from korvel.trelvo import executer, harness
from korvel.trelvo.reporter.qvreport import QVReporter

TWO_TESTCASES = """
    from korvel.trelvo.sections import test
    from korvel.trelvo.testcase import Testcase

    class Interfaces(Testcase):
        uid = "tc_a"

        @test
        def mtu(self):
            pass

    class Routing(Testcase):
        uid = "tc_a"

        @test
        def ospf(self):
            raise AssertionError("never runs")
"""

TWO_ITERATIONS = """
    from korvel.trelvo.sections import test
    from korvel.trelvo.testcase import Testcase

    class Interfaces(Testcase):
        @test.loop(uids=["port", "port"], name=["eth0", "eth1"])
        def check(self, name):
            assert name == "eth0"
"""

CASES = {
    "testcases": (TWO_TESTCASES, "testcase tc_a", "tc_a", "dup_script"),
    "iterations": (TWO_ITERATIONS, "section port", "port", "testcase Interfaces"),
}


@pytest.fixture
def script(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))

    def write(text):
        path = tmp_path / "dup_script.py"
        path.write_text(textwrap.dedent(text))
        return path
    yield write
    sys.modules.pop("dup_script", None)
    executer.configure()


@pytest.mark.parametrize("case", CASES)
def test_the_command_line_names_the_item_and_counts_it(script, case):
    text, item, uid, parent = CASES[case]
    done = subprocess.run([sys.executable, "-m", "korvel.trelvo", str(script(text))], capture_output=True,
                          text=True, timeout=120)
    out = done.stdout
    assert done.returncode == 1, done.stderr
    assert "ERROR korvel.trelvo.container: Duplicate Section ID: %s is not run, its uid '%s' is taken under %s" \
        % (item, uid, parent) in out
    tree = [line.split() for line in out.splitlines() if re.match(r"^[│├└ ]*[├└]── ", line)]
    assert [row[-2:] for row in tree] == {
        "testcases": [["tc_a", "PASSED"], ["mtu", "PASSED"], ["tc_a", "ERRORED"]],
        "iterations": [["Interfaces", "ERRORED"], ["port", "PASSED"], ["port", "ERRORED"]],
    }[case]
    assert "100.0%" not in out
    if case == "testcases":
        assert re.search(r"Total Number +2 ", out) and re.search(r"Success Rate +50\.0% ", out)


@pytest.mark.parametrize("case", CASES)
def test_the_report_client_gets_the_item_in_its_place_and_why(script, tmp_path, case):
    text, item, uid, parent = CASES[case]
    (tmp_path / "taskresults").mkdir()
    client = harness.RecordingClient()

    result = harness.run(script(text), reporter=QVReporter(client, str(tmp_path), "T"))

    assert result == Errored
    sections = [(operation, dict(kwargs)["id"], str(dict(kwargs).get("result")))
                for operation, kwargs in client.calls if operation.endswith("_section")]
    assert sections == {
        "testcases": [("start_section", "tc_a", "None"), ("start_section", "mtu", "None"),
                      ("stop_section", "mtu", "passed"), ("stop_section", "tc_a", "passed"),
                      ("start_section", "tc_a", "None"), ("stop_section", "tc_a", "errored")],
        "iterations": [("start_section", "Interfaces", "None"), ("start_section", "port", "None"),
                       ("stop_section", "port", "passed"), ("start_section", "port", "None"),
                       ("stop_section", "port", "errored"), ("stop_section", "Interfaces", "errored")],
    }[case]
    # The reason reaches the client as a detail, inside the item's section.
    details = [index for index, (operation, kwargs) in enumerate(client.calls)
               if operation == "add_detail" and "Duplicate Section ID: %s is not run" % item in dict(kwargs)["detail"]]
    assert len(details) == 1
    assert client.calls[details[0] - 1][0] == "start_section"
    assert client.calls[details[0] + 1][0] == "stop_section"


UNNAMED_DUPLICATE = """
    from korvel.trelvo.commons import CommonCleanup
    from korvel.trelvo.sections import subsection, test
    from korvel.trelvo.testcase import Testcase

    class Interfaces(Testcase):
        uid = "tc_a"

        @test
        def mtu(self):
            pass

    class Routing(Testcase):
        uid = "tc_a"

        def __str__(self):
            raise ValueError("no text form")

        @test
        def ospf(self):
            raise AssertionError("never runs")

    class common_cleanup(CommonCleanup):
        @subsection
        def disconnect(self):
            pass
"""


def test_an_item_whose_text_cannot_be_made_is_told_by_its_class_and_the_run_goes_on(script, tmp_path, caplog):
    (tmp_path / "taskresults").mkdir()
    client = harness.RecordingClient()

    result = harness.run(script(UNNAMED_DUPLICATE), reporter=QVReporter(client, str(tmp_path), "T"))

    assert result == Errored
    assert "Duplicate Section ID: Routing is not run, its uid 'tc_a' is taken under dup_script" in caplog.messages
    sections = [(operation, dict(kwargs)["id"], str(dict(kwargs).get("result")))
                for operation, kwargs in client.calls if operation.endswith("_section")]
    assert sections == [
        ("start_section", "tc_a", "None"), ("start_section", "mtu", "None"), ("stop_section", "mtu", "passed"),
        ("stop_section", "tc_a", "passed"),
        ("start_section", "tc_a", "None"), ("stop_section", "tc_a", "errored"),
        ("start_section", "common_cleanup", "None"), ("start_section", "disconnect", "None"),
        ("stop_section", "disconnect", "passed"), ("stop_section", "common_cleanup", "passed")]
    assert client.calls[-1][0] == "stop_task"
