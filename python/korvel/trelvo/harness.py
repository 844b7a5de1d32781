"""Runs a test script: the test-script object, the run API and the command line.

`argparse` and `random` are imported where they are needed: a run through
the API parses no command line, and most runs are not shuffled.
"""

import functools
import importlib
import inspect
import logging
import os
import sys
import threading
import types
import weakref

from korvel.reporter.exceptions import DuplicateIDError
from korvel.results import Aborted, Errored, Passed, Passx, Skipped
import korvel.trelvo
from korvel.trelvo import executer, runtime
from korvel.trelvo.exceptions import ScriptError
from korvel.trelvo.base import release_source_lines, _check_result, _open_context, _roll_up
from korvel.trelvo.reporter.base import BaseRootReporter, BaseSectionReporter

__trelvo_infra__ = True

logger = logging.getLogger(__name__)

PROG = "python3 -m korvel.trelvo"


class UsageError(ValueError):
    """Bad input to run()."""


class ScriptFileError(UsageError, ImportError):
    """A test script path that cannot be loaded as a script: not a Python
    file, or named like a module that is loaded already. An ImportError as
    well, as a failed load was before it was told apart."""


def _not_a_script(path):
    return "cannot load a test script from %s: it is not a Python file (.py)" % os.fspath(path)


def _a_directory(path):
    return "test script is a directory, not a file: %s" % os.fspath(path)


# The modules loaded as test scripts, by module name. A script whose name
# one of them holds takes it over (sanity.py of bgp/, then of ospf/): a
# script module has no users once its run is over, and runs come one at a
# time.  Held weakly: a module the process let go of has no name to keep,
# and one held here would outlive sys.modules at the process's end, its
# classes and functions traversed by one more of the collections that
# finalization runs.
_scripts = weakref.WeakValueDictionary()


def _load_script(path):
    path = os.path.abspath(os.fspath(path))
    name = os.path.splitext(os.path.basename(path))[0]
    taken = sys.modules.get(name)
    if taken is not None and taken is not _scripts.get(name):
        taken_file = getattr(taken, "__file__", None)
        # The same file may be loaded again (a second run in one process);
        # any other module of that name would be replaced under its users.
        if not taken_file or os.path.realpath(taken_file) != os.path.realpath(path):
            raise ScriptFileError("module name '%s' is already taken by %s: a test script is loaded as a "
                                  "module named after its file, so rename the script"
                                  % (name, taken_file or repr(taken)))
    if os.path.isdir(path):
        raise ScriptFileError(_a_directory(path))
    # What importlib.util offers as spec_from_file_location and
    # module_from_spec, taken from the import system's own modules (always
    # loaded): importlib.util would load importlib.abc's machinery as well.
    spec = importlib._bootstrap_external.spec_from_file_location(name, path)
    if spec is None or spec.loader is None:
        raise ScriptFileError(_not_a_script(path))
    module = importlib._bootstrap.module_from_spec(spec)
    directory = os.path.dirname(path)
    if directory not in sys.path:
        sys.path.insert(0, directory)
    # Registered before the body runs: inspect.getsourcefile of the
    # script's classes looks the module up here.
    sys.modules[name] = module
    try:
        _run_module_body(spec.loader, module)
    except BaseException:
        if sys.modules.get(name) is module:
            del sys.modules[name]
        raise
    _scripts[name] = module
    return module


def _hold_module_name(module):
    """Gives the script's module back its name in sys.modules when another
    script loaded since took it over: discovery finds a class of the script
    by the file of the module of that name."""
    name = module.__name__
    holder = sys.modules.get(name)
    if holder is not module and holder is _scripts.get(name) and holder is not None:
        sys.modules[name] = module
        _scripts[name] = module


def _run_module_body(loader, module):
    # Its own frame: in a traceback, it tells an error of the script's own
    # loading (see _script_error).
    loader.exec_module(module)


