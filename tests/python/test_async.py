"""AsyncMeter under asyncio.run: calls as coroutines whose waits end as soon
as their task is cancelled, and the pandas helper."""
import asyncio
import concurrent.futures

import pytest

import kelvanto


def one_worker():
    """A loop whose executor has one thread: a later call can only run once
    the cancelled call's wait on the meter really ended."""
    asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(1))


def test_readings_and_settings_as_coroutines(sim):
    async def main():
        async with await kelvanto.AsyncMeter.open(sim.port) as m:
            readings = await m.read(n=3)
            assert len(readings) == 3 and readings[0].value == pytest.approx(0.0123)
            await m.set("wavelength", 532)
            assert (await m.status())["wavelengthNm"] == 532
            assert len(await m.read_array(n=2)) == 2
            seen = []
            async for r in m.stream():
                seen.append(r.counter)
                if len(seen) == 3:
                    break
            assert seen == list(range(seen[0], seen[0] + 3))
        assert m.meter.closed

    asyncio.run(main())


@pytest.mark.parametrize("how", ["wait_for", "cancel"])
def test_cancelling_the_task_ends_the_wait(sim, how):
    async def main():
        one_worker()
        async with await kelvanto.AsyncMeter.open(sim.port) as m:
            endless = m.read(n=10**6, timeout=None)
            if how == "wait_for":
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(endless, 0.3)
            else:
                task = asyncio.ensure_future(endless)
                await asyncio.sleep(0.3)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            # The one worker is free again, and the Meter goes on.
            again = await asyncio.wait_for(m.read(), 30)
            assert again[0].value == pytest.approx(0.0123)
            assert m.meter.state == "open"

    asyncio.run(main())


def test_to_dataframe(sim):
    pandas = pytest.importorskip("pandas")
    with kelvanto.Meter(sim.port) as m:
        array = m.read_array(n=3)
        readings = m.read(n=2)
    frame = kelvanto.to_dataframe(array)
    assert list(frame.columns) == ["value", "unit", "counter"] and len(frame) == 3
    assert str(frame.index.tz) == "UTC"
    assert list(frame["unit"]) == ["W"] * 3
    listed = kelvanto.to_dataframe(readings)
    assert len(listed) == 2 and listed["value"].iloc[0] == readings[0].value
    assert listed.index[0] == pandas.Timestamp(readings[0].time)
