import os
import threading

import pytest

from tamblewick.common import PoolShare, ThreadPoolManager


@pytest.fixture
def one_worker():
    manager = ThreadPoolManager(max_workers=1)
    yield manager
    manager.wait_all(timeout=30)
    ThreadPoolManager(max_workers=os.cpu_count() or 1)


def test_one_manager_per_process():
    assert ThreadPoolManager() is ThreadPoolManager()
    with ThreadPoolManager().lock, ThreadPoolManager().dm_lock, ThreadPoolManager().dm_lock:
        pass


def test_higher_order_first_then_submission_order(one_worker):
    started, release = threading.Event(), threading.Event()
    ran = []
    one_worker.add_to_queue(lambda a, b: started.set() or release.wait(10), lambda a, b: True,
                            0, None, None)
    # The others are queued once the worker is busy, so that it picks among all of them.
    assert started.wait(10)
    for order, name in ((0, "a"), (2, "b"), (1, "c"), (2, "d")):
        one_worker.add_to_queue(lambda a, b: ran.append(a), lambda a, b: True, order, name, None)
    release.set()
    one_worker.wait_all(timeout=30)
    assert ran == ["b", "d", "c", "a"]


def test_a_task_waits_for_its_check_and_sees_its_arguments(one_worker):
    ready = threading.Event()
    ran = []
    running_inside = []

    def task(a, b):
        running_inside.append(one_worker.has_running_tasks())
        ran.append((a, b))

    one_worker.add_to_queue(task, lambda a, b: ready.is_set(), 0, "chunk", 7)
    threading.Timer(0.1, ready.set).start()
    one_worker.wait_all(timeout=30)
    assert ran == [("chunk", 7)] and running_inside == [True]
    assert not one_worker.has_running_tasks()


def test_failures_come_out_of_the_wait_once(one_worker):
    def fail(a, b):
        raise KeyError(a)

    def bad_check(a, b):
        raise ValueError("check broke")

    one_worker.add_to_queue(fail, lambda a, b: True, 0, "first", None)
    one_worker.add_to_queue(lambda a, b: None, bad_check, 0, None, None)
    done = []
    one_worker.add_to_queue(lambda a, b: done.append(a), lambda a, b: True, 0, "after", None)
    with pytest.raises(KeyError, match="first"):
        one_worker.wait_all(timeout=30)
    # Other tasks still ran; both errors were recorded and are cleared by the wait.
    assert done == ["after"] and one_worker.errors() == []
    one_worker.wait_all(timeout=30)


def test_wait_times_out(one_worker):
    release = threading.Event()
    one_worker.add_to_queue(lambda a, b: release.wait(10), lambda a, b: True, 0, None, None)
    with pytest.raises(TimeoutError):
        one_worker.wait_all(timeout=0.1)
    release.set()


def test_errors_are_kept_per_submitter(one_worker):
    def fail(a, b):
        raise KeyError(a)

    release = threading.Event()
    one_worker.add_to_queue(fail, lambda a, b: True, 0, "mine", None, submitter="me")
    one_worker.add_to_queue(fail, lambda a, b: True, 0, "theirs", None, submitter="them")
    # A submitter waits for its own tasks only: the blocked task of another does not
    # hold it up.
    one_worker.add_to_queue(lambda a, b: release.wait(10), lambda a, b: True, -1, None, None)
    with pytest.raises(KeyError, match="mine"):
        one_worker.wait_all(timeout=5, submitter="me")
    release.set()
    one_worker.wait_all(timeout=30)  # nothing queued without a submitter failed
    assert one_worker.errors("me") == [] and len(one_worker.errors("them")) == 1
    with pytest.raises(KeyError, match="theirs"):
        one_worker.wait_all(timeout=30, submitter="them")


