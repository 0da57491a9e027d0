"""quorvex evaluate and quorvex.evaluate on the keyword-spotting example's
fixtures (tests/data/evaluate: its trained model as ONNX and imported, a few
held-out clips with labels, a stretch of a negative stream and PyTorch's
outputs for the clips):
one process against several, the Dask run against the local one (also with
a worker killed during the run), and the bad inputs."""

import json
import os
import shutil
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import quorvex.evaluate as qe

DATA = os.path.join(os.environ.get("QUORVEX_TEST_DATA", ""), "evaluate")
MODEL = os.path.join(DATA, "kws.qvm")
LABELS = os.path.join(DATA, "labels.txt")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """The clips and the stream in one directory."""
    if not os.path.exists(MODEL):
        pytest.skip(f"no fixtures in {DATA}")
    d = tmp_path_factory.mktemp("inputs")
    for sub in ("clips", "streams"):
        for name in sorted(os.listdir(os.path.join(DATA, sub))):
            shutil.copy(os.path.join(DATA, sub, name), d / name)
    return d


def evaluate_cli(cli, *args, check=True):
    result = subprocess.run([cli, "evaluate", MODEL, *map(str, args), "--json"], capture_output=True, text=True)
    if check:
        assert result.returncode == 0, result.stderr
    return result.returncode, json.loads(result.stdout) if result.stdout else None, result.stderr


STREAM_OPTIONS = ("--labels", LABELS, "--threshold", "0.5", "--smooth", "5")


def by_name(report):
    return {os.path.basename(f["name"]): f for f in report["files"]}


def test_one_process_and_several_agree_file_by_file(cli, inputs):
    _, one, _ = evaluate_cli(cli, inputs, *STREAM_OPTIONS, "--processes", "1")
    _, three, _ = evaluate_cli(cli, inputs, *STREAM_OPTIONS, "--processes", "3")
    assert one["files"] == three["files"]
    assert one["totals"] == three["totals"]
    assert len(one["files"]) == len(os.listdir(inputs)) and one["totals"]["failed"] == 0
    totals = {t["ware"]: t for t in one["totals"]["outputs"]}
    # The example's model on the accelerator ware: close to the CPU's floats,
    # every clip's decision the same, the labels mostly right.
    assert totals["GNA_SW"]["sqnr_db"] > 30
    assert totals["GNA_SW"]["decision_agreement"] == 1.0
    assert totals["reference"]["accuracy"] >= 0.75
    assert totals["GNA_SW"]["stream_hours"] > 0 and totals["GNA_SW"]["false_alarms"] >= 0
    stream = by_name(one)["stream.npy"]
    assert stream["label"] is None and all("detections" in o for o in stream["outputs"])


def test_reference_directory_and_wares(cli, inputs, tmp_path):
    # PyTorch's outputs as the reference; DNNL and GNA_SW both evaluated.
    clips = os.path.join(DATA, "clips")
    _, report, _ = evaluate_cli(cli, clips, "--labels", LABELS, "--ware", "GNA_SW", "--ware", "DNNL",
                                "--reference", os.path.join(DATA, "reference"))
    totals = {t["ware"]: t for t in report["totals"]["outputs"]}
    assert set(totals) == {"GNA_SW", "DNNL", "reference"}
    assert totals["DNNL"]["sqnr_db"] > 60          # the CPU ware computes in float
    assert totals["GNA_SW"]["sqnr_db"] > 30
    # The ONNX file through the importer's float reference: PyTorch's outputs again.
    _, onnx_report, _ = evaluate_cli(cli, clips, "--labels", LABELS, "--ware", "GNA_SW", "--ware", "DNNL",
                                     "--reference", "onnx:" + os.path.join(DATA, "kws.onnx"))
    onnx_totals = {t["ware"]: t for t in onnx_report["totals"]["outputs"]}
    assert onnx_totals["DNNL"]["sqnr_db"] > 60
    assert abs(onnx_totals["GNA_SW"]["sqnr_db"] - totals["GNA_SW"]["sqnr_db"]) < 1
    assert onnx_totals["reference"]["accuracy"] == totals["reference"]["accuracy"]
    svg = tmp_path / "plot.svg"
    subprocess.run([cli, "evaluate", MODEL, str(inputs), *STREAM_OPTIONS, "--plot", str(svg)], check=True,
                   capture_output=True)
    assert svg.read_text().lstrip().startswith("<") and "reference" in svg.read_text()


