"""Piecewise-linear activation tables for the accelerator.

design(kind, in_scale, out_scale, **params) designs the 16-bit segment table of an
activation; the result (fields x_base, y_base, slope) is the content of a PWL tensor::

    runner.tensor("sigmoid_table", "GNA2")[:] = quorvex.pwl.design("sigmoid", 2048.0, 16384.0)
"""

from ._core import pwl as _pwl

GnaSlope = _pwl.GnaSlope
SEGMENT_DTYPE = _pwl.SEGMENT_DTYPE
design = _pwl.design
gna_slope = _pwl.gna_slope

__all__ = ["GnaSlope", "SEGMENT_DTYPE", "design", "gna_slope"]
