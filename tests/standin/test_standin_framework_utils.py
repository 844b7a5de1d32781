import pytest

from korvel.datastructures import TreeNode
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


# ---------------------------------------------------------------------------
# TreeNode


def tree(shape):
    """A tree from nested (text, [children]) pairs."""
    text, children = shape
    node = TreeNode(text)
    for child in children:
        node.add_child(tree(child))
    return node


@pytest.mark.parametrize("shape, drawn", [
    ((".", []), ["."]),
    ((".", [("a", [])]), [".", "└── a"]),
    ((".", [("a", [("a1", []), ("a2", [("x", [])])]), ("b", [("b1", [])])]),
     [".", "├── a", "│   ├── a1", "│   └── a2", "│       └── x", "└── b", "    └── b1"]),
    ((".", [("a", []), ("b", []), ("c", [])]), [".", "├── a", "├── b", "└── c"]),
], ids=["root only", "one child", "nested", "siblings"])
def test_a_tree_draws_one_line_per_node_depth_first(shape, drawn):
    assert str(tree(shape)) == "\n".join(drawn)


def test_children_is_a_list_that_add_child_extends_before_and_after_it_is_read():
    root = TreeNode(".")
    leaf = TreeNode("leaf")
    assert leaf.children == [] and leaf.children is leaf.children
    assert root.add_child(leaf) is None
    first = root.children
    root.add_child(TreeNode(3))
    assert first is root.children and [node.text for node in first] == ["leaf", 3]
    # A node whose list was read but stays empty draws as a leaf; texts go through str().
    assert str(root) == ".\n├── leaf\n└── 3"
