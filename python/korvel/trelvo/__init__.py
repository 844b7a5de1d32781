"""The trelvo test-script harness.

The root imports only the standard library: the compiled modules import
it while they load, so anything heavier here would close an import cycle.
"""

__trelvo_infra__ = True

CFG_LOG_BANNERS = "trelvo.log.banners"
DEFAULT_LOG_BANNERS = False


def run(testscript, uids=None, groups=None, pdb=False, max_failures=None,
        random=None, pause_on=None, reporter=None, **script_arguments):
    """Run a test script and return its result.

    Arguments
    ---------
        testscript: the script, as a path (str or path object) or a module
            already imported
        uids: the uids to run, as a text, a list of texts (an item runs when
            any of them is on its path) or a callable given the uids on the
            item's path; None runs everything
        groups: the testcase groups to run, as a text, a list of texts or a
            callable given a testcase's groups; None runs every testcase
        pdb: True starts the debugger post mortem on every failure
        max_failures: after this many failed or errored testcases the run
            goes on to the common cleanup; None for no limit
        random: shuffle the testcases: True (a new seed, logged), an int
            seed, or an object with a random() method
        pause_on: pause on a log phrase: a mapping, or the path of a YAML
            pause file (see PauseOnPhrase.translate_pause_string for a phrase)
        reporter: the root reporter, e.g. a QVReporter for a report client;
            None logs the results tree and summary at the end
        any other keyword: a script parameter, given to every section that
            names it (over the script's own `parameters`)

    Returns
    -------
        the script's result: Passed, Failed, Errored, Aborted, ... (every
        result is true: compare it, e.g. `run(...) in (Passed, Passx)`)

    A ctrl+c or sys.exit() ends the run: the running section ends Aborted
    and Aborted is returned; one before the run began is raised, and so is
    one that cuts no item short (it lands between the script's containers,
    or after the last one ended), once the script's report is closed. Bad
    arguments raise UsageError (a ValueError); a second run while one is in
    progress in this process raises RuntimeError.
    """
    from korvel.trelvo import harness

    return harness.run(testscript, uids=uids, groups=groups, pdb=pdb,
                       max_failures=max_failures, random=random,
                       pause_on=pause_on, reporter=reporter,
                       **script_arguments)


def main(argv=None):
    from korvel.trelvo import harness

    return harness.main(argv)
