#pragma once
// The parts of the module written in Python: the asyncio front and the
// pandas helper. Run in the module's namespace when it is imported.

namespace kelvanto::python {

constexpr const char* kPythonPart = R"PY(
import asyncio as _asyncio
import threading as _threading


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

    def __init__(self, meter):
        if not isinstance(meter, Meter):
            raise TypeError("meter must be a kelvanto.Meter, not " + type(meter).__name__)
        self.meter = meter

    @classmethod
    async def open(cls, port):
        """Opens the port (as Meter(port)) without blocking the loop."""
        return cls(await _in_thread(Meter, port))

    async def close(self):
        await _in_thread(self.meter.close)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()
        return False

    async def read(self, n=1, timeout=2.0):
        return await _in_thread(self.meter.read, n, timeout)

    async def read_array(self, n=None, seconds=None, timeout=2.0):
        return await _in_thread(self.meter.read_array, n, seconds, timeout)

    async def status(self):
        return await _in_thread(lambda: self.meter.status)

    async def set(self, name, value):
        await _in_thread(self.meter.set, name, value)

    async def statistics(self, seconds=0.0, keep=False):
        return await _in_thread(self.meter.statistics, seconds, keep)

    async def transfer(self, path, progress=None, mode="append"):
        await _in_thread(self.meter.transfer, path, progress, mode)

    async def stream(self, timeout=2.0):
        """The readings as they come, as an async iterator."""
        stream = self.meter.stream(timeout)
        while True:
            try:
                reading = await _in_thread(next, stream)
            except StopIteration:
                return
            yield reading

    def __repr__(self):
        return "<kelvanto.AsyncMeter " + repr(self.meter) + ">"


def to_dataframe(data):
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
