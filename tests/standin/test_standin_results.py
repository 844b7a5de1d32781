import pytest
import yaml

from korvel import results
from korvel.results import (
    Aborted, Blocked, Errored, Failed, Passed, Passx, ResultCounter, Skipped)

# Low to high dominance.
RANKED = [Skipped, Passed, Passx, Blocked, Failed, Errored, Aborted]


class TestConstants:
    @pytest.mark.parametrize("constant", RANKED, ids=str)
    @pytest.mark.parametrize("name", ["reason", "data", "value", "anything"])
    def test_no_attribute_can_be_set(self, constant, name):
        with pytest.raises(AttributeError, match=r"result constants are immutable; use clone\(\)"):
            setattr(constant, name, "x")
        assert constant.reason is None and constant.data is None

    def test_no_attribute_can_be_deleted(self):
        with pytest.raises(AttributeError, match="immutable"):
            del Failed.reason

    def test_a_copy_is_writable_and_leaves_its_constant_alone(self):
        copy = Failed.clone(reason="first")
        copy.reason += " and more"
        copy.data = {"traceback": "..."}
        assert (copy.reason, copy.data) == ("first and more", {"traceback": "..."})
        assert Failed.reason is None and Failed.data is None

    def test_the_kind_of_a_copy_cannot_change(self):
        with pytest.raises(AttributeError):
            Failed.clone().value = "passed"


class TestClone:
    def test_carries_exactly_the_given_reason_and_data(self):
        data = {"traceback": "tb"}
        first = Errored.clone(reason="boom", data=data)
        second = first.clone(reason="again")
        assert isinstance(first, results.TestResult) and first is not Errored
        assert first.data is data
        assert (second.reason, second.data) == ("again", None)
        assert first.reason == "boom"

    def test_text_forms(self):
        assert [str(r) for r in RANKED] == [
            "skipped", "passed", "passx", "blocked", "failed", "errored", "aborted"]
        assert [r.value for r in RANKED] == [str(r) for r in RANKED]
        assert repr(Passx) == "Passx"
        assert repr(Failed.clone(reason="why")) == "Failed(reason='why')"

    def test_a_copy_can_be_written_by_yaml_dump(self):
        text = yaml.dump({"result": Failed.clone(reason="why", data={"k": 1})})
        assert "value: failed" in text and "reason: why" in text


class TestEquality:
    def test_by_kind_whatever_reason_and_data(self):
        copy = Passx.clone(reason="r", data=[1])
        assert copy == Passx and not copy != Passx
        assert copy != Passed
        assert copy in (Passed, Passx)
        assert {Passx: "x"}[copy] == "x"

    @pytest.mark.parametrize("other", [None, "passed", 1, object()])
    def test_with_a_non_result_never_raises(self, other):
        assert (Passed == other) is False
        assert (Passed != other) is True

    def test_every_result_is_true(self):
        assert all(RANKED) and Skipped.clone()


class TestAddition:
    @pytest.mark.parametrize("low, high", [
        (RANKED[i], RANKED[j]) for i in range(len(RANKED)) for j in range(i + 1, len(RANKED))
    ], ids=str)
    def test_gives_the_dominant_operand_itself(self, low, high):
        low_copy, high_copy = low.clone(reason="low"), high.clone(reason="high")
        assert low_copy + high_copy is high_copy
        assert high_copy + low_copy is high_copy

    def test_a_tie_gives_the_left_operand(self):
        left, right = Failed.clone(reason="left"), Failed.clone(reason="right")
        assert left + right is left
        assert right + left is right

    @pytest.mark.parametrize("other", [None, 1, "failed"])
    def test_a_non_result_operand_is_a_type_error(self, other):
        with pytest.raises(TypeError):
            Passed + other


class TestResultCounter:
    def test_missing_keys_read_as_zero_without_being_stored(self):
        counter = ResultCounter()
        assert counter["passed"] == 0
        assert list(counter.keys()) == []
        counter[str(Passed)] += 1
        counter[str(Passed)] += 1
        assert counter == {"passed": 2}

    @pytest.mark.parametrize("counts, total, rate", [
        ({}, 0, 0.0),
        ({"passed": 1, "passx": 1, "failed": 2}, 4, 50.0),
        ({"skipped": 3}, 3, 0.0),
        ({"passx": 1}, 1, 100.0),
    ])
    def test_total_and_success_rate(self, counts, total, rate):
        counter = ResultCounter()
        counter.update(counts)
        assert counter.total == total
        assert counter.success_rate == rate
        assert isinstance(counter.success_rate, float)


def test_the_module_offers_seven_constants():
    assert {str(getattr(results, name)) for name in (
        "Passed", "Failed", "Errored", "Aborted", "Blocked", "Skipped", "Passx")} == {
        str(r) for r in RANKED}
