"""A test script to try pausing on a log phrase.

Open a debugger at the line that logs "went down" (type `p peer`, then `c`):

    python3 -m korvel.trelvo examples/pause_on_phrase.py --pause-on "went down"

Open an interactive console there instead (Ctrl-D resumes), only while a
section of tc_links runs:

    python3 -m korvel.trelvo examples/pause_on_phrase.py --pause-on \
        "{'action': 'code', 'patterns': [{'pattern': 'went down', 'section': '^tc_links'}]}"
"""
import logging

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase

log = logging.getLogger(__name__)


class tc_links(Testcase):
    @test
    def verify_state(self):
        peer = "r1"
        log.info("link to the peer %s went down", peer)
        log.info("link to the peer %s is up again", peer)
