"""The graph builder: streaming graphs in logical terms.

    g = quorvex.builder.GraphBuilder("net")
    x = g.input("x", (1, 40, 8), scale=quorvex.builder.scale_for_range(4.0))
    h = g.conv1d("c1", g.pad("p1", x, 1, 1), out_channels=16, kernel=3, weights=w,
                 activation="relu", out_scale=2048.0)
    runner = g.build("GNA_SW")
    quorvex.builder.write_tensor(runner, "x", frame)
    runner.execute("GNA2")
    y = quorvex.builder.read_tensor(runner, h.name)

2-D feature maps (Map: a list of frames) come from frames() and go through conv2d, pool2d and
the means:

    m = g.frames("x", g.input("x", (49, 10, 1), scale=...))
    m = g.conv2d("c1", m, out_channels=64, weights=w1, kernel_frames=10, kernel_positions=4,
                 stride_frames=2, stride_positions=2, activation="relu", out_scale=...)
    y = g.mean("avg", m)
"""

from ._core import builder as _builder

GraphBuilder = _builder.GraphBuilder
Tensor = _builder.Tensor
Map = _builder.Map
scale_for_range = _builder.scale_for_range
write_tensor = _builder.write_tensor
read_tensor = _builder.read_tensor
read_tensor_int = _builder.read_tensor_int

__all__ = ["GraphBuilder", "Tensor", "Map", "scale_for_range", "write_tensor", "read_tensor", "read_tensor_int"]
