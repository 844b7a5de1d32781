"""Small data structures for reports."""


class TreeNode:
    def __init__(self, text):
        self.text = text
        self.children = []

    def add_child(self, node):
        self.children.append(node)

    def __str__(self):
        lines = [str(self.text)]
        self._draw(lines, "")
        return "\n".join(lines)

    def _draw(self, lines, prefix):
        last = len(self.children) - 1
        for position, child in enumerate(self.children):
            is_last = position == last
            lines.append(prefix + ("└── " if is_last else "├── ") + str(child.text))
            child._draw(lines, prefix + ("    " if is_last else "│   "))
