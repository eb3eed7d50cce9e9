"""kvda: the data-acquisition rack from Python, as numpy arrays.

    import kvda
    with kvda.Rack("127.0.0.1") as rack:
        rec = rack.read(seconds=1)
    kvda.plot(rec, "run.png")

``kvda.Rack`` connects (one Rack per process), describes the rack
(``info()``, ``slots``), sets it up (``slot.configure``, ``divisor``), reads
(``read()`` gives a ``Recording``, ``stream()`` gives ``Block``s) and
balances bridge modules (``balance()``). ``kvda.load`` reads a file written
by ``kvda record`` (HDF5 or CSV) as a Recording, ``kvda.plot`` draws one.
``kvda.subscribe`` gives the Blocks that ``kvda serve`` publishes (one or
more racks), ``kvda.Remote`` sends its control requests.
Every slot's rows are calibrated float32 values (``slot(n)``) or uint32
converter codes (``codes(n)``); a sample that never arrived is NaN (or
``MISSING_CODE``) behind a gap marker, so the time base stays right.

Failures raise ``kvda.Error`` with the library's message and code.
"""

from ._kvda import library_version
from .data import (GAP_KINDS, MISSING_CODE, POINT_KINDS, Backlog, Block, Channel, Gaps, Marker,
                   RecordedSlot, Recording, TimeBase)
from .errors import Error, OverrunError
from .load import load
from .plot import plot
from .rack import DEFAULT_BLOCK_FRAMES, DEFAULT_RING, BalanceResult, Rack, Range, Slot, Stream
from .remote import Remote
from .subscription import Subscription, subscribe
from .wire import End

__all__ = [
    "Rack", "Slot", "Range", "Stream", "BalanceResult", "Recording", "Block", "RecordedSlot",
    "Channel", "Marker", "Gaps", "Backlog", "TimeBase", "Error", "OverrunError", "load", "plot",
    "MISSING_CODE", "POINT_KINDS", "GAP_KINDS", "DEFAULT_RING",
    "DEFAULT_BLOCK_FRAMES", "library_version", "subscribe", "Subscription", "Remote", "End",
]
