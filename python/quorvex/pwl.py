"""Piecewise-linear activation tables for the accelerator.

design(kind, in_scale, out_scale, **params) designs the 16-bit segment table of an
activation; the result (fields x_base, y_base, slope) is the content of a PWL tensor::

    runner.tensor("sigmoid_table", "GNA2")[:] = quorvex.pwl.design("sigmoid", 2048.0, 16384.0)

evaluate(table, x) gives the table's output under the accelerator's arithmetic, measure(...)
the design with the error figures `quorvex pwl` prints, and plot(..., path) writes the plot of
`quorvex pwl --svg`.
"""

import os

from ._core import pwl as _pwl

GnaSlope = _pwl.GnaSlope
SEGMENT_DTYPE = _pwl.SEGMENT_DTYPE
design = _pwl.design
gna_slope = _pwl.gna_slope
evaluate = _pwl.evaluate
measure = _pwl.measure


def plot(kind, in_scale, out_scale, path, range=None, **params):
    """Writes the SVG plot `quorvex pwl --svg` writes for the same design to `path` (the real
    function and the table's output over the input range, the segment starts marked) and
    returns measure()'s dict. A path that cannot be written raises the OSError of open()."""
    svg, report = _pwl._plot_svg(kind, in_scale, out_scale, range, **params)
    with open(os.fspath(path), "wb") as file:
        file.write(svg)
    return report


__all__ = ["GnaSlope", "SEGMENT_DTYPE", "design", "evaluate", "gna_slope", "measure", "plot"]
