__trelvo_infra__ = True


class InapplicableSection(Exception):
    """Raised by a processor's constructor to decline the section it was built for."""
