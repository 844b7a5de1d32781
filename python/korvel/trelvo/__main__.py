import os
import sys

from korvel.trelvo import main

__trelvo_infra__ = True


def _working_directory_last():
    # `python -m` puts the working directory first on sys.path, ahead of
    # the standard library: a script named like a module that the engine
    # imports (logging.py, re.py), run from its own directory, would be
    # imported in that module's place and break the engine as it loads.
    # Last, the directory still serves what nothing else provides; the
    # script's own directory goes first when the script is loaded.
    if sys.path and sys.path[0] and os.path.abspath(sys.path[0]) == os.getcwd():
        sys.path.append(sys.path.pop(0))


if __name__ == "__main__":
    _working_directory_last()
    raise SystemExit(main())
