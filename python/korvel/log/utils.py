"""Text helpers for log output."""

import os

_WIDTH = 78
_RULE = "+" + "-" * _WIDTH + "+"


def banner(text):
    rows = ["|" + line.center(_WIDTH) + "|" for line in str(text).split("\n")]
    return "\n".join([_RULE] + rows + [_RULE])


def str_shortener(name, max_len):
    text = str(name)
    if len(text) <= max_len:
        return text
    if max_len > 3:
        return text[: max_len - 3] + "..."
    return text[:max_len]


def _pathconf(directory, name, fallback):
    try:
        value = os.pathconf(directory, name)
    except (OSError, ValueError):
        return fallback
    # pathconf answers -1 when the system sets no limit.
    return value if value > 0 else fallback


def get_max_file_length(directory):
    name_max = _pathconf(directory, "PC_NAME_MAX", 255)
    path_max = _pathconf(directory, "PC_PATH_MAX", 4096)
    return min(len(os.fspath(directory)) + name_max, path_max)
