"""Tamblewick: coresets and coreset trees for machine learning."""

__version__ = "0.1.0"


def _check_engine() -> None:
    # A stale or missing build must fail here, with a hint, not misbehave later.
    try:
        from tamblewick import _engine
    except ImportError as exc:  # pragma: no cover - depends on the build
        raise ImportError(
            "tamblewick's engine (tamblewick._engine) is not built: run `make build` in a "
            "source checkout, or reinstall the package"
        ) from exc
    if _engine.__version__ != __version__:
        raise ImportError(
            f"tamblewick._engine {_engine.__version__} does not match tamblewick "
            f"{__version__}: rebuild the engine (`make build`) or reinstall the package"
        )


_check_engine()
