import functools
import importlib.util
import inspect
import traceback
import weakref

import pytest

from korvel.trelvo import utils

INFRA_SOURCE = '''
__trelvo_infra__ = True

def call(function, *args):
    return function(*args)

def fail():
    raise ValueError("bad value")

def wrap(function):
    try:
        function()
    except Exception as error:
        raise RuntimeError("wrapped") from error
'''


@pytest.fixture
def infra(tmp_path):
    """A module whose frames count as harness frames."""
    path = tmp_path / "infra_frames.py"
    path.write_text(INFRA_SOURCE)
    spec = importlib.util.spec_from_file_location("infra_frames", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def caught(function, *args):
    try:
        function(*args)
    except BaseException as error:
        return error
    raise AssertionError("nothing raised")


def frame_names(text):
    return [line.split(", in ")[1] for line in text.splitlines() if line.startswith("  File ")]


def user_code_raises(error):
    raise error


class TestFormatFilterException:
    def test_harness_frames_are_left_out(self, infra):
        error = caught(infra.call, user_code_raises, ValueError("bad value"))
        text = utils.format_filter_exception(type(error), error, error.__traceback__)
        assert frame_names(text) == ["caught", "user_code_raises"]
        assert text.endswith("ValueError: bad value\n")
        unfiltered = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        assert "infra_frames.py" in unfiltered and "infra_frames.py" not in text

    def test_the_innermost_frame_stays_when_all_are_harness_frames(self, infra):
        error = caught(infra.call, infra.fail)
        tb = error.__traceback__.tb_next  # only the infra frames: call, fail
        text = utils.format_filter_exception(exc_type=ValueError, exc_value=error, tb=tb)
        assert frame_names(text) == ["fail"]

    def test_every_level_of_a_chain_is_filtered(self, infra):
        error = caught(infra.wrap, lambda: infra.call(user_code_raises, KeyError("inner")))
        text = utils.format_filter_exception(type(error), error, error.__traceback__)
        assert "infra_frames.py" not in text
        assert frame_names(text) == ["<lambda>", "user_code_raises", "caught"]
        assert "direct cause" in text and text.endswith("RuntimeError: wrapped\n")

    def test_without_traceback_only_the_exception_lines(self):
        assert utils.format_filter_exception(ValueError, ValueError("x"), None) == "ValueError: x\n"


class TestFilterException:
    def test_gives_the_first_entry_outside_the_harness(self, infra):
        error = caught(infra.call, infra.call, user_code_raises, ValueError())
        entry = utils.filter_exception(error.__traceback__.tb_next)
        assert entry.tb_frame.f_code.co_name == "user_code_raises"
        assert isinstance(entry, type(error.__traceback__))

    def test_all_harness_frames_give_the_traceback_itself(self, infra):
        tb = caught(infra.fail).__traceback__.tb_next
        assert utils.filter_exception(tb) is tb
        assert utils.filter_exception(None) is None


def positional_only(section, /):
    pass


def keyword_only(*, section):
    pass


def plain(a, section=None):
    pass


def var_keyword(**section):
    pass


class WithSection:
    def __init__(self, section):
        pass


class TestHasarg:
    @pytest.mark.parametrize("function, expected", [
        (plain, True),
        (keyword_only, True),
        (positional_only, False),
        (var_keyword, False),
        (WithSection, True),
        (WithSection.__init__, True),
        (lambda: None, False),
        (weakref.proxy(plain), True),
        (weakref.proxy(WithSection), True),
        (weakref.proxy(positional_only), False),
        (5, False),
    ])
    def test_only_keyword_capable_parameters_count(self, function, expected):
        assert utils.hasarg(function, "section") is expected


class CalledByItsMetaclass(type):
    def __call__(cls, host, section):
        pass


class MadeByItsMetaclass(metaclass=CalledByItsMetaclass):
    pass


class CallableInstance:
    def __call__(self, section, *, host):
        pass


class TestSignature:
    @pytest.mark.parametrize("target", [
        plain, WithSection, MadeByItsMetaclass, CallableInstance(), functools.partial(plain, 1),
    ], ids=["function", "class", "class called by its metaclass", "callable instance", "partial"])
    @pytest.mark.parametrize("proxy", [weakref.proxy, lambda target: weakref.proxy(target, print)],
                             ids=["proxy", "proxy with a callback"])
    def test_a_weak_proxy_reads_as_what_it_stands_for(self, target, proxy):
        assert utils.signature(proxy(target)) == inspect.signature(target)

    def test_a_proxy_whose_referent_is_gone_is_read_as_it_is(self):
        gone = weakref.proxy(CallableInstance())
        with pytest.raises(ReferenceError):
            inspect.signature(gone)
        with pytest.raises(ReferenceError):
            utils.signature(gone)


class TestSmallHelpers:
    def test_getfullargspec_follows_signature(self):
        class Owner:
            def method(self, a, b=1, *rest, c, d=2, **extra) -> int:
                pass

        spec = utils.getfullargspec(Owner().method)
        assert spec == inspect.FullArgSpec(
            ["a", "b"], "rest", "extra", (1,), ["c", "d"], {"d": 2}, {"return": int})
        wrapped = utils.getfullargspec(functools.wraps(plain)(lambda *a: 0))
        assert wrapped.args == ["a", "section"]

    def test_getname_falls_back_to_the_type(self):
        assert utils.getname(plain) == "plain"
        assert utils.getname(WithSection(None)) == "WithSection"

    def test_unwrap_keeps_what_is_not_a_test_function(self):
        assert utils.unwrap(plain) is plain
