/*
 * Holds Python source as one string constant: coroutines over the blocking Meter, and a function
 * that turns readings into a pandas frame. The AsyncMeter calls that reach the meter go through
 * _in_thread, which runs them on the loop's default executor and shares a small dict with the
 * worker thread, so that a cancelled task can find the thread to interrupt. The source uses Meter,
 * Reading, _clear_cancel, _cancel_wait and _WaitCancelled without importing them. Meter and
 * Reading must be in the namespace before it runs, since the annotations are evaluated as the
 * methods are defined; the other three are looked up when a call is made.
 */
#pragma once
// The parts of the module written in Python: the asyncio front and the
// pandas helper. Run in the module's namespace when it is imported.

namespace kelvanto::python {

// The order of steps in _in_thread matters: work() clears the thread's cancel state, publishes its
// id, then tests the flag, while the cancelling side sets the flag, then reads the id. If
// cancelling finds the id still None, no _cancel_wait is sent, but work() later sees the flag and
// raises before the call starts. Clearing after publishing could wipe a cancel meant for this
// call. status is read in a lambda so that the attribute access itself happens on the worker. In
// to_dataframe, an empty list gives a frame without a time column, returned unindexed. The text
// must not contain the raw string's closing delimiter.
constexpr const char* kPythonPart = R"PY(
import asyncio as _asyncio
import os as _os
import threading as _threading
import numpy as _numpy
from typing import Any as _Any, AsyncIterator as _AsyncIterator, Callable as _Callable, Dict as _Dict
from typing import List as _List, Optional as _Optional, Sequence as _Sequence, Union as _Union


async def _in_thread(call, *args, **kwargs):
    """Runs a blocking call on the loop's executor; a cancelled task ends
    the call's wait on the meter within a wait slice (50 ms)."""
    loop = _asyncio.get_running_loop()
    box = {"thread": None, "cancelled": False}

    def work():
        _clear_cancel()
        box["thread"] = _threading.get_ident()
        if box["cancelled"]:
            raise _WaitCancelled("the wait was cancelled")
        try:
            return call(*args, **kwargs)
        finally:
            box["thread"] = None

    future = loop.run_in_executor(None, work)
    try:
        return await future
    except _asyncio.CancelledError:
        box["cancelled"] = True
        thread = box["thread"]
        if thread is not None:
            _cancel_wait(thread)
        raise


class AsyncMeter:
    """A Meter for asyncio: the same calls as coroutines.

        async with await kelvanto.AsyncMeter.open("/dev/ttyUSB0") as m:
            readings = await asyncio.wait_for(m.read(n=10), timeout=5)
            async for r in m.stream():
                ...

    Each call waits on a thread of the loop's executor, so the loop goes on
    meanwhile. Cancelling the task (asyncio.wait_for's timeout,
    task.cancel()) ends the wait on the meter at once, leaving the Meter
    usable. The synchronous Meter is at .meter.
    """

    def __init__(self, meter: Meter) -> None:
        if not isinstance(meter, Meter):
            raise TypeError("meter must be a kelvanto.Meter, not " + type(meter).__name__)
        self.meter = meter

    @classmethod
    async def open(cls, port: _Union[str, _os.PathLike]) -> "AsyncMeter":
        """Opens the port (as Meter(port)) without blocking the loop."""
        return cls(await _in_thread(Meter, port))

    async def close(self) -> None:
        await _in_thread(self.meter.close)

    async def __aenter__(self) -> "AsyncMeter":
        return self

    async def __aexit__(self, *exc: object) -> bool:
        await self.close()
        return False

    async def read(self, n: int = 1, timeout: _Optional[float] = 2.0) -> _List[Reading]:
        return await _in_thread(self.meter.read, n, timeout)

    async def read_array(self, n: _Optional[int] = None, seconds: _Optional[float] = None,
                         timeout: _Optional[float] = 2.0) -> _numpy.ndarray:
        return await _in_thread(self.meter.read_array, n, seconds, timeout)

    async def status(self) -> _Dict[str, _Any]:
        return await _in_thread(lambda: self.meter.status)

    async def set(self, name: str, value: _Union[str, int, float, bool]) -> None:
        await _in_thread(self.meter.set, name, value)

    async def statistics(self, seconds: float = 0.0, keep: bool = False) -> _Dict[str, _Any]:
        return await _in_thread(self.meter.statistics, seconds, keep)

    async def transfer(self, path: _Union[str, _os.PathLike], progress: _Optional[_Callable[[float], object]] = None,
                       mode: str = "append") -> None:
        await _in_thread(self.meter.transfer, path, progress, mode)

    async def stream(self, timeout: _Optional[float] = 2.0) -> _AsyncIterator[Reading]:
        """The readings as they come, as an async iterator."""
        stream = self.meter.stream(timeout)
        while True:
            try:
                reading = await _in_thread(next, stream)
            except StopIteration:
                return
            yield reading

    def __repr__(self) -> str:
        return "<kelvanto.AsyncMeter " + repr(self.meter) + ">"


def to_dataframe(data: _Union[_numpy.ndarray, _Sequence[Reading]]) -> "pandas.DataFrame":
    """A pandas DataFrame from read_array()'s array or a list of Readings,
    indexed by time (UTC). Needs pandas (Debian: python3-pandas)."""
    try:
        import pandas
    except ImportError as e:
        raise ImportError("to_dataframe needs pandas (Debian: python3-pandas; pip: pandas)") from e
    if isinstance(data, (list, tuple)):
        frame = pandas.DataFrame([r.to_dict() for r in data])
        if len(frame):
            frame["time"] = pandas.to_datetime(frame["time"], utc=True)
    else:
        frame = pandas.DataFrame({name: data[name] for name in data.dtype.names})
        frame["time"] = pandas.to_datetime(frame["time"], utc=True)
    return frame.set_index("time") if "time" in frame else frame
)PY";

}  // namespace kelvanto::python
