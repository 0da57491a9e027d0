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


def evaluate_cli(cli, *args, check=True, model=MODEL):
    result = subprocess.run([cli, "evaluate", model, *map(str, args), "--json"], capture_output=True, text=True)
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


@pytest.fixture(scope="module")
def stream_models(tmp_path_factory):
    """The ONNX file imported for one stream and for 4 parallel streams, with the same calibration."""
    import quorvex

    calibration = np.load(os.path.join(DATA, "clips", "clip00_yes.npy"))
    d = tmp_path_factory.mktemp("stream_models")
    paths = {}
    for streams in (1, 4):
        runner, _ = quorvex.import_onnx(os.path.join(DATA, "kws.onnx"), stream=True, calibration=calibration,
                                        streams=streams)
        paths[streams] = str(d / f"kws{streams}.qvm")
        runner.save(paths[streams])
    return paths


def without_model(report):
    return {k: v for k, v in report.items() if k != "model"}


@pytest.mark.parametrize("streams", [1, 4])
def test_a_killed_local_worker_loses_no_file(cli, inputs, tmp_path, stream_models, streams):
    # On a model of parallel streams the worker killed had several files in flight: each goes again alone.
    model = MODEL if streams == 1 else stream_models[streams]
    manifest = tmp_path / "many.txt"
    stream = os.path.join(str(inputs), "stream.npy")
    manifest.write_text("\n".join([stream] * 40))
    _, expected, _ = evaluate_cli(cli, inputs, "--labels", LABELS, "--processes", "1", model=model)
    proc = subprocess.Popen([cli, "evaluate", model, str(manifest), "--labels", LABELS, "--processes", "3", "--json"],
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


def test_parallel_streams_from_python_equal_one_stream(cli, inputs, stream_models):
    # Clips and a long stream, four at a time in one runner: the one-stream model's report, figure for figure.
    options = dict(labels=LABELS, threshold=0.5, smooth=5, reference="ware:GNA_SW")
    one = qe.evaluate(stream_models[1], inputs, **options)
    assert without_model(qe.evaluate(stream_models[4], inputs, **options)) == without_model(one)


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
                                  dashboard_address="127.0.0.1:0", silence_logs=50) as c:
        with distributed.Client(c) as client:
            yield c, client


def test_dask_run_equals_the_local_run(cli, inputs, cluster, stream_models):
    _, local, _ = evaluate_cli(cli, inputs, *STREAM_OPTIONS, "--processes", "2")
    _, client = cluster
    assert qe.evaluate(MODEL, inputs, labels=LABELS, threshold=0.5, smooth=5, client=client) == local
    # A model of parallel streams in Dask batches: the local run of its one-stream twin.
    _, one, _ = evaluate_cli(cli, inputs, *STREAM_OPTIONS, "--reference", "ware:GNA_SW", model=stream_models[1])
    many = qe.evaluate(stream_models[4], inputs, labels=LABELS, threshold=0.5, smooth=5, reference="ware:GNA_SW",
                       client=client)
    assert without_model(many) == without_model(one)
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


def test_one_load_per_worker_equals_a_fresh_load_per_file(inputs):
    # Files one after another on one evaluator (the model loaded once per
    # ware, reset between files) give, file by file, the bytes of a fresh
    # load for each; the stream twice, between clips, and detections on.
    options = qe._options(MODEL, ["GNA_SW", "DNNL"], None, LABELS, "0.5", 5, 0.01, sweep=True)
    tasks, resolved, _ = quorvex_core()._evaluate_plan(options, str(inputs))
    prepared = dict(options, **resolved)
    stream = [t for t in tasks if t[0].endswith("stream.npy")][0]
    order = [stream] + tasks + [stream]
    batch = quorvex_core()._evaluate_batch(prepared, [(i, *t) for i, t in enumerate(order)])
    assert [i for i, _ in batch] == list(range(len(order)))
    for (path, label, marks), (_, once) in zip(order, batch):
        assert once == quorvex_core()._evaluate_file(prepared, path, label, marks), path