def _script_error(error):
    """The exc_info that shows an error which running the script's module
    body raised as Python shows a failed import: from the script's first
    frame on, without the harness's frames and the import system's (a
    syntax error has no frame of the script, and shows its place itself).
    A mistake that the engine found in the script as it discovered it is
    shown by its message alone, which names the place. None for any other
    error."""
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code is not _run_module_body.__code__:
        tb = tb.tb_next
    if tb is None:
        if isinstance(error, ScriptError):
            return type(error), error, None
        return None
    tb = tb.tb_next
    while tb is not None and tb.tb_frame.f_code.co_filename.startswith("<frozen importlib."):
        tb = tb.tb_next
    return type(error), error, tb


def _resolve_random(value):
    if value is None or value is False:
        return None
    if value is True or (isinstance(value, int) and not isinstance(value, bool)):
        import random as random_module

        if value is True:
            seed = random_module.SystemRandom().randrange(2 ** 32)
            logger.info("Testcase order shuffled with seed %d", seed)
            return random_module.Random(seed)
        return random_module.Random(value)
    if callable(getattr(value, "random", None)):
        return value
    raise TypeError("random must be a bool, an int seed or an object with a "
                    "random() method, not %r" % (value,))


def _discover_global_processors(module):
    try:
        from korvel.trelvo.processors.decorator import discover_global_processors
    except ModuleNotFoundError as error:
        # Only the absence of that very module is tolerated; a module
        # that is there but fails to import must fail the run.
        if error.name != "korvel.trelvo.processors.decorator":
            raise
        return
    discover_global_processors(module)


# True while a test-script run is under way, in the process whose id is
# kept beside it. The executer with its settings and run state, the pause
# handler on the root logger and the loaded script modules are the
# process's: a run started inside another (from a section, from the
# script's body, from another thread) would take them over.
_run_in_progress = False
_run_pid = None


def _refuse_run():
    if _run_pid != os.getpid():
        raise RuntimeError(
            "a test-script run is already in progress in this process: it was made by os.fork() "
            "during that run and carries it (the executer with its stack, the run's detail and pause "
            "handlers on the root logger, its loaded script modules), which a run here would take "
            "over: start the other script in a fresh interpreter, with subprocess (%s SCRIPT) or "
            "with multiprocessing's \"spawn\" context" % PROG)
    raise RuntimeError(
        "a test-script run is already in progress in this process, and a process runs one "
        "script at a time: run the other script in a process of its own (%s SCRIPT)" % PROG)


def _one_run_at_a_time(run_function):
    @functools.wraps(run_function)
    def run(*args, **kwargs):
        global _run_in_progress, _run_pid
        if _run_in_progress:
            _refuse_run()
        try:
            # Set inside the try: an interrupt on either side of the
            # assignments still leaves the flag cleared.
            _run_pid = os.getpid()
            _run_in_progress = True
            return run_function(*args, **kwargs)
        finally:
            _run_in_progress = False

    return run


