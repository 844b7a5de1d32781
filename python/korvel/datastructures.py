"""Small data structures for reports."""


class TreeNode:
    # A run's results tree has a node per reported item: slots keep it small.
    __slots__ = ("text", "children")

    def __init__(self, text):
        self.text = text
        self.children = []

    def add_child(self, node):
        self.children.append(node)

    def __str__(self):
        # Pieces, not finished lines: the prefixes and connectors are shared
        # strings, so a tree of many thousand rows costs only its final text.
        pieces = [str(self.text)]
        self._draw(pieces, "\n")
        return "".join(pieces)

    def _draw(self, pieces, prefix):
        last = len(self.children) - 1
        for position, child in enumerate(self.children):
            is_last = position == last
            pieces += (prefix, "└── " if is_last else "├── ", str(child.text))
            if child.children:
                child._draw(pieces, prefix + ("    " if is_last else "│   "))
