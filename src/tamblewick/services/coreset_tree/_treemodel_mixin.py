"""Stand-in for the decision-tree training mixin while it is built on another branch;
the merge replaces this file with the real one."""

from tamblewick.services.coreset_tree._mixin import RefinementMixin, ResampleMixin


class DTMixin(ResampleMixin, RefinementMixin):
    pass