class TestScript:
    """The outermost container of a run: the parent of the top-level containers."""

    def __init__(self, module_or_path, *, random=None, reporter=None, parameters=None):
        # Made during a run, it would load its script and take in its
        # global processors under the running one.
        if _run_in_progress:
            _refuse_run()
        self._load(module_or_path, random, reporter, parameters)

    def _load(self, module_or_path, random, reporter, parameters):
        from korvel.trelvo.parameters import ParameterDict, discover_parameters

        state = self.__dict__
        state["_item_result"] = None
        state["_item_child_results"] = {}
        if isinstance(module_or_path, types.ModuleType):
            self.module = module_or_path
        else:
            self.module = _load_script(module_or_path)
        self.source = inspect.getsourcefile(self.module)
        if self.source:
            release_source_lines(self.source)
        self.uid = self.module.__name__.rpartition(".")[2]
        self.random = _resolve_random(random)
        values = dict(discover_parameters(self.module))
        values.update(parameters or {})
        self.parameters = ParameterDict(values)
        _discover_global_processors(self.module)
        self.reporter = RecordingReporter() if reporter is None else reporter

    @property
    def result(self):
        state = self.__dict__
        return _roll_up(state.get("_item_result"), state.get("_item_child_results"))

    @result.setter
    def result(self, value):
        _check_result(value)
        self.__dict__["_item_result"] = value

    def __enter__(self):
        root = self.reporter
        reporter = None
        if root is not None and getattr(type(root), "child", None) is not None:
            reporter = root.child(self)
        try:
            if reporter is not None:
                reporter.start()
            _open_context(self.__dict__, reporter)
            return self
        except BaseException:
            # No __exit__ follows a failed __enter__, and a ctrl+c can land
            # right after the reporter's start returned: the reporter is
            # stopped here, also when its start itself failed. The engine's
            # reporters stop only what their start set going.
            state = self.__dict__
            state["_item_context_open"] = False
            state["_item_reporter"] = None
            if reporter is not None:
                reporter.stop(*sys.exc_info())
            raise

    def __exit__(self, exc_type=None, exc_value=None, traceback=None):
        self._close_context(exc_type, exc_value, traceback)
        # Never swallow: a SystemExit must always pass the script.
        return False

    def _close_context(self, exc_type, exc_value, traceback):
        # The context stays open until the reporter's stop has returned: the
        # end of _run then stops again a reporter that a ctrl+c kept from
        # its stop, or whose stop failed half-way.
        state = self.__dict__
        if not state.get("_item_context_open"):
            return
        reporter = state["_item_reporter"]
        if reporter is not None:
            reporter.stop(exc_type, exc_value, traceback)
        state["_item_context_open"] = False
        # Dropping the reporter breaks the script <-> reporter cycle.
        state["_item_reporter"] = None

    def __str__(self):
        return self.uid

    @_one_run_at_a_time
    def run(self):
        return self._run()

    def _run(self):
        # Importing discovery fills the registry slots read below.
        importlib.import_module("korvel.trelvo.discovery")
        _hold_module_name(self.module)
        from korvel.trelvo.container import run_child

        executer.get().reset()
        state = self.__dict__
        state["_cut_short"] = False
        running = None
        try:
            with self:
                try:
                    for container in runtime.discoverer.script(self):
                        running = container
                        try:
                            # As a container runs each child: one whose
                            # report context did not open is closed too.
                            run_child(container, executer.execute)
                        except DuplicateIDError:
                            container.result = Errored.clone(reason="Duplicate Section ID")
                        # Only the running container is held: the next one is
                        # made after this one is gone.
                        del container
                        running = None
                except SystemExit:
                    # An exit that cut an item short leaves the container
                    # it ran in Aborted (its result rolls the item up); one
                    # that landed between containers cut nothing short.
                    state["_cut_short"] = running is not None and running.result == Aborted
                    # An aborted run is reported as aborted when the script's
                    # report context closes, not only returned so afterwards.
                    self.result = Aborted
                    raise
        finally:
            # Open still when a ctrl+c landed in __exit__ before the
            # reporter's stop, or the stop raised.
            self._close_context(*sys.exc_info())
        return self.result


class Or:
    """Selection callable: true when any value's text is one of the names."""

    def __init__(self, *names):
        self.names = tuple(str(name) for name in names)

    def __call__(self, *values):
        return any(str(value) in self.names for value in values)

    def __repr__(self):
        return "Or(%s)" % ", ".join(repr(name) for name in self.names)

    __str__ = __repr__


class RecordingReporter(BaseRootReporter):
    """Root reporter that records the report contexts, for runs without the real reporters."""

    def __init__(self):
        self.events = []

    def child(self, item):
        return RecordingSectionReporter(item, parent=self)


class RecordingSectionReporter(BaseSectionReporter):
    def __init__(self, section, parent):
        super().__init__(section, parent=parent)
        # The test script's own reporter hangs off the root and has no path.
        if isinstance(parent, RecordingSectionReporter):
            self.path = parent.path + (str(section.uid),)
        else:
            self.path = ()

    def child(self, item):
        return RecordingSectionReporter(item, parent=self)

    processor = child

    def start(self, num=None, processor_type=None):
        self.events.append(("start", self.path, None))

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        self.events.append(("stop", self.path, self.section.result))


def _recorded(operation):
    def record(self, **kwargs):
        self.calls.append((operation, list(kwargs.items())))

    record.__name__ = record.__qualname__ = operation
    return record


