"""Registry of the discoverers.

Created empty: importing korvel.trelvo.discovery fills the slots `script`,
`testcase` and `common`. Until then reading a slot raises AttributeError,
which tells a caller that discovery was never imported.
"""

import types

__trelvo_infra__ = True

discoverer = types.SimpleNamespace()
