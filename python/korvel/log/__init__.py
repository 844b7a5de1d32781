"""Logging handlers managed by the framework."""

import logging


class _TaskLog:
    def __init__(self):
        # The report reporters read this afresh on every use; tests set it.
        self.logfile = None

    def flush(self):
        # Flushed before every report-client call so the client sees the
        # log lines written up to that point.  As logging.shutdown does, a
        # handler whose stream is closed or whose disk is full is passed
        # over: the others are still flushed.
        for handler in list(logging.getLogger().handlers):
            try:
                handler.flush()
            except (OSError, ValueError):
                pass


class _ManagedHandlers:
    def __init__(self):
        self.tasklog = _TaskLog()


managed_handlers = _ManagedHandlers()
