"""Context processors that wrap only testcases, or only the major sections,
and decline the rest with InapplicableSection."""

import pytest

from korvel import configuration
from korvel.trelvo import sections
from korvel.trelvo import testcase as testcase_module
from korvel.trelvo.commons import CommonCleanup, CommonSetup
from korvel.trelvo.processors import filters
from korvel.trelvo.processors.exceptions import InapplicableSection
from korvel.trelvo.processors.filters import MajorSectionsProcessor

# Bound under other names: pytest would try to collect names beginning with "Test".
Case = testcase_module.Testcase
ForTestcases = filters.TestcaseProcessor


class tc_one(Case):
    def test_a(self):
        pass


def make_testcase():
    return tc_one()


def function_section(cls):
    def make():
        case = tc_one()
        return cls(case.test_a, parent=case)

    return make


SECTIONS = {
    "common setup": CommonSetup,
    "testcase": make_testcase,
    "common cleanup": CommonCleanup,
    "subsection": function_section(sections.Subsection),
    "setup section": function_section(sections.SetupSection),
    "test section": function_section(sections.TestSection),
    "cleanup section": function_section(sections.CleanupSection),
}


class Both(ForTestcases, MajorSectionsProcessor):
    pass


@pytest.fixture
def config_reads(monkeypatch):
    reads = []
    real = configuration.get
    monkeypatch.setattr(configuration, "get", lambda key, default=None: reads.append(key) or real(key, default))
    return reads


@pytest.mark.parametrize("kind, testcases, major", [
    ("common setup", False, True),
    ("testcase", True, True),
    ("common cleanup", False, True),
    ("subsection", False, False),
    ("setup section", False, False),
    ("test section", False, False),
    ("cleanup section", False, False),
])
@pytest.mark.parametrize("cls", [ForTestcases, MajorSectionsProcessor, Both])
def test_which_sections_each_filter_accepts(cls, kind, testcases, major, config_reads):
    section = SECTIONS[kind]()
    accepted = {ForTestcases: testcases, MajorSectionsProcessor: major, Both: testcases}[cls]

    if accepted:
        processor = cls(1, section)
        assert processor.section is section and processor.uid == "PreContextProcessor-1"
    else:
        with pytest.raises(InapplicableSection) as caught:
            cls(index=1, section=section)
        assert caught.value.args == ()
    # The base constructor ran once, also for a declined section.
    assert config_reads == ["trelvo.processors.report"]


def test_name_and_report_reach_the_base():
    class Capture(MajorSectionsProcessor):
        pass

    processor = Capture(1, make_testcase(), name="capture", report=True)

    assert (processor.name, processor.report) == ("capture", True)


def test_argument_errors():
    with pytest.raises(TypeError):
        ForTestcases(1)
    with pytest.raises(TypeError):
        MajorSectionsProcessor(1, make_testcase(), "extra")