class RecordingClient:
    """Report client that records its calls, keyword order included."""

    def __init__(self):
        self.calls = []

    start_task = _recorded("start_task")
    stop_task = _recorded("stop_task")
    start_section = _recorded("start_section")
    stop_section = _recorded("stop_section")
    add_detail = _recorded("add_detail")


def _selection(name, value):
    if value is None or callable(value):
        return value
    if isinstance(value, str):
        return Or(value) if value else None
    try:
        names = list(value)
    except TypeError as error:
        raise UsageError("%s must be a callable, a text or texts, not %r" % (name, value)) from error
    for item in names:
        if not isinstance(item, str):
            raise UsageError("%s must be texts, got %r" % (name, item))
    return Or(*names) if names else None


def _check_script(testscript):
    if isinstance(testscript, types.ModuleType):
        return
    if not isinstance(testscript, (str, os.PathLike)):
        raise UsageError("testscript must be a module or a path, not %r" % (testscript,))
    if os.path.isdir(testscript):
        raise ScriptFileError(_a_directory(testscript))
    if not os.path.isfile(testscript):
        raise UsageError("test script not found: %s" % os.fspath(testscript))
    from importlib.machinery import all_suffixes

    # The suffixes by which the loader is chosen: without one, no loader.
    if not os.fspath(testscript).endswith(tuple(all_suffixes())):
        raise ScriptFileError(_not_a_script(testscript))


def _check_max_failures(max_failures):
    if max_failures is None:
        return
    if not isinstance(max_failures, int) or isinstance(max_failures, bool) or max_failures < 0:
        raise UsageError("max_failures must be an integer >= 0, not %r" % (max_failures,))


def _standalone_reporter():
    try:
        from korvel.trelvo.reporter.default import StandaloneReporter
    except ModuleNotFoundError as error:
        # Only the absence of that very module is tolerated: a reporter
        # that is there but fails to import must not be hidden.
        if error.name != "korvel.trelvo.reporter.default":
            raise
        return None
    return StandaloneReporter()


def _start_pausing(pause_on):
    """Puts the run's pause handler on the root logger."""
    if not pause_on:
        return
    from korvel.trelvo.utils.pause import PauseOnPhrase

    try:
        PauseOnPhrase.init(pause_on)
    except OSError as error:
        if not isinstance(pause_on, (str, os.PathLike)):
            raise UsageError(str(error)) from error
        raise UsageError(
            "pause_on: cannot read the pause file %r: %s; a text given to run() is the path of a pause "
            "file, and a phrase is given as PauseOnPhrase.translate_pause_string(%r) "
            "(from korvel.trelvo.utils.pause)"
            % (os.fspath(pause_on), error.strerror or error, os.fspath(pause_on))) from error
    except Exception as error:
        raise UsageError(str(error)) from error


def _stop_pausing(before):
    """Takes off the root logger every pause handler that was not among
    `before`, the root's handlers before the run began (None: the run had
    no pause handler)."""
    # A later run in this process must not pause on this run's phrases.
    # Judged by what is on the root logger, not by what the start returned:
    # a ctrl+c can land once the handler is on and before that returns.
    if before is None:
        return
    pause = sys.modules.get("korvel.trelvo.utils.pause")
    pause_class = getattr(pause, "PauseOnPhrase", None)
    if not isinstance(pause_class, type):
        return
    root = logging.getLogger()
    for handler in list(root.handlers):
        if isinstance(handler, pause_class) and not any(handler is old for old in before):
            root.removeHandler(handler)
            handler.close()


@_one_run_at_a_time
def run(testscript, uids=None, groups=None, pdb=False, max_failures=None,
        random=None, pause_on=None, reporter=None, **script_arguments):
    _check_script(testscript)
    uids = _selection("uids", uids)
    groups = _selection("groups", groups)
    _check_max_failures(max_failures)

    # A new executer per run: a count lowered by an earlier run must not carry over.
    executer.configure(uids, groups, pdb, max_failures)

    before = list(logging.getLogger().handlers) if pause_on else None
    try:
        _start_pausing(pause_on)
        return _run_script(testscript, random, reporter, script_arguments)
    finally:
        try:
            _stop_pausing(before)
        except BaseException:
            # A ctrl+c that lands while the handler is taken off must not
            # leave it on: once more, then the interrupt goes on.
            _stop_pausing(before)
            raise


