"""Looped sections and containers."""

import logging

__trelvo_infra__ = True

logger = logging.getLogger(__name__)


class Loop:
    """What `loop` was called with: the uids (or None) and the value lists."""

    def __init__(self, uids, values):
        self.uids = uids
        self.values = values

    def count(self):
        # Not __len__: a loop of no iterations must still be a true marker.
        if self.uids is not None:
            return len(self.uids)
        for values in self.values.values():
            return len(values)
        return 0


class Iteration:
    def __init__(self, uid, parameters):
        self.uid = uid
        self.parameters = parameters


def loop(uids=None, **parameter_lists):
    # A text would loop over its letters.
    for name, given in (("uids", uids), *parameter_lists.items()):
        if isinstance(given, str):
            raise TypeError("loop argument %s must be a list, one entry per iteration, not the text %r: "
                            "write %s=[%r]" % (name, given, name, given))
    if uids is not None:
        uids = [str(uid) for uid in uids]
    values = {name: list(items) for name, items in parameter_lists.items()}
    lengths = {len(items) for items in values.values()}
    if uids is not None:
        lengths.add(len(uids))
    if len(lengths) > 1:
        counted = ([("uids", uids)] if uids is not None else []) + list(values.items())
        raise ValueError("loop arguments must all have the same length: %s" % ", ".join(
            "%s has %d" % (name, len(items)) for name, items in counted))
    record = Loop(uids, values)

    def mark(item):
        # The same object comes back so a marked function keeps __testcls__.
        item.__loop__ = record
        return item

    return mark


def loopable(item):
    return isinstance(getattr(item, "__loop__", None), Loop)


def get_iterations(item):
    # Checked here rather than inside the generator so that a wrong item
    # fails where get_iterations is called, not at the first next().
    if not loopable(item):
        raise TypeError("%r is not looped" % (item,))
    return _iterate(item, item.__loop__)


def _iterate(item, record):
    if record.uids is None:
        name = getattr(item, "uid", None) or item.__name__
    count = record.count()
    if not count:
        # Every looped item, section or testcase class, is expanded here,
        # when discovery reaches it: one with nothing to loop over would
        # otherwise leave the run without a trace.
        logger.warning("%s is looped with no iterations and does not run: give its loop "
                       "uids or lists of values, as in loop(uids=['a', 'b'], host=['h1', 'h2'])",
                       getattr(item, "__qualname__", None) or getattr(item, "__name__", None) or item)
    for index in range(count):
        if record.uids is not None:
            uid = record.uids[index]
        else:
            uid = "%s_%d" % (name, index + 1)
        parameters = {key: values[index] for key, values in record.values.items()}
        yield Iteration(uid, parameters)
