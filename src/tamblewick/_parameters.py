"""The rules of the parameters that several layers take: each one's kinds, range or
options, the message of a value outside them and its help text, written once here.

The public operations declare them in their checks tables, so a call is refused before
any work; a layer that users may also call by itself (the coreset tree, the chunk
layer, a data manager, the cleaning-samples arguments) checks its part of the same rule
rather than a copy of it.
"""

from tamblewick._argcheck import REAL, Range, Rule

# The one meaning of every `n_jobs` of the package, as its help texts give it.
N_JOBS_HELP = ("None or -1 is the number of CPUs, a positive count that many parallel "
               "jobs, both within the process's thread limit (set_max_threads, the "
               "OpenMP limit and the usable cores)")

# 0 and counts below -1 name no number of workers.
N_JOBS = Rule(
    kinds=(int, None), range=Range(low=1), options=(-1,),
    message="`n_jobs` must be a positive number of parallel jobs, or -1 or None for the "
            "number of CPUs; got {value}",
    help=N_JOBS_HELP)

VERBOSE = Rule(kinds=(int,), help="0 is silent, 1 prints build progress.")

# Any other negative number would build nothing and say nothing. A chunk size that is
# not a whole number is left to the kind checks of the layers that take it.
CHUNK_SIZE = Rule(
    kinds=(int, None), range=Range(low=-1, whole=True), numbers_only=False, per_key=True,
    message="`chunk_size`{where} must be a positive number of rows, 0 (a leaf per "
            "dataset), -1 (one node over all rows) or None; got {value}",
    help="the number of rows of a tree leaf, in place of the size worked out from "
         "`n_instances` and `max_memory_gb`. 0 makes a leaf of each dataset as it comes "
         "in; -1 keeps all rows in one node, a single coreset of the whole dataset "
         "(which must fit in memory).")

# The services whose constructors take `chunk_size` as a mapping too add this to its help.
CHUNK_SIZE_MAPPING_HELP = "A mapping from goal to size gives each goal its own."

# The coreset size of a tree's nodes: a count of rows or a share of each node's rows.
CORESET_SIZE = Rule(
    range=(Range(low=1, whole=True), Range(0, 1, low_open=True)), options=(None,),
    message="Invalid coreset size: {value}",
    help="the coreset size of every node of a tree: a number of rows (an int above 0) or "
         "a share of the node's rows (a float in (0, 1]); None works it out from the "
         "chunk size.")

CHUNK_SAMPLE_RATIO = Rule(
    kinds=(float, None), range=Range(0, 1),
    message="chunk_sample_ratio must be a number between 0 and 1, got {value!r}",
    help="the share, from 0 to 1, of each chunk's rows kept besides its coreset for the "
         "validation methods (0.5 keeps half of every chunk); None keeps none. A value "
         "outside [0, 1] raises ValueError.")

VALIDATION_SIZE = Rule(
    kinds=(REAL,), range=Range(0, 1, low_open=True, high_open=True),
    message="validation_size must lie between 0 and 1, got {value}",
    help="the share of the level's nodes used for validation, between 0 and 1.")

# The sizes a cleaning-samples query asks for: a size of 0 asks for nothing and passes.
CLEANING_SIZE = Rule(
    kinds=(int, None), range=Range(low=0),
    message="`size` needs to be greater than 0",
    help="number of samples; with `class_size`, the rest is taken from classes not named "
         "there.")

# A negative or fractional count would silently shrink the other classes' share, and
# any other text than the two keywords is a typo.
CLASS_SIZE = Rule(
    kinds=(dict, None), range=Range(low=0, whole=True), options=("all", "any"),
    per_key=True,
    message="`class_size` maps a class to a number of samples (an int, 0 or more), "
            "\"all\" or \"any\"; class {key!r} has {value!r}",
    help="per class, an int (at most that many), \"all\" (all samples of the class) or "
         "\"any\" (limits the result to the named classes).")