# The package's run() is the one users read help() on.
run.__doc__ = korvel.trelvo.run.__doc__


def _run_script(testscript, random, reporter, script_arguments):
    standalone = None
    root = reporter
    if root is None:
        standalone = root = _standalone_reporter()
    if root is None:
        # No reporters, so no output: a root without `child` gives the
        # script no reporter, and every item runs unreported instead of
        # being recorded for nobody.
        root = BaseRootReporter()
    try:
        results_directory = vars(root).get("taskresultsDir")
    except TypeError:
        results_directory = None
    if results_directory:
        os.makedirs(results_directory, exist_ok=True)

    loaded = False
    try:
        # Made and run past the guards of TestScript: this run is the one
        # in progress.
        script = TestScript.__new__(TestScript)
        script._load(testscript, random, root, script_arguments)
        loaded = True
        try:
            script._run()
        except SystemExit:
            # An exit that cut an item short left it Aborted, which the
            # results show; one that landed between the script's containers
            # cut nothing short, and leaves as itself, as a ctrl+c there
            # does: returning Aborted would say a run aborted whose results
            # show nothing aborted.
            if not script.__dict__.get("_cut_short"):
                raise
            script.result = Aborted
        return script.result
    finally:
        # A script that failed to load ran nothing: its error says it all.
        if standalone is not None and loaded:
            standalone.log_summary()


def _parser():
    import argparse

    parser = argparse.ArgumentParser(prog=PROG, description="Run a test script.")
    # Optional to the parser only, so that main() can tell a SCRIPT that
    # --uids or --groups took for one of their values.
    parser.add_argument("script", metavar="SCRIPT", nargs="?", help="path of the test script")
    parser.add_argument("--uids", nargs="+", metavar="UID",
                        help="run the items with any of these uids on their path")
    parser.add_argument("--groups", nargs="+", metavar="GROUP",
                        help="run the testcases in any of these groups")
    parser.add_argument("--max-failures", type=int, metavar="N",
                        help="go to the common cleanup after N failed testcases")
    parser.add_argument("--pdb", action="store_true", help="debug post mortem on failures")
    parser.add_argument("--random-seed", type=int, metavar="N",
                        help="shuffle the testcases with this seed")
    parser.add_argument("--pause-on", metavar="TEXT", help="pause when a log message matches")
    parser.add_argument("--loglevel", type=str.upper, default="INFO", metavar="LEVEL",
                        choices=["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"],
                        help="DEBUG, INFO (default), WARNING, ERROR or CRITICAL")
    # The usage line shows SCRIPT as the argument it is.
    usage = parser.format_usage()
    parser.usage = usage[usage.index(":") + 1:].strip().replace("[SCRIPT]", "SCRIPT").replace(PROG, "%(prog)s", 1)
    return parser


def _parse(argv):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.script is None:
        # A list option takes every value up to the next option, so a script
        # written after it becomes one of its values.
        for option, values, what in (("--uids", args.uids, "uid"), ("--groups", args.groups, "group")):
            if values and (values[-1].endswith(".py") or os.path.isfile(values[-1])):
                parser.error("argument %s took %r as a %s, which left no SCRIPT: give the script first "
                             "(%s %s %s %s) or end the %ss with -- (%s %s -- %s)"
                             % (option, values[-1], what, PROG, values[-1], option, " ".join(values[:-1]) or "...",
                                what, option, " ".join(values[:-1]) or "...", values[-1]))
        parser.error("the following arguments are required: SCRIPT")
    return args


class _OutputClosed(SystemExit):
    """The command line's output was closed by its reader."""


class _Nowhere:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


