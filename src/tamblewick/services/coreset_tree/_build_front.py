"""The supervision mixins of the tree services: a supervised service narrows the two
builds whose targets it cannot do without; the unsupervised services keep the
file-insights signature they have always had."""

from __future__ import annotations

import os
from typing import Dict, Iterable, Union

import pandas as pd

from tamblewick._argcheck import with_required
from tamblewick.services.coreset_tree import _front_help
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.utils import telemetry


class CoresetTreeServiceUnsupervisedMixin:
    _is_supervised = False
    _is_classification = False

    # The unsupervised services keep the file-insights signature they have always had
    # (paths as `file_paths`, the reader second), so callers' keywords keep working.
    @telemetry
    @_front_help.documented(_front_help.BUILD_FROM_FILE_INSIGHTS)
    def build_from_file_insights(
        self,
        file_paths: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        reader_f=pd.read_csv,
        target_file_path=None,
        reader_kwargs=None,
        reader_chunk_size_param_name=None,
    ) -> Dict:
        return self._file_insights(file_paths, target_file_path, reader_f, reader_kwargs,
                                   reader_chunk_size_param_name)


class CoresetTreeServiceSupervisedMixin:
    _is_supervised = True

    # The front's own operations, with `y` required: a supervised tree without targets
    # could only fail later, inside the coreset.
    build = with_required(CoresetTreeService.build, "y")
    partial_build = with_required(CoresetTreeService.partial_build, "y")
