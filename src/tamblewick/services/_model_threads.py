"""The threads of a model that a service makes itself from its `model_cls`.

The boosters count the machine's cores themselves when they are not told a number: a
service that trains one per fold and per combination of a grid search, or on a process
held to one thread, would put every core behind every model. A model the service makes
gets the threads the calling thread may use (the process's thread limit, and within an
`n_jobs` pool its worker's share of it), unless the caller names a count of its own. A
model instance the caller hands over keeps what it was given.
"""

from __future__ import annotations

from typing import Optional

from tamblewick import _bridge

# The thread keyword of each library whose models take every core by default, found by
# the module of a class on the model's chain (a subclass of a booster counts too).
_THREAD_KEYWORD = {"xgboost": "n_jobs", "lightgbm": "n_jobs", "catboost": "thread_count"}
# A caller who gives any of these (the libraries' aliases included) chose the count.
_CALLERS_THREAD_KEYWORDS = frozenset(
    {"n_jobs", "nthread", "nthreads", "num_threads", "num_thread", "thread_count"})


def _thread_keyword(model_cls) -> Optional[str]:
    for cls in getattr(model_cls, "__mro__", ()):
        keyword = _THREAD_KEYWORD.get(str(getattr(cls, "__module__", "")).split(".")[0])
        if keyword is not None:
            return keyword
    return None


def with_worker_threads(model_cls, model_params: dict) -> dict:
    """`model_params` for a model the service makes from `model_cls`, with the model's
    thread count set to the threads this call may use, unless `model_params` names one."""
    keyword = _thread_keyword(model_cls)
    if keyword is None or _CALLERS_THREAD_KEYWORDS & set(model_params):
        return model_params
    return {**model_params, keyword: _bridge.thread_limit()}