def test_bad_inputs_are_named_and_the_run_goes_on(cli, inputs, tmp_path):
    clips = sorted(os.listdir(os.path.join(DATA, "clips")))
    good = os.path.join(DATA, "clips", clips[0])
    (tmp_path / "garbage.npy").write_bytes(b"\x93NUMPY not really")
    np.save(tmp_path / "narrow.npy", np.zeros((20, 1, 32), np.float32))      # 32 features, the model takes 40
    np.save(tmp_path / "flat.npy", np.zeros((), np.float32))
    labelled = tmp_path / "odd_label.npy"
    shutil.copy(good, labelled)
    labels = tmp_path / "labels.txt"
    labels.write_text(open(LABELS).read() + "odd_label.npy 99\nno_class.npy\n")
    manifest = tmp_path / "manifest.txt"
    manifest.write_text("\n".join([good, "missing.npy", "garbage.npy", "narrow.npy", "flat.npy",
                                   "odd_label.npy", "# a comment", ""]))
    for processes in ("1", "2"):
        code, report, stderr = evaluate_cli(cli, manifest, "--labels", labels, "--processes", processes,
                                            check=False)
        assert code == 1 and "some inputs failed" in stderr
        files = by_name(report)
        assert list(files) == [clips[0], "missing.npy", "garbage.npy", "narrow.npy", "flat.npy", "odd_label.npy"]
        assert "error" not in files[clips[0]]
        errors = {name: f.get("error", "") for name, f in files.items()}
        assert "missing.npy" in errors["missing.npy"]
        assert errors["garbage.npy"]
        assert "(20, 1, 32)" in errors["narrow.npy"]
        assert errors["flat.npy"]
        # A label naming no class is the label file's error; the file runs unlabelled.
        assert "error" not in files["odd_label.npy"] and files["odd_label.npy"]["label"] is None
        assert any("odd_label.npy" in e and "'99'" in e for e in report["label_errors"])
        assert any("expected FILE CLASS" in e for e in report["label_errors"])
        assert report["totals"]["failed"] == 4 and report["failed"] is True
    # A label file whose classes do not fit the model's outputs.
    few = tmp_path / "few.txt"
    few.write_text("classes: yes no\n" + f"{clips[0]} yes\n")
    code, report, _ = evaluate_cli(cli, os.path.join(DATA, "clips"), "--labels", few, check=False)
    assert code == 1 and "names 2 classes" in by_name(report)[clips[0]]["error"]
    # Usage errors: exit 2, nothing evaluated.
    for args in (["--reference", "ware:CPU"], ["--reference", str(tmp_path / "nowhere")],
                 ["--reference", "onnx:" + str(tmp_path / "none.onnx")], ["--threshold", "2"]):
        result = subprocess.run([cli, "evaluate", MODEL, str(inputs), *args], capture_output=True, text=True)
        assert result.returncode == 2, (args, result.stderr)


