"""A testcase that changes the working directory, and one after it."""

import logging
import os

from korvel.trelvo.sections import test
from korvel.trelvo.testcase import Testcase


class tc_moves(Testcase):
    @test
    def change_directory(self, elsewhere):
        os.chdir(elsewhere)


class tc_after(Testcase):
    @test
    def runs(self):
        logging.getLogger("rep_moves").info("tc_after ran")
