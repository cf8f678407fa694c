"""The Python lock is released while the library decodes and encodes: a
thread waiting for the lock runs while another is inside the library. The
lock is never handed over by time here (the switch interval is set far
beyond the test), so the waiting thread can only run inside the call when the
library lets the lock go; no timing decides the outcome."""

import sys
import threading
import time

import pytest

import tqv

np = pytest.importorskip("numpy")


def picture():
    y, x = np.mgrid[0:256, 0:256]
    noise = np.random.default_rng(1).integers(0, 40, x.shape)
    rgb = np.stack([(x + y) % 256, (x * 3) % 256, (y * 5 + noise) % 256], -1).astype(np.uint8)
    return tqv.Picture("RGB", 256, 256, rgb), rgb


PICTURE, PIXELS = picture()
ARCHIVE = tqv.encode([PICTURE], method="context")


def decode_job():
    archive = tqv.Archive(ARCHIVE, threads=1)  # one core per decode: the threads are the parallelism

    def job():
        assert np.array_equal(np.asarray(archive.decode(0)), PIXELS)

    return job


def encode_job():
    def job():
        assert len(tqv.encode([PICTURE], method="context", threads=1)) == len(ARCHIVE)

    return job


@pytest.mark.parametrize("make", [decode_job, encode_job], ids=["decode", "encode"])
def test_lock_released_inside_the_library(make):
    job = make()
    job()  # warm up
    started = threading.Event()
    finished = threading.Event()
    failures = []

    def run():
        started.set()  # the waiting thread wakes, but needs the lock this thread holds
        try:
            job()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finished.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        started.wait()
        # Here only when the worker let the lock go: inside the library, or
        # when it is done.
        overlapped = not finished.is_set()
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert not failures, failures
    assert overlapped, "the worker held the Python lock for the whole call"


def test_closing_while_another_thread_decodes():
    archive = tqv.Archive(ARCHIVE, threads=1)
    outcomes = []

    def run():
        for _ in range(5):
            try:
                outcomes.append(bool(np.array_equal(np.asarray(archive.decode(0)), PIXELS)))
            except ValueError as e:
                outcomes.append(str(e))

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(0.02)
    archive.close()
    worker.join()
    assert outcomes and all(o is True or o == "I/O operation on closed archive" for o in outcomes), outcomes
