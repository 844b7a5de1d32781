"""Small data structures for reports."""


class TreeNode:
    # A run's results tree has a node per reported item, and most of them are
    # leaves: slotted, and no list of children until the first one is added.
    __slots__ = ("text", "_children")

    def __init__(self, text):
        self.text = text
        self._children = None

    @property
    def children(self):
        children = self._children
        if children is None:
            children = self._children = []
        return children

    @children.setter
    def children(self, value):
        self._children = value

    def add_child(self, node):
        children = self._children
        if children is None:
            self._children = [node]
        else:
            children.append(node)

    def __str__(self):
        # Pieces, not finished lines: a row's line break, indentation and
        # connector are one string shared by its siblings, so a tree of many
        # thousand rows costs two pointers a row besides its final text.
        pieces = [str(self.text)]
        if self._children:
            self._draw(pieces, "\n")
        return "".join(pieces)

    def _draw(self, pieces, prefix):
        children = self._children
        last = len(children) - 1
        middle = prefix + "├── "
        below = None
        for position, child in enumerate(children):
            if position == last:
                pieces += (prefix + "└── ", str(child.text))
                if child._children:
                    child._draw(pieces, prefix + "    ")
            else:
                pieces += (middle, str(child.text))
                if child._children:
                    if below is None:
                        below = prefix + "│   "
                    child._draw(pieces, below)
