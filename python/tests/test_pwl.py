"""quorvex.pwl: the 16-bit segment tables, as `quorvex pwl` designs them."""

import json
import subprocess

import numpy as np
import pytest

import quorvex

KINDS = [
    ("sigmoid", {}, []),
    ("tanh", {}, []),
    ("leaky_relu", {"negative_slope": 0.05}, ["--param", "0.05"]),
    ("exp", {}, []),
    ("log", {}, []),
    ("softsign", {}, []),
    ("pow", {"exponent": 2.0, "scale": 0.5}, ["--param", "2,0.5"]),
    ("tanh_fitted", {}, []),
    ("silu", {}, []),
    ("elu", {"alpha": 0.5}, ["--param", "0.5"]),
]


@pytest.mark.parametrize("kind,params,cli_params", KINDS, ids=[k[0] for k in KINDS])
def test_design_matches_the_command_line(cli, kind, params, cli_params):
    table = quorvex.pwl.design(kind, 2048.0, 16384.0, **params)
    printed = subprocess.run([cli, "pwl", "--kind", kind, "--in-scale", "2048", "--out-scale", "16384", "--json"]
                             + cli_params, check=True, capture_output=True, text=True).stdout
    expected = [(s["x_base"], s["y_base"], s["slope"]) for s in json.loads(printed)["segments"]]
    assert table.dtype == quorvex.pwl.SEGMENT_DTYPE and table.dtype.itemsize == 8
    assert [tuple(int(v) for v in segment) for segment in table] == expected


def test_sign_table_is_exact():
    table = quorvex.pwl.design("Sign", 1.0, 100.0)  # names as --kind takes them, any case
    assert table.tolist() == [(-2147483648, -100, 0), (-4, 0, 0), (4, 100, 0)]


GNA_SLOPES = [(1.0, 256, 0, 256), (0.001, 16777216, 2, 16777), (0.000001, 4294967296, 3, 4295)]


@pytest.mark.parametrize("slope,scale,index,segment_slope", GNA_SLOPES)
def test_gna_slope(slope, scale, index, segment_slope):
    s = quorvex.pwl.gna_slope(slope, 1.0, 1.0)
    assert (s.slope, s.scale, s.scale_index) == (pytest.approx(slope), scale, index)
    assert round(s.slope * s.scale) == segment_slope


BAD_DESIGNS = [
    ("unknown kind", ("swish", 1.0, 1.0), {}, "kind: unknown kind 'swish'"),
    ("zero scale", ("sigmoid", 0.0, 1.0), {}, "in_scale and out_scale must be positive"),
    ("parameter of another kind", ("sigmoid", 1.0, 1.0), {"exponent": 2.0}, "kind sigmoid takes no parameter 'exponent'"),
    ("pow without exponent", ("pow", 1.0, 1.0), {}, "pow: the exponent parameter is required"),
]


@pytest.mark.parametrize("what,args,params,message", BAD_DESIGNS, ids=[c[0] for c in BAD_DESIGNS])
def test_bad_designs_are_value_errors(what, args, params, message):
    with pytest.raises(ValueError) as error:
        quorvex.pwl.design(*args, **params)
    assert str(error.value).startswith(message)