class _CommandLineHandler(logging.StreamHandler):
    """The command line's log on stdout.

    A reader that closes the output early (`| head`, a pager quit) ends the
    run as sys.exit() would, and the command line says nothing more: logging
    would write a traceback on stderr for every later record, and the
    interpreter another as it flushes stdout on its way out. The run is
    ended from the thread it runs on; other threads' records are dropped.
    """

    def __init__(self, stream):
        super().__init__(stream)
        self._run_thread = threading.get_ident()
        self._closed = False
        self._stopped = False

    # handle() and flush() take the lock in a with statement: the base's
    # acquire()/try of older interpreters lets a ctrl+c in between, or at
    # release() in the finally, and the run's thread keeps the lock for good;
    # every other thread that logs then waits on it forever.
    def handle(self, record):
        passed = self.filter(record)
        # From 3.12 a filter may hand back the record to emit instead.
        if isinstance(passed, logging.LogRecord):
            record = passed
        if passed:
            with self.lock:
                self.emit(record)
        return passed

    def flush(self):
        with self.lock:
            if self.stream and hasattr(self.stream, "flush"):
                self.stream.flush()

    def emit(self, record):
        if self._closed:
            self._stop_run()
            return
        super().emit(record)

    def handleError(self, record):
        if not self._closed and not isinstance(sys.exc_info()[1], BrokenPipeError):
            super().handleError(record)
            return
        if not self._closed:
            self._closed = True
            self._discard_output()
        self._stop_run()

    def _discard_output(self):
        # What stdout still holds, and all that follows, goes to the null
        # device, down to the interpreter's last flush.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, self.stream.fileno())
            finally:
                os.close(devnull)
        except (OSError, ValueError, AttributeError):
            self.stream = _Nowhere()

    def _stop_run(self):
        if not self._stopped and threading.get_ident() == self._run_thread:
            self._stopped = True
            raise _OutputClosed(1)


def _usage_error(message):
    sys.stderr.write("%s: error: %s\n" % (PROG, message))
    return 2


def _cut_short_by_interrupt(error):
    # The engine's own modules let a ctrl+c that lands while they are first
    # imported through as itself; an extension module of another package
    # that one of them imports may still report it as the ImportError of a
    # failed initialisation, with the interrupt as its cause.
    seen = set()
    while isinstance(error, ImportError) and id(error) not in seen:
        seen.add(id(error))
        cause = error.__cause__
        error = cause if cause is not None or error.__suppress_context__ else error.__context__
    return isinstance(error, KeyboardInterrupt)


def main(argv=None):
    try:
        args = _parse(argv)
    except SystemExit as exit_:
        # argparse has printed the usage or the help already.
        return exit_.code if isinstance(exit_.code, int) else 2

    handler = _CommandLineHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
    root_logger = logging.getLogger()
    previous_level = root_logger.level
    root_logger.addHandler(handler)
    root_logger.setLevel(args.loglevel)
    try:
        pause_on = None
        if args.pause_on is not None:
            from korvel.trelvo.utils.pause import PauseOnPhrase

            if not args.pause_on.strip():
                return _usage_error("argument --pause-on: an empty text would pause on every message; "
                                    "give a phrase, a mapping in braces or the path of a pause file")
            try:
                pause_on = PauseOnPhrase.translate_pause_string(args.pause_on)
            except SyntaxError as error:
                return _usage_error(error)
        result = run(args.script,
                     uids=Or(*args.uids) if args.uids else None,
                     groups=Or(*args.groups) if args.groups else None,
                     pdb=args.pdb, max_failures=args.max_failures,
                     random=args.random_seed, pause_on=pause_on)
    except UsageError as error:
        return _usage_error(error)
    except _OutputClosed:
        # Landed outside every item (as the results tree is logged, say):
        # the run has ended all the same.
        return 1
    except KeyboardInterrupt:
        logger.error("Run interrupted")
        return 1
    except Exception as error:
        if _cut_short_by_interrupt(error):
            logger.error("Run interrupted")
        else:
            logger.error("Test script run failed", exc_info=_script_error(error) or True)
        return 1
    finally:
        root_logger.removeHandler(handler)
        root_logger.setLevel(previous_level)
    return 0 if result in (Passed, Passx, Skipped) else 1
