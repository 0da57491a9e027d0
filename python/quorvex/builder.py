"""The graph builder: streaming graphs in logical terms.

    g = quorvex.builder.GraphBuilder("net")
    x = g.input("x", (1, 40, 8), scale=quorvex.builder.scale_for_range(4.0))
    h = g.conv1d("c1", g.pad("p1", x, 1, 1), out_channels=16, kernel=3, weights=w,
                 activation="relu", out_scale=2048.0)
    runner = g.build("GNA_SW")
    quorvex.builder.write_tensor(runner, "x", frame)
    runner.execute("GNA2")
    y = quorvex.builder.read_tensor(runner, h.name)
"""

from ._core import builder as _builder

GraphBuilder = _builder.GraphBuilder
Tensor = _builder.Tensor
scale_for_range = _builder.scale_for_range
write_tensor = _builder.write_tensor
read_tensor = _builder.read_tensor
read_tensor_int = _builder.read_tensor_int

__all__ = ["GraphBuilder", "Tensor", "scale_for_range", "write_tensor", "read_tensor", "read_tensor_int"]