def test_a_killed_local_worker_loses_no_file(cli, inputs, tmp_path):
    manifest = tmp_path / "many.txt"
    stream = os.path.join(str(inputs), "stream.npy")
    manifest.write_text("\n".join([stream] * 40))
    _, expected, _ = evaluate_cli(cli, inputs, "--labels", LABELS, "--processes", "1")
    proc = subprocess.Popen([cli, "evaluate", MODEL, str(manifest), "--labels", LABELS, "--processes", "3", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    killed = None
    deadline = time.time() + 30
    while killed is None and time.time() < deadline and proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as fh:
                children = [int(p) for p in fh.read().split()]
        except OSError:
            children = []
        if len(children) >= 3:
            time.sleep(0.2)
            killed = children[0]
            try:
                os.kill(killed, signal.SIGKILL)
            except ProcessLookupError:
                killed = None
        time.sleep(0.01)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    report = json.loads(out)
    assert killed is not None, "no worker to kill"
    assert len(report["files"]) == 40 and report["totals"]["failed"] == 0
    reference = by_name(expected)["stream.npy"]
    assert all(f == reference for f in report["files"])


def test_python_without_a_client_equals_the_tool(cli, inputs):
    _, tool, _ = evaluate_cli(cli, inputs, *STREAM_OPTIONS)
    report = qe.evaluate(MODEL, inputs, labels=LABELS, threshold=0.5, smooth=5)
    assert report == tool


try:
    import distributed
except ImportError:
    distributed = None


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes on the loopback interface, started here."""
    if distributed is None:
        pytest.skip("Dask's distributed is not installed (apt-get install python3-distributed)")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50) as c:
        with distributed.Client(c) as client:
            yield c, client


def test_dask_run_equals_the_local_run(cli, inputs, cluster):
    _, local, _ = evaluate_cli(cli, inputs, *STREAM_OPTIONS, "--processes", "2")
    _, client = cluster
    assert qe.evaluate(MODEL, inputs, labels=LABELS, threshold=0.5, smooth=5, client=client) == local
    # The tool's --scheduler runs the same through python3 -m quorvex.evaluate.
    _, through_tool, _ = evaluate_cli(cli, inputs, *STREAM_OPTIONS, "--scheduler", cluster[0].scheduler_address)
    assert through_tool == local


def test_dask_worker_killed_during_the_run(cli, inputs, cluster, tmp_path):
    c, client = cluster
    manifest = tmp_path / "many.txt"
    names = sorted(os.listdir(inputs))
    entries = [os.path.join(str(inputs), names[i % len(names)]) for i in range(60)]
    manifest.write_text("\n".join(entries))
    _, local, _ = evaluate_cli(cli, inputs, "--labels", LABELS, "--processes", "1")
    expected = by_name(local)

    def finished(dask_scheduler):
        return sum(1 for ts in dask_scheduler.tasks.values() if ts.state == "memory")

    killed = []

    def killer():
        deadline = time.time() + 60
        while time.time() < deadline:
            if client.run_on_scheduler(finished) >= 3:
                pids = [p for p in client.run(os.getpid).values()]
                os.kill(pids[0], signal.SIGKILL)
                killed.append(pids[0])
                return
            time.sleep(0.005)

    thread = threading.Thread(target=killer)
    thread.start()
    report = qe.evaluate(MODEL, manifest, labels=LABELS, client=client)
    thread.join()
    assert killed, "no worker was killed"
    assert len(report["files"]) == 60 and report["totals"]["failed"] == 0
    for entry, path in zip(report["files"], entries):
        assert entry == dict(expected[os.path.basename(path)], name=path)


def test_frame_mode_model_against_its_onnx_file(cli, tmp_path):
    # A frame-mode import (Flatten + Gemm): each step of a file is one inference.
    onnx_dir = os.path.join(os.environ.get("QUORVEX_TEST_DATA", ""), "onnx")
    model = tmp_path / "fg.qvm"
    subprocess.run([cli, "import", os.path.join(onnx_dir, "flatten_gemm.onnx"), "-o", str(model), "--calibration",
                    os.path.join(onnx_dir, "flatten_gemm.cal.npy")], check=True, capture_output=True)
    (tmp_path / "in").mkdir()
    shutil.copy(os.path.join(onnx_dir, "flatten_gemm.cal.npy"), tmp_path / "in" / "batch.npy")
    result = subprocess.run([cli, "evaluate", str(model), str(tmp_path / "in"), "--ware", "GNA_SW", "--ware", "DNNL",
                             "--reference", "onnx:" + os.path.join(onnx_dir, "flatten_gemm.onnx"), "--json"],
                            capture_output=True, text=True, check=True)
    totals = {t["ware"]: t for t in json.loads(result.stdout)["totals"]["outputs"]}
    assert totals["DNNL"]["sqnr_db"] > 60 and totals["GNA_SW"]["sqnr_db"] > 30
    assert totals["DNNL"]["top1_agreement"] == 1.0
