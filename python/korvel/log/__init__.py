"""Logging handlers managed by the framework."""

import logging


class _TaskLog:
    def __init__(self):
        # The report reporters read this afresh on every use; tests set it.
        self.logfile = None

    def flush(self):
        # Flushed before every report-client call so the client sees the
        # log lines written up to that point.
        for handler in list(logging.getLogger().handlers):
            handler.flush()


class _ManagedHandlers:
    def __init__(self):
        self.tasklog = _TaskLog()


managed_handlers = _ManagedHandlers()