def test_one_load_per_worker_equals_a_fresh_load_per_file_frame_mode(cli, tmp_path):
    onnx_dir = os.path.join(os.environ.get("QUORVEX_TEST_DATA", ""), "onnx")
    model = tmp_path / "fg.qvm"
    subprocess.run([cli, "import", os.path.join(onnx_dir, "flatten_gemm.onnx"), "-o", str(model), "--calibration",
                    os.path.join(onnx_dir, "flatten_gemm.cal.npy")], check=True, capture_output=True)
    batch = np.load(os.path.join(onnx_dir, "flatten_gemm.cal.npy"))
    for i in range(3):
        np.save(tmp_path / f"part{i}.npy", batch[i::3])
    options = qe._options(model, ["GNA_SW", "DNNL"], "onnx:" + os.path.join(onnx_dir, "flatten_gemm.onnx"), None,
                          None, 1, 0.01)
    manifest = tmp_path / "list.txt"
    manifest.write_text("\n".join(str(tmp_path / f"part{i}.npy") for i in (2, 0, 1, 2)))
    tasks, resolved, _ = quorvex_core()._evaluate_plan(options, str(manifest))
    prepared = dict(options, **resolved)
    done = quorvex_core()._evaluate_batch(prepared, [(i, *t) for i, t in enumerate(tasks)])
    for (path, label, marks), (_, once) in zip(tasks, done):
        assert once == quorvex_core()._evaluate_file(prepared, path, label, marks), path


def quorvex_core():
    from quorvex import _core
    return _core


def test_non_finite_inputs_cross_the_worker_link_exactly(cli, tmp_path):
    clips = sorted(os.listdir(os.path.join(DATA, "clips")))
    for name in clips[:2]:
        shutil.copy(os.path.join(DATA, "clips", name), tmp_path / name)
    good = np.load(os.path.join(DATA, "clips", clips[0]))
    np.save(tmp_path / "nan.npy", np.full_like(good, np.nan))
    spiked = good.copy()
    spiked[3, 0, 5] = np.inf
    spiked[7, 0, 1] = -np.inf
    np.save(tmp_path / "inf.npy", spiked)
    runs = {}
    for processes in ("1", "3"):
        code, report, stderr = evaluate_cli(cli, tmp_path, "--ware", "GNA_SW", "--ware", "DNNL",
                                            "--processes", processes, check=False)
        assert code == 0, stderr
        assert stderr.count("warning:") == 1 and "2 input files hold NaN or infinite values" in stderr
        runs[processes] = report
    assert runs["1"] == runs["3"]
    files = by_name(runs["1"])
    assert files["nan.npy"]["non_finite_input"] is True and "error" not in files["nan.npy"]
    dnnl = [o for o in files["nan.npy"]["outputs"] if o["ware"] == "DNNL"][0]
    assert dnnl["non_finite_values"] > 0 and dnnl["sqnr_db"] is None   # NaN is no number in JSON
    assert "non_finite_input" not in files[clips[0]]
    assert runs["1"]["totals"]["non_finite_inputs"] == 2


