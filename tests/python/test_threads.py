"""Two Meters on two ports from two Python threads at once, and one Meter
shared by two threads."""
import threading

import pytest

import kelvanto


def test_two_meters_from_two_threads(make_sim):
    sims = [make_sim("--noise", "0", "--signal", "0.0123"),
            make_sim("--noise", "0", "--signal", "0.002", "--head", "energy")]
    results, errors = {}, []
    start = threading.Barrier(2)

    def work(sim):
        try:
            with kelvanto.Meter(sim.port) as m:
                start.wait()
                readings = m.read(n=15)
                m.wavelength = 800
                readings.append(next(m.stream()))
                results[sim.port] = (readings, m.wavelength)
        except Exception as e:  # reported below, with the thread's name
            errors.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in sims]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    for sim, (value, unit) in zip(sims, [(0.0123, "W"), (0.002, "J")]):
        readings, wavelength = results[sim.port]
        assert len(readings) == 16 and wavelength == 800
        assert all(r.port == sim.port and r.unit == unit for r in readings)
        assert all(r.value == pytest.approx(value, rel=1e-5) for r in readings)


def test_one_meter_shared_by_two_threads(sim):
    with kelvanto.Meter(sim.port) as m:
        got, errors = [], []

        def reader():
            try:
                got.extend(m.read(n=10))
            except Exception as e:
                errors.append(e)

        t = threading.Thread(target=reader)
        t.start()
        for nm in (500, 600, 700):
            m.wavelength = nm  # requests take turns with the polling
            assert m.status["wavelengthNm"] == nm
        t.join(timeout=60)
        assert not errors and len(got) == 10
        assert [r.counter for r in got] == list(range(got[0].counter, got[0].counter + 10))


def test_one_stream_shared_by_two_threads_hands_each_reading_to_one(sim):
    with kelvanto.Meter(sim.port) as m:
        stream = m.stream()
        got = {0: [], 1: []}

        def take(k):
            for r in stream:
                got[k].append(r.counter)
                if len(got[k]) == 8:
                    return

        threads = [threading.Thread(target=take, args=(k,)) for k in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        both = got[0] + got[1]
        assert len(both) == 16 and len(set(both)) == 16
        assert sorted(both) == list(range(min(both), min(both) + 16))
