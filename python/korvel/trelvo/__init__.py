"""The trelvo test-script harness.

The root imports only the standard library: the compiled modules import
it while they load, so anything heavier here would close an import cycle.
"""

__trelvo_infra__ = True

CFG_LOG_BANNERS = "trelvo.log.banners"
DEFAULT_LOG_BANNERS = False


def run(testscript, uids=None, groups=None, pdb=False, max_failures=None,
        random=None, pause_on=None, reporter=None, **script_arguments):
    from korvel.trelvo import harness

    return harness.run(testscript, uids=uids, groups=groups, pdb=pdb,
                       max_failures=max_failures, random=random,
                       pause_on=pause_on, reporter=reporter,
                       **script_arguments)


def main(argv=None):
    from korvel.trelvo import harness

    return harness.main(argv)
