"""The exceptions of the kvda package."""


class Error(Exception):
    """A failure of the library or of the rack.

    ``str(error)`` says what failed; ``message`` is the library's own text
    (what it left in ``kvda_message``, possibly empty) and ``code`` the
    negative result of the failing library call, or None where the call has
    none (``kvda_init`` returns only a null pointer).
    """

    def __init__(self, text, message="", code=None):
        super().__init__(text)
        self.message = message
        self.code = code


class OverrunError(Error):
    """The reader fell a whole ring behind the rack: data was overwritten.

    Raised by a stream opened with ``raise_on_overrun=True``; ``block`` is
    the block that holds the gap (its rows there are NaN).
    """

    def __init__(self, text, block):
        super().__init__(text)
        self.block = block
