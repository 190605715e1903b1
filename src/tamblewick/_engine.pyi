# Type stub of the extension module tamblewick._engine. Areas not listed here are typed
# through the module-level __getattr__ until their stubs are written.
from typing import Any, List, Optional, Tuple

import numpy as np

__version__: str

class svm:
    @staticmethod
    def objective(x: np.ndarray, y: np.ndarray, u: np.ndarray, w: np.ndarray, b: float,
                  w_sum: float, c: float, n_threads: int = 1) -> float: ...
    @staticmethod
    def gradient(x: np.ndarray, y: np.ndarray, u: np.ndarray, w: np.ndarray, b: float,
                 w_sum: float, c: float, n_threads: int = 1) -> np.ndarray: ...
    @staticmethod
    def analytical_bound(x: np.ndarray, centers: np.ndarray, u: np.ndarray, w_sum_all: float,
                         opt: float, n_threads: int = 1) -> Tuple[np.ndarray, np.ndarray]: ...

class rowkeys:
    @staticmethod
    def float_row_keys(x: np.ndarray, separator: str, n_threads: int = 1) -> np.ndarray: ...

class hdf5:
    @staticmethod
    def hdf5_text_attributes(file: np.ndarray, max_attributes: int
                             ) -> Optional[List[Tuple[str, bytes, bytes]]]: ...

def __getattr__(name: str) -> Any: ...
