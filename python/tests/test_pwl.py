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


@pytest.mark.parametrize("kind,params,cli_params", KINDS[:3] + KINDS[-1:], ids=[k[0] for k in KINDS[:3] + KINDS[-1:]])
def test_measure_evaluate_and_plot_give_what_the_command_line_prints(cli, tmp_path, kind, params, cli_params):
    args = [cli, "pwl", "--kind", kind, "--in-scale", "2048", "--out-scale", "16384", "--range", "-3,3",
            "--svg", str(tmp_path / "cli.svg"), "--json"] + cli_params
    printed = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    report = quorvex.pwl.plot(kind, 2048.0, 16384.0, tmp_path / "py.svg", range=(-3, 3), **params)
    assert (tmp_path / "py.svg").read_bytes() == (tmp_path / "cli.svg").read_bytes()
    assert report["error"] == pytest.approx(printed["error"], rel=1e-8)  # the JSON prints 9 digits
    assert list(report["range"]) == printed["range"]
    assert report == {**quorvex.pwl.measure(kind, 2048.0, 16384.0, range=(-3, 3), **params), "table": report["table"]}
    table = report["table"]
    # The worst input's output, by the accelerator's arithmetic, is off by the reported error.
    worst = report["error"]["at_input"]
    real = quorvex.pwl.evaluate(table, np.array([worst]), in_scale=2048.0, out_scale=16384.0)
    integer = quorvex.pwl.evaluate(table, np.array([int(np.rint(worst * 2048.0))]))
    assert integer.dtype == np.int16 and real[0] == integer[0] / 16384.0
    # Every segment's start gives its y_base.
    starts = table["x_base"] & ~3
    assert list(quorvex.pwl.evaluate(table, starts)) == list(table["y_base"])


def test_pwl_evaluate_and_plot_refuse_bad_arguments(tmp_path):
    table = quorvex.pwl.design("sigmoid", 2048.0, 16384.0)
    cases = [
        (lambda: quorvex.pwl.evaluate(np.zeros(3), [0]), ValueError, "table: an array of quorvex.pwl.SEGMENT_DTYPE"),
        (lambda: quorvex.pwl.evaluate(table, [2 ** 40]), OverflowError, "x: 1099511627776 is outside"),
        (lambda: quorvex.pwl.evaluate(table, [0.5], in_scale=2.0), ValueError, "in_scale and out_scale: both"),
        (lambda: quorvex.pwl.measure("sigmoid", 2048.0, 16384.0, range=(1, 0)), ValueError, "range: (low, high)"),
        (lambda: quorvex.pwl.plot("sigmoid", 2048.0, 16384.0, tmp_path), IsADirectoryError, str(tmp_path)),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as error:
            call()
        assert text in str(error.value)