def test_hostile_options_and_files_give_clear_errors(cli, inputs, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    directory = tmp_path / "dir"
    directory.mkdir()
    many = tmp_path / "many_classes.txt"   # 200,000 classes: a per-file error, nothing allocated for them
    many.write_text("classes: " + " ".join(f"c{i}" for i in range(200000)) + "\nclip00_yes.npy c1\n")
    devzero_manifest = tmp_path / "devzero.txt"
    devzero_manifest.write_text("/dev/zero\n" + os.path.join(DATA, "clips", "clip00_yes.npy") + "\n")
    fifo_manifest = tmp_path / "fifo_line.txt"
    fifo_manifest.write_text(f"{fifo}\n")
    clips = os.path.join(DATA, "clips")
    cases = [
        # (inputs, arguments, exit code, fragment of stderr, or of the first file's error)
        (inputs, ["--labels", LABELS, "--threshold", "nan"], 2, "--threshold: 'nan' is not a number"),
        (inputs, ["--labels", LABELS, "--threshold", "inf"], 2, "--threshold: 'inf' is not a number"),
        (inputs, ["--labels", LABELS, "--threshold", "1.5"], 2, "--threshold: 1.5 is outside (0, 1]"),
        (inputs, ["--labels", LABELS, "--threshold", "yes=0.7,maybe=0.9"], 2, "'maybe' is no class of the model"),
        (inputs, ["--labels", LABELS, "--threshold", "_silence_=0.5"], 2, "is not a keyword"),
        (inputs, ["--threshold", "0.5"], 2, "detection needs the class names"),
        (inputs, ["--sweep"], 2, "--sweep: detection needs the class names"),
        (inputs, ["--smooth", "nan"], 2, "--smooth: 'nan' is not a finite number"),
        (inputs, ["--smooth", "0"], 2, "--smooth: 0 is outside [1, 1048576]"),
        (inputs, ["--smooth", str(2 ** 40)], 2, "--smooth:"),
        (inputs, ["--smooth", "2.5"], 2, "--smooth: 2.5 is not a whole number"),
        (inputs, ["--step-ms", "inf"], 2, "--step-ms: 'inf' is not a finite number"),
        (inputs, ["--step-ms", "0"], 2, "--step-ms: 0 is outside (0, 60000]"),
        (inputs, ["--processes", "nan"], 2, "--processes: 'nan' is not a finite number"),
        (inputs, ["--processes", "0"], 2, "--processes: 0 is outside [1, 1024]"),
        (inputs, ["--target-fa-per-hour", "-1"], 2, "--target-fa-per-hour: -1 is outside (0, 1000000]"),
        (inputs, ["--refractory-ms", "nan"], 2, "--refractory-ms: 'nan'"),
        (inputs, ["--labels", LABELS, "--threshold", "0.5", "--target-fa-per-hour", "1"], 2, "not both"),
        (inputs, ["--labels", str(directory)], 2, "is a directory, not a regular file"),
        (inputs, ["--labels", "/dev/zero"], 2, "is a character device, not a regular file"),
        (inputs, ["--labels", str(fifo)], 2, "is a FIFO, not a regular file"),
        (inputs, ["--reference", "onnx:/dev/zero"], 2, "is a character device, not a regular file"),
        (inputs, ["--reference", f"onnx:{fifo}"], 2, "is a FIFO, not a regular file"),
        (fifo, [], 2, "a FIFO, not a regular file"),
        (inputs, ["--scheduler", "tcp://127.0.0.1"], 2, "--scheduler 'tcp://127.0.0.1': expected HOST:PORT"),
        (inputs, ["--scheduler", "tcp://127.0.0.1:99999"], 2, "the port must be a number in 1..65535"),
        (inputs, ["--scheduler", "http://127.0.0.1:8786"], 2, "the scheme must be tcp:// or tls://"),
        (inputs, ["--scheduler", "tcp://a b:8786"], 2, "is not a host name or address"),
        (devzero_manifest, [], 1, "/dev/zero: the input is a character device, not a regular file"),
        (fifo_manifest, [], 1, "the input is a FIFO, not a regular file"),
        (clips, ["--labels", str(many)], 1, "the label file names 200000 classes; output 'y' has 12 values per step"),
    ]
    for source, args, code, fragment in cases:
        result = subprocess.run([cli, "evaluate", MODEL, str(source), *args, "--json"], capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == code, (args, result.returncode, result.stderr)
        if code == 2:
            assert fragment in result.stderr, (args, result.stderr)
        else:
            errors = [f.get("error", "") for f in json.loads(result.stdout)["files"]]
            assert any(fragment in e for e in errors), (args, errors)
    # A FIFO or a directory as the model: refused before any file is run.
    for model, kind in ((fifo, "is a FIFO"), (directory, "is a directory")):
        result = subprocess.run([cli, "evaluate", str(model), str(inputs)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 2 and f"the model {kind}, not a regular file" in result.stderr, result.stderr


def test_detections_words_and_the_sweep_in_the_report(cli, inputs, tmp_path):
    labels = tmp_path / "labels.txt"
    # The stream's loudest stretch (about 3.2 s) marked as a spoken "yes".
    labels.write_text(open(LABELS).read() + "stream.npy yes 3.0 3.4\n")
    curve = tmp_path / "curve.svg"
    plot = tmp_path / "plot.svg"
    _, report, _ = evaluate_cli(cli, inputs, "--labels", labels, "--threshold", "0.3", "--smooth", "5",
                                "--sweep", "--plot-curve", curve, "--plot", plot)
    stream = by_name(report)["stream.npy"]
    assert stream["words"] == [{"keyword": "yes", "start": 3.0, "end": 3.4}]
    detections = stream["outputs"][0]["detections"]
    assert detections and all(set(d) == {"time", "step", "keyword", "score"} for d in detections)
    assert all(abs(d["time"] - d["step"] * 0.01) < 1e-9 and d["score"] >= 0.3 for d in detections)
    totals = {t["ware"]: t for t in report["totals"]["outputs"]}
    assert totals["GNA_SW"]["keyword_targets"] == 11    # ten keyword clips and the marked word
    sweep = {s["ware"]: s for s in report["sweep"]["series"]}
    assert set(sweep) == {"GNA_SW", "reference"}
    overall = sweep["GNA_SW"]["curves"][0]
    assert overall["keyword"] == "all" and overall["targets"] == 11
    assert len(overall["frr"]) == len(report["sweep"]["thresholds"])
    assert [c["keyword"] for c in sweep["GNA_SW"]["curves"][1:]] == ["yes", "no", "up", "down", "left", "right",
                                                                      "on", "off", "stop", "go"]
    assert [p["fa_per_hour"] for p in sweep["GNA_SW"]["operating_points"]] == [0.5, 1.0, 2.0]
    for svg in (curve, plot):
        text = svg.read_text()
        assert text.startswith("<?xml") and "GNA_SW" in text and "reference" in text
    # The text report: operating points for the ware and the reference, the
    # reference's confusion table too, no empty figure.
    text = subprocess.run([cli, "evaluate", MODEL, str(inputs), "--labels", str(labels), "--threshold", "0.3",
                           "--smooth", "5", "--sweep"], capture_output=True, text=True, check=True).stdout
    assert "operating points, GNA_SW y" in text and "operating points, reference y" in text
    assert "confusion, reference y" in text and "keyword accuracy" in text
    assert ":," not in text


def test_python_takes_a_runner_arrays_and_plots(inputs, tmp_path):
    import quorvex

    names = ["clip00_yes.npy", "clip01_no.npy", "stream.npy"]
    arrays = {name: np.load(os.path.join(str(inputs), name)) for name in names}
    runner = quorvex.load(MODEL, ware="GNA_SW")
    plot = tmp_path / "p.svg"
    classes = open(LABELS).readline().split()[1:]
    report = qe.evaluate(runner, arrays, labels={"classes": classes, "clip00_yes": "yes", "clip01_no": "no"},
                         threshold=0.5, smooth=5, plot=plot)
    by_path = qe.evaluate(MODEL, [os.path.join(str(inputs), n) for n in names], labels=LABELS, threshold=0.5,
                          smooth=5)
    assert [f["outputs"] for f in report["files"]] == [f["outputs"] for f in by_path["files"]]
    assert [os.path.basename(f["name"]) for f in report["files"]] == names
    assert plot.read_text().startswith("<?xml")
    for bad, error in (({"smooth": 2 ** 40}, ValueError), ({"smooth": "5"}, TypeError),
                       ({"step_seconds": float("nan")}, ValueError), ({"threshold": "x"}, ValueError)):
        with pytest.raises(error):
            qe.evaluate(MODEL, inputs, labels=LABELS, **bad)


def test_dask_with_relative_paths(cli, cluster, tmp_path):
    # The tool started in a directory of its own with relative paths; the
    # workers' working directory is another.
    work = tmp_path / "work"
    (work / "in").mkdir(parents=True)
    shutil.copy(MODEL, work / "model.qvm")
    shutil.copy(LABELS, work / "labels.txt")
    shutil.copytree(os.path.join(DATA, "reference"), work / "ref")
    for name in sorted(os.listdir(os.path.join(DATA, "clips")))[:4]:
        shutil.copy(os.path.join(DATA, "clips", name), work / "in" / name)
    args = ["evaluate", "model.qvm", "in", "--labels", "labels.txt", "--reference", "ref", "--json"]
    local = subprocess.run([cli, *args, "--processes", "1"], cwd=work, capture_output=True, text=True, check=True)
    dask = subprocess.run([cli, *args, "--scheduler", cluster[0].scheduler_address], cwd=work, capture_output=True,
                          text=True, timeout=120)
    assert dask.returncode == 0, dask.stderr
    expected = json.loads(local.stdout)
    got = json.loads(dask.stdout)
    assert got["totals"] == expected["totals"] and got["totals"]["failed"] == 0
    assert [os.path.basename(f["name"]) for f in got["files"]] == [os.path.basename(f["name"]) for f in expected["files"]]


def test_dask_worker_without_the_package_gets_a_hint(cli, tmp_path):
    """A scheduler and a worker started without PYTHONPATH (so without quorvex), on loopback."""
    if distributed is None:
        pytest.skip("Dask's distributed is not installed (apt-get install python3-distributed)")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if subprocess.run(["/usr/bin/python3", "-c", "import quorvex"], env=env, cwd=tmp_path,
                      capture_output=True).returncode == 0:
        pytest.skip("quorvex is installed for this interpreter: every worker has it")
    log = open(tmp_path / "scheduler.log", "w+")
    processes = [subprocess.Popen(["/usr/bin/python3", "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", "0", "--dashboard-address", "127.0.0.1:0"],
                                  env=env, cwd=tmp_path, stdout=log, stderr=subprocess.STDOUT)]
    try:
        address = None
        deadline = time.time() + 30
        while address is None and time.time() < deadline:
            time.sleep(0.2)
            log.seek(0)
            found = [line.split("Scheduler at:")[1].strip() for line in log if "Scheduler at:" in line]
            address = found[0] if found else None
        assert address and address.startswith("tcp://127.0.0.1:"), "the scheduler did not start"
        processes.append(subprocess.Popen(["/usr/bin/python3", "-m", "distributed.cli.dask_worker", address,
                                           "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0",
                                           "--nworkers", "1", "--nthreads", "1"],
                                          env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(1, timeout=30)
        clips = os.path.join(DATA, "clips")
        result = subprocess.run([cli, "evaluate", MODEL, clips, "--scheduler", address, "--json"],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 1
        hint = "install the quorvex package on every Dask worker (pip install"
        assert hint in result.stderr and result.stderr.count(hint) == 1
        assert all(hint in f["error"] for f in json.loads(result.stdout)["files"])
    finally:
        for p in reversed(processes):
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        log.close()


def test_dask_batch_that_fails_is_retried_file_by_file(cluster, tmp_path, monkeypatch):
    # The model disappears between the plan and the tasks: every batch
    # fails on the workers; its files are tried alone, then reported one by one.
    _, client = cluster
    model = tmp_path / "gone.qvm"
    shutil.copy(MODEL, model)
    plan = qe._core._evaluate_plan

    def plan_then_remove(options, inputs):
        out = plan(options, inputs)
        os.remove(model)
        return out

    monkeypatch.setattr(qe._core, "_evaluate_plan", plan_then_remove)
    report = qe.evaluate(model, os.path.join(DATA, "clips"), client=client, retries=0)
    assert len(report["files"]) == 12 and report["totals"]["failed"] == 12
    assert all("the Dask task failed: ValueError" in f["error"] and "gone.qvm" in f["error"] for f in report["files"])


def test_a_npy_header_is_checked_before_its_payload_is_read(cli, tmp_path):
    # A sparse 3.2 GB file whose header announces a shape the model does not
    # take, and a file shorter than its header says: both refused unread
    # (outside sanitizer builds, under a 2 GB address-space limit).
    import resource

    with open(tmp_path / "big.npy", "wb") as fh:
        np.lib.format.write_array_header_1_0(fh, {"descr": "<f4", "fortran_order": False, "shape": (25000000, 1, 32)})
        size = fh.tell() + 25000000 * 32 * 4
    os.truncate(tmp_path / "big.npy", size)
    with open(tmp_path / "short.npy", "wb") as fh:
        np.lib.format.write_array_header_1_0(fh, {"descr": "<f4", "fortran_order": False, "shape": (98, 1, 40)})
        fh.write(b"\0" * 100)
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "") or "asan" in cli

    def limit():
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    result = subprocess.run([cli, "evaluate", MODEL, str(tmp_path), "--processes", "1", "--json"],
                            capture_output=True, text=True, timeout=60, preexec_fn=limit)
    assert result.returncode == 1, result.stderr
    errors = {os.path.basename(f["name"]): f["error"] for f in json.loads(result.stdout)["files"]}
    assert "the array is (25000000, 1, 32) of float32" in errors["big.npy"]
    assert "the header announces (98, 1, 40) (15680 bytes of data), the file holds 100" in errors["short.npy"]
