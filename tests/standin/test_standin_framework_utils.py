import pytest

from korvel.utils.utils import repr_data


class Opaque:
    def __repr__(self):
        return "<opaque>"


@pytest.mark.parametrize("value, expected", [
    ("text", "text"), (3, 3), (2.5, 2.5), (False, False), (None, None),
    ({1: Opaque(), "a": [1, (2, {3})]}, {"1": "<opaque>", "a": [1, [2, [3]]]}),
    (Opaque(), "<opaque>"),
])
def test_repr_data_keeps_plain_values_and_converts_the_rest(value, expected):
    assert repr_data(value) == expected
    assert type(repr_data(value)) is type(expected)