@pytest.mark.parametrize("workers", [1, 3, 64])
def test_a_pool_task_gets_its_share_of_threads_and_single_threaded_blas(workers):
    from threadpoolctl import threadpool_info

    from tamblewick import _bridge

    def blas_threads():
        return [i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"]

    before = blas_threads()
    manager = ThreadPoolManager(max_workers=workers)
    seen = []
    try:
        manager.add_to_queue(lambda a, b: seen.append((_bridge.thread_limit(), blas_threads())),
                             lambda a, b: True, 0, None, None)
        manager.wait_all(timeout=30)
    finally:
        ThreadPoolManager(max_workers=os.cpu_count() or 1)
    (engine, blas), = seen
    assert 1 <= engine <= max(1, _bridge.max_threads() // workers)
    assert all(n == 1 for n in blas)
    assert blas_threads() == before


def test_a_share_runs_at_most_its_jobs_at_once_beside_another_share():
    manager = ThreadPoolManager()
    before = manager.max_workers
    shares = {"two": PoolShare(2), "three": PoolShare(3)}
    running = {name: 0 for name in shares}
    most = dict(running)
    seen_threads = {name: set() for name in shares}
    guard = threading.Lock()
    release = threading.Event()

    def task(name, _):
        from tamblewick import _bridge

        with guard:
            running[name] += 1
            most[name] = max(most[name], running[name])
            seen_threads[name].add(_bridge.thread_limit())
        release.wait(0.05)
        with guard:
            running[name] -= 1

    for _ in range(6):
        for name, share in shares.items():
            manager.add_to_queue(task, lambda a, b: True, 0, name, None, submitter=name,
                                 share=share)
    for name in shares:
        manager.wait_all(timeout=30, submitter=name)
    assert most["two"] <= 2 and most["three"] <= 3
    if manager.max_workers >= 5:  # room for both shares at once
        assert most == {"two": 2, "three": 3}
    from tamblewick import _bridge

    for name, share in shares.items():
        assert share.running == 0
        assert max(seen_threads[name]) <= max(1, _bridge.max_threads() // share.n_jobs)
    # The shares leave the pool's own size alone.
    assert manager.max_workers == before


@pytest.mark.parametrize("n_jobs, expected", [(None, None), (1, None), (0, None), (3, 3)])
def test_a_share_of_a_count(n_jobs, expected):
    share = PoolShare.of(n_jobs)
    assert (share and share.n_jobs) == expected
    assert share is None or PoolShare.of(share) is share


def test_parallel_executor_tasks_keep_to_the_thread_policy():
    from threadpoolctl import threadpool_info

    from tamblewick import _bridge
    from tamblewick.common import get_parallel_executor, parallel_section

    def blas_threads():
        return [i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"]

    def seen_by_task(_):
        # A task that asks for a pool of its own works serially: its pool's workers
        # could all be busy with tasks that wait for it.
        return _bridge.thread_limit(), blas_threads(), get_parallel_executor(n_jobs=2)

    # A worker of the other pool limits BLAS first: the limits set on this thread after
    # it must still take.
    manager = ThreadPoolManager()
    manager.add_to_queue(lambda a, b: None, lambda a, b: True, 0, None, None)
    manager.wait_all(timeout=30)
    before = blas_threads()
    _, executor = get_parallel_executor(n_jobs=3)
    with parallel_section(executor):
        assert all(n == 1 for n in blas_threads())
        seen = list(executor.map(seen_by_task, range(6)))
    assert blas_threads() == before  # given back once the section ends
    for engine, blas, nested in seen:
        assert engine == _bridge.pool_task_threads(3) and all(n == 1 for n in blas)
        assert nested == (None, None)
    with parallel_section(None):  # serial work keeps the caller's limits
        assert blas_threads() == before


def test_serial_library_calls_limit_openmp_inside_the_block():
    import sklearn.cluster  # noqa: F401 - loads scikit-learn's OpenMP runtime
    from threadpoolctl import threadpool_info

    from tamblewick import _bridge

    def openmp():
        return {i["filepath"]: i["num_threads"] for i in threadpool_info()
                if i["user_api"] == "openmp"}

    before = openmp()
    with _bridge.serial_library_calls():
        inside = openmp()
    assert inside and all(n == 1 for n in inside.values())
    assert openmp() == before
