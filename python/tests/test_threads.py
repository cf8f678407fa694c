"""The Python lock is released while the library decodes and encodes:
threads working at once take clearly less wall time than one after another
(a generous margin: a busy machine still passes, a held lock never does)."""

import os
import threading
import time

import pytest

import tqv
from conftest import SANITIZED

np = pytest.importorskip("numpy")

THREADS = min(4, os.cpu_count() or 1)
pytestmark = pytest.mark.skipif(THREADS < 2, reason="one core: nothing runs in parallel")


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


def wall_time(job, threads, rounds):
    failures = []

    def run():
        try:
            for _ in range(rounds):
                job()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not failures, failures
    return time.perf_counter() - start


@pytest.mark.parametrize("make", [decode_job, encode_job], ids=["decode", "encode"])
def test_threads_run_in_parallel(make):
    job = make()
    job()  # warm up
    if SANITIZED:
        wall_time(job, THREADS, 1)  # the threads still race under the sanitizers
        pytest.skip("no timing in the sanitizer build: its instrumentation is shared by every thread")
    best = None
    for _ in range(3):
        one = wall_time(job, 1, 2)
        many = wall_time(job, THREADS, 2)
        ratio = many / (THREADS * one)  # 1 when the threads take turns, 1 / THREADS when fully parallel
        best = ratio if best is None else min(best, ratio)
        if best < 0.75:
            break
    assert best < 0.75, f"{THREADS} threads took {best:.2f} of {THREADS} times one thread's time"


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
