"""What a user is told about the common mistakes of a script or a command
line, run as a user runs it (`python3 -m korvel.trelvo`): each message says
what is wrong and where, and the exit status fits."""

import logging
import re
import subprocess
import sys
import textwrap

import pytest

import korvel

ENGINE = "korvel.trelvo.executer.implementation"
PROG = "python3 -m korvel.trelvo"

IMPORTS = """\
from korvel.trelvo.processors.decorator import ProcessorDecorator
from korvel.trelvo.sections import cleanup, test
from korvel.trelvo.signals import TrelvoFailedSignal
from korvel.trelvo.testcase import Testcase
"""


def command_line(env, cwd, argv):
    return subprocess.run([sys.executable, "-m", "korvel.trelvo", *argv], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def where(script, line, function):
    return '  File "%s", line %d, in %s' % (script, line, function)


# (script body after the imports, command line after the script, exit
# status, lines the run must log in this order, each a text or a function of
# the script's path).  The imports are lines 1 to 4, the body's first line
# is line 6.
RUNS = {
    "goto given as a text": (
        """
        class Interfaces(Testcase):
            @test
            def mtu(self):
                raise TrelvoFailedSignal("r1 unreachable", goto="cleanup")

            @test
            def later(self):
                pass

            @cleanup
            def tidy(self):
                pass
        """, [], 1, [
            lambda script: "ERROR %s: goto must be a list of target names, not the text 'cleanup': write "
                           "goto=['cleanup'] (File \"%s\", line 9, in mtu)" % (ENGINE, script),
            "INFO %s: The result of section mtu is => ERRORED" % ENGINE,
            # refused: nothing is skipped
            "INFO %s: The result of section later is => PASSED" % ENGINE,
        ]),
    "goto to a misspelt target": (
        """
        class Interfaces(Testcase):
            @test
            def mtu(self):
                raise TrelvoFailedSignal("r1 unreachable", goto=["clenaup"])

            @cleanup
            def tidy(self):
                pass
        """, [], 1, [
            lambda script: "ERROR %s: 'clenaup' is not a valid goto target. The targets are 'cleanup', 'next_tc', "
                           "'common_cleanup' and 'exit', several in this order (File \"%s\", line 9, in mtu)"
                           % (ENGINE, script),
            "INFO %s: The result of section mtu is => ERRORED" % ENGINE,
        ]),
    "groups given as a text, selected by its name": (
        """
        class Interfaces(Testcase):
            groups = "sanity"

            @test
            def mtu(self):
                pass
        """, ["--groups", "sanity"], 0, [
            "INFO %s: The result of section mtu is => PASSED" % ENGINE,
        ]),
    "groups given as a text, not selected by its letters": (
        """
        class Interfaces(Testcase):
            groups = "sanity"

            @test
            def mtu(self):
                pass
        """, ["--groups", "s"], 0, [
            "WARNING %s: Testcase 'Interfaces' is not executed due to group mismatch. Its groups are 'sanity'; "
            "the run selects Or('s')." % ENGINE,
        ]),
    "a group mistyped on the command line": (
        """
        class Interfaces(Testcase):
            groups = ["sanity", "links"]

            @test
            def mtu(self):
                pass
        """, ["--groups", "sanitty"], 0, [
            "WARNING %s: Testcase 'Interfaces' is not executed due to group mismatch. Its groups are 'sanity', "
            "'links'; the run selects Or('sanitty')." % ENGINE,
        ]),
    "a result constant called as a class": (
        """
        from korvel.results import Failed


        class Interfaces(Testcase):
            @test
            def mtu(self):
                return Failed("counted 3")
        """, [], 1, [
            "ERROR %s: Caught an exception while executing section mtu:" % ENGINE,
            "TypeError: 'TestResult' object is not callable: Failed is a shared result constant, not a class; a "
            "result with a reason is a copy, Failed.clone(reason='counted 3')",
        ]),
    "a looped form that does not exist": (
        """
        class Interfaces(Testcase):
            @test.loops(mtu=[1500, 9000])
            def mtu(self, mtu):
                pass
        """, [], 1, [
            "ERROR korvel.trelvo.harness: Test script run failed",
            lambda script: where(script, 7, "Interfaces"),
            "AttributeError: test has no attribute 'loops': the looped form is test.loop, as in "
            "@test.loop(uids=['a', 'b'], host=['h1', 'h2'])",
        ]),
    "a parameter that does not exist": (
        """
        class Links(Testcase):
            @test
            def ping(self, device, timeout=5):
                pass
        """, [], 1, [
            "ERROR %s: Caught an exception while executing section ping:" % ENGINE,
            lambda script: "TypeError: section ping asks for the parameter 'device', which does not exist: no "
                           "parameter of that name is given to it, its containers or the script (File \"%s\", "
                           "line 8, in ping)" % script,
        ]),
    "loop lists of uneven length": (
        """
        class Links(Testcase):
            @test.loop(host=["h1", "h2"], port=["eth0"])
            def ping(self, host, port):
                pass
        """, [], 1, [
            "ERROR korvel.trelvo.harness: Test script run failed",
            lambda script: where(script, 7, "Links"),
            "ValueError: loop arguments must all have the same length: host has 2, port has 1",
        ]),
    "a processor given by its name": (
        """
        def check_link():
            pass


        class Links(Testcase):
            @ProcessorDecorator(pre=["check_link"])
            @test
            def ping(self):
                pass
        """, [], 1, [
            "ERROR korvel.trelvo.harness: Test script run failed",
            lambda script: where(script, 11, "Links"),
            "TypeError: ProcessorDecorator: the pre-processor 'check_link' is a text, not a function: give the "
            "function itself, not its name",
        ]),
    "a context processor class not derived from BaseContextProcessor": (
        """
        class Capture:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return False


        class Links(Testcase):
            @ProcessorDecorator(Capture)
            @test
            def ping(self):
                pass
        """, [], 1, [
            "ERROR %s: Caught an exception while executing section ping:" % ENGINE,
            "TypeError: the context processor Capture of section ping cannot be built: a context processor "
            "class must derive from BaseContextProcessor (korvel.trelvo.processors.bases), or be a generator "
            "function decorated with ProcessorDecorator.context (Capture() takes no arguments)",
        ]),
    "a testcase class that forgot its base": (
        """
        class Links:
            @test
            def ping(self):
                pass
        """, [], 0, [
            lambda script: "WARNING korvel.trelvo.discovery: class Links has methods marked as sections (ping) but "
                           "derives from none of Testcase, CommonSetup and CommonCleanup, so none of them runs: "
                           "write class Links(Testcase) (from korvel.trelvo.testcase) (File \"%s\", line 7, in ping)"
                           % script,
        ]),
    "a script without any testcase": (
        """
        routers = ["r1", "r2"]
        """, [], 0, [
            lambda script: "WARNING korvel.trelvo.discovery: script script has no testcase, common setup or common "
                           "cleanup and runs nothing: a testcase is a class derived from Testcase (from "
                           "korvel.trelvo.testcase) with methods marked @setup, @test or @cleanup (File \"%s\")"
                           % script,
        ]),
    "a uid given as a list": (
        """
        class Links(Testcase):
            uid = ["tc_links"]

            @test
            def ping(self):
                pass
        """, [], 1, [
            "ERROR korvel.trelvo.harness: Test script run failed",
            lambda script: "korvel.trelvo.exceptions.ScriptTypeError: testcase Links has a list as its uid, "
                           "['tc_links'], but a uid is one text: write uid = 'tc_links' (File \"%s\", line 6)"
                           % script,
        ]),
    "the script's parameters given as a list": (
        """
        parameters = ["r1", "r2"]


        class Links(Testcase):
            @test
            def ping(self):
                pass
        """, [], 1, [
            "ERROR korvel.trelvo.harness: Test script run failed",
            lambda script: "korvel.trelvo.exceptions.ScriptTypeError: parameters must be a dict that maps each "
                           "parameter's name to its value, not a list: write parameters = {\"name\": value, ...} "
                           "(File \"%s\")" % script,
        ]),
    "a testcase with the uid of the common cleanup": (
        """
        from korvel.trelvo.commons import CommonCleanup, CommonSetup
        from korvel.trelvo.sections import subsection


        class common_setup(CommonSetup):
            @subsection
            def connect(self):
                pass


        class Links(Testcase):
            uid = "common_cleanup"

            @test
            def ping(self):
                pass


        class common_cleanup(CommonCleanup):
            @subsection
            def teardown(self):
                pass
        """, [], 1, [
            "ERROR korvel.trelvo.harness: Test script run failed",
            lambda script: "korvel.trelvo.exceptions.ScriptValueError: testcase Links has the uid 'common_cleanup', "
                           "which the common cleanup has too, and the common cleanup would then not run: give the "
                           "testcase a uid other than 'common_setup' and 'common_cleanup', the uids of the common "
                           "sections in this script (File \"%s\", line 16)" % script,
        ]),
    "a test section in the common setup": (
        """
        from korvel.trelvo.commons import CommonSetup


        class common_setup(CommonSetup):
            @test
            def connect(self):
                pass
        """, [], 1, [
            "ERROR %s: Caught an exception while executing common setup:" % ENGINE,
            "korvel.trelvo.exceptions.InvalidContextError: Only subsections can be defined inside Common sections.",
            lambda script: "Caught connect, marked with @test, in common setup. A common setup or cleanup holds "
                           "subsections only: mark it with @subsection, or move it into a Testcase (File \"%s\", "
                           "line 10, in connect)" % script,
            "INFO %s: The result of common setup is => ERRORED" % ENGINE,
        ]),
    "two common setups": (
        """
        from korvel.trelvo.commons import CommonSetup


        class common_setup(CommonSetup):
            pass


        class more_setup(CommonSetup):
            pass
        """, [], 1, [
            "ERROR korvel.trelvo.harness: Test script run failed",
            lambda script: "korvel.trelvo.exceptions.MultiSectionError: CommonSetup section is unique to each "
                           "testscript. Caught duplicate definitions: <class 'script.common_setup'>, <class "
                           "'script.more_setup'> (File \"%s\", line 9; File \"%s\", line 13). Keep one CommonSetup "
                           "class and move the subsections of the other into it" % (script, script),
        ]),
    "a testcase without sections": (
        """
        class Links(Testcase):
            def ping(self):
                pass
        """, [], 0, [
            "WARNING korvel.trelvo.discovery: testcase Links has no sections and runs nothing: mark its "
            "methods with @setup, @test or @cleanup (from korvel.trelvo.sections)",
            "INFO %s: The result of testcase Links is => PASSED" % ENGINE,
        ]),
}


@pytest.mark.parametrize("body, argv, status, expected", RUNS.values(), ids=RUNS.keys())
def test_a_run_tells_what_is_wrong_and_where(env, tmp_path, body, argv, status, expected):
    script = tmp_path / "script.py"
    script.write_text(IMPORTS + textwrap.dedent(body))
    done = command_line(env, tmp_path, [str(script), *argv])
    assert done.returncode == status, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    wanted = [line(script) if callable(line) else line for line in expected]
    assert [line for line in lines if line in wanted] == wanted, done.stdout
    assert "Traceback" not in done.stderr
    # A mistake found as the script is discovered has no frame of the
    # script to show: its message alone follows, without the engine's.
    failed = "ERROR korvel.trelvo.harness: Test script run failed"
    if failed in wanted and wanted[wanted.index(failed) + 1].startswith("korvel.trelvo.exceptions."):
        assert lines[lines.index(failed) + 1] == wanted[wanted.index(failed) + 1]


ONE_TESTCASE = IMPORTS + """
class tc_a(Testcase):
    @test
    def ping(self):
        pass
"""

# (command line, the usage error), in a directory that holds script.py,
# notes.txt, korvel.py, logging.py, re.py and the directory scripts/.
USAGE = {
    "the script taken as a uid": (
        ["--uids", "tc_a", "script.py"],
        "argument --uids took 'script.py' as a uid, which left no SCRIPT: give the script first "
        "(%s script.py --uids tc_a) or end the uids with -- (--uids tc_a -- script.py)" % PROG),
    "the script taken as a group": (
        ["--groups", "sanity", "links", "script.py"],
        "argument --groups took 'script.py' as a group, which left no SCRIPT: give the script first "
        "(%s script.py --groups sanity links) or end the groups with -- (--groups sanity links -- script.py)"
        % PROG),
    "no script at all": (["--uids", "tc_a"], "the following arguments are required: SCRIPT"),
    "a directory": (["scripts"], "test script is a directory, not a file: scripts"),
    "a file that is not Python": (
        ["notes.txt"], "cannot load a test script from notes.txt: it is not a Python file (.py)"),
    "a script named like a module the engine uses": (
        ["korvel.py"],
        "module name 'korvel' is already taken by %s: a test script is loaded as a module named after its "
        "file, so rename the script" % korvel.__file__),
    # run from its own directory, which `python -m` puts first on sys.path
    "a script named like a standard module the engine imports": (
        ["logging.py"],
        "module name 'logging' is already taken by %s: a test script is loaded as a module named after its "
        "file, so rename the script" % logging.__file__),
    "a script named like a standard module the engine imports, by a path": (
        ["./re.py"],
        "module name 're' is already taken by %s: a test script is loaded as a module named after its "
        "file, so rename the script" % re.__file__),
}


@pytest.mark.parametrize("argv, message", USAGE.values(), ids=USAGE.keys())
def test_a_usage_error_is_one_line_with_status_2(env, tmp_path, argv, message):
    (tmp_path / "script.py").write_text(ONE_TESTCASE)
    for name in ("korvel.py", "logging.py", "re.py"):
        (tmp_path / name).write_text(ONE_TESTCASE)
    (tmp_path / "notes.txt").write_text("ping r1\n")
    (tmp_path / "scripts").mkdir()
    done = command_line(env, tmp_path, argv)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == ""
    errors = done.stderr.splitlines()
    # argparse's own errors come after its usage lines; the loader's alone
    if errors[0].startswith("usage: "):
        assert "[SCRIPT]" not in done.stderr and errors[-2].endswith(" SCRIPT")
        errors = errors[-1:]
    assert errors == ["%s: error: %s" % (PROG, message)]


def test_a_pause_mapping_written_as_yaml_is_told_to_be_a_python_literal(env, tmp_path):
    (tmp_path / "script.py").write_text(ONE_TESTCASE)
    given = "{action: pdb, patterns: [{pattern: went down}]}"
    done = command_line(env, tmp_path, ["script.py", "--pause-on", given])
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == ""
    assert done.stderr.splitlines() == [
        "%s: error: invalid dict style pause on phrase input." % PROG,
        "Got: " + given,
        "A mapping given as text is a Python literal, its keys and texts in quotes: {'action': 'pdb', "
        "'patterns': [{'pattern': 'went down'}]}; a YAML mapping goes into a pause file, given by its path"]


def test_the_script_after_a_list_option_and_two_dashes_runs(env, tmp_path):
    (tmp_path / "script.py").write_text(ONE_TESTCASE)
    done = command_line(env, tmp_path, ["--uids", "tc_a", "--", "script.py"])
    assert done.returncode == 0, done.stdout + done.stderr
    assert "INFO %s: The result of testcase tc_a is => PASSED" % ENGINE in done.stdout.splitlines()
