"""The build front of the model services: whether a service learns from targets. The
build operations themselves, with their signatures, checks and help texts, are the
front class's; a supervised service narrows the two whose targets it cannot do without."""

from __future__ import annotations

from tamblewick._argcheck import with_required
from tamblewick.services.coreset_tree._base import CoresetTreeService


class CoresetTreeServiceUnsupervisedMixin:
    _is_supervised = False
    _is_classification = False


class CoresetTreeServiceSupervisedMixin:
    _is_supervised = True

    # The front's own operations, with `y` required: a supervised tree without targets
    # could only fail later, inside the coreset.
    build = with_required(CoresetTreeService.build, "y")
    partial_build = with_required(CoresetTreeService.partial_build, "y")
