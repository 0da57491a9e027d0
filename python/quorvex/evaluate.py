"""A model over many .npy inputs, file by file, on a Dask cluster or here.

The per-file evaluation and the report are the library's own (the same as
``quorvex evaluate``): each Dask task takes a batch of files, loads the model
once and starts every file from the model's initial state; results are
gathered by file, so a batch whose worker died is run again elsewhere and each
file counted once. Without a client the files are evaluated one after another
in this process.

    import distributed, quorvex.evaluate
    client = distributed.Client("tcp://127.0.0.1:8786")
    report = quorvex.evaluate.evaluate("kws.qvm", "eval/test", labels="eval/test/labels.txt",
                                       client=client)
    print(report["totals"]["outputs"][0]["accuracy"])

As a program (what ``quorvex evaluate --scheduler ADDRESS`` runs)::

    python3 -m quorvex.evaluate MODEL INPUTS --scheduler ADDRESS [--ware W]... [--json] ...
"""
import argparse
import json
import os
import re
import sys
import tempfile
import warnings

from . import _core

__all__ = ["evaluate", "main"]

_WORKER_HINT = "install the quorvex package on every Dask worker (pip install quorvex, or PYTHONPATH naming it)"


def _absolute(path):
    return None if path is None else os.path.abspath(os.fspath(path))


def _reference(reference):
    if reference is None:
        return None
    reference = os.fspath(reference)
    if reference.startswith("onnx:"):
        return "onnx:" + os.path.abspath(reference[5:])
    if reference.startswith("ware:"):
        return reference
    return os.path.abspath(reference)


def _options(model, wares, reference, labels, threshold, smooth, step_seconds, sweep=False,
             target_fa_per_hour=None, refractory_ms=500.0, hit_window_ms=1000.0):
    if isinstance(wares, str):
        wares = [wares]
    return {
        "model": _absolute(model),
        "wares": list(wares or []),
        "reference": _reference(reference),
        "labels": _absolute(labels),
        "threshold": threshold,
        "smooth": smooth,
        "step_seconds": step_seconds,
        "sweep": bool(sweep),
        "target_fa_per_hour": target_fa_per_hour,
        "refractory_ms": refractory_ms,
        "hit_window_ms": hit_window_ms,
    }


def _evaluate_batch(options, batch):
    """Files on a worker, the model loaded once: [(index, the file's result as bytes)]."""
    return _core._evaluate_batch(options, batch)


def _is_missing_package(error):
    return isinstance(error, ImportError) and "quorvex" in str(error)


def _batches(tasks, client, streams=1):
    """Tasks in batches: a few per worker thread, so that every worker loads the model a few times
    at most while a lost worker costs little to redo; on a model of B parallel streams at least B
    files a batch (when there are as many), one per stream."""
    try:
        slots = max(1, sum(client.nthreads().values()))
    except Exception:  # an old or odd client: one batch per file
        slots = len(tasks)
    size = max(1, min(64, -(-len(tasks) // (4 * slots))))
    if streams > 1:
        size = max(size, min(streams, -(-len(tasks) // slots)))
    return [tasks[i:i + size] for i in range(0, len(tasks), size)]


def _run(options, inputs, client, json_report, retries):
    tasks, resolved, label_errors = _core._evaluate_plan(options, os.path.abspath(os.fspath(inputs)))
    if not tasks:
        raise ValueError(f"{inputs}: no .npy inputs")
    task_options = dict(options, **resolved)
    indexed = [(i, path, label, marks) for i, (path, label, marks) in enumerate(tasks)]
    results = [None] * len(tasks)
    if client is None:
        for index, result in _evaluate_batch(task_options, indexed):
            results[index] = result
    else:
        from distributed import as_completed

        batches = _batches(indexed, client, int(resolved.get("streams", 1)))
        futures = client.map(_evaluate_batch, [task_options] * len(batches), batches, pure=False, retries=retries)
        where = {future.key: batch for future, batch in zip(futures, batches)}
        hinted = False
        pending = as_completed(futures)
        for future in pending:
            try:
                done = future.result()
            except Exception as error:  # a batch that failed on every try
                batch = where[future.key]
                if len(batch) > 1 and not _is_missing_package(error):
                    # One file may be what kills its workers: the batch's files again one by one,
                    # so that the others are evaluated and only that file fails.
                    alone = [[t] for t in batch]
                    for single, task in zip(client.map(_evaluate_batch, [task_options] * len(alone), alone,
                                                       pure=False, retries=retries), alone):
                        where[single.key] = task
                        pending.add(single)
                    continue
                if _is_missing_package(error):
                    text = f"the Dask worker cannot import quorvex: {_WORKER_HINT}"
                    if not hinted:
                        print(f"quorvex: {text}", file=sys.stderr)
                        hinted = True
                else:
                    text = f"the Dask task failed: {type(error).__name__}: {error}"
                done = [(i, _core._evaluate_error(path, label, text)) for i, path, label, _ in batch]
            for index, result in done:
                if results[index] is None:
                    results[index] = result
    text, failed, non_finite = _core._evaluate_report(task_options, results, label_errors, json_report)
    if non_finite:
        warnings.warn(f"{non_finite} input file{'s hold' if non_finite > 1 else ' holds'} NaN or infinite values "
                      "(the accelerator saturates them, the CPU passes them on)", RuntimeWarning, stacklevel=3)
    return text, failed, tasks, results, label_errors, task_options


def _default_plot_files(tasks, report):
    files = report.get("files", []) if report else [None] * len(tasks)
    ok = [path for (path, _, _), entry in zip(tasks, files) if entry is None or "error" not in entry]
    streams = [path for (path, label, _) in tasks if label < 0 and path in ok]
    return streams[:4] or ok[:1]


class _Staged:
    """What evaluate() writes to a temporary directory: a Runner's model file, arrays as .npy files,
    a labels dict as a label file."""

    def __init__(self):
        self._dir = None

    def path(self, name):
        if self._dir is None:
            self._dir = tempfile.TemporaryDirectory(prefix="quorvex-evaluate-")
        return os.path.join(self._dir.name, name)

    def close(self):
        if self._dir is not None:
            self._dir.cleanup()


def _stage_model(model, staged):
    if hasattr(model, "save") and hasattr(model, "outputs"):
        path = staged.path("model.qvm")
        model.save(path)
        return path
    if not isinstance(model, (str, os.PathLike)):
        raise TypeError(f"model must be a Runner or a model file's path, not {type(model).__name__}")
    return model


def _stage_inputs(inputs, staged):
    import numpy as np

    if isinstance(inputs, (str, os.PathLike)):
        return inputs
    if isinstance(inputs, np.ndarray):
        raise TypeError("inputs: give a list or dict of arrays (each one file), or a directory or manifest")
    items = inputs.items() if isinstance(inputs, dict) else enumerate(inputs)
    lines = []
    for key, item in items:
        if isinstance(item, (str, os.PathLike)):
            lines.append(os.path.abspath(os.fspath(item)))
            continue
        if not isinstance(item, np.ndarray):
            raise TypeError(f"inputs[{key!r}] must be an array or a path, not {type(item).__name__}")
        name = str(key) if isinstance(inputs, dict) else f"input{key:05d}"
        if not re.fullmatch(r"[A-Za-z0-9._-]+", name) or name.startswith("."):
            raise ValueError(f"inputs: {name!r} is not usable as a file name")
        if not name.endswith(".npy"):
            name += ".npy"
        path = staged.path(name)
        np.save(path, np.ascontiguousarray(item, dtype=np.float32))
        lines.append(path)
    if not lines:
        raise ValueError("inputs: no arrays or paths")
    manifest = staged.path("inputs.txt")
    with open(manifest, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    return manifest


def _stage_labels(labels, staged):
    if labels is None or isinstance(labels, (str, os.PathLike)):
        return labels
    if not isinstance(labels, dict):
        raise TypeError(f"labels must be a label file's path or a dict, not {type(labels).__name__}")
    path = staged.path("labels.txt")
    with open(path, "w") as fh:
        classes = labels.get("classes")
        if classes:
            fh.write("classes: " + " ".join(map(str, classes)) + "\n")
        for name, value in labels.items():
            if name == "classes":
                continue
            name = os.path.basename(str(name))
            if not name.endswith(".npy"):
                name += ".npy"
            if isinstance(value, (list, tuple)):  # marked words: [(keyword, start, end), ...]
                for keyword, start, end in value:
                    fh.write(f"{name} {keyword} {float(start)!r} {float(end)!r}\n")
            else:
                fh.write(f"{name} {value}\n")
    return path


def evaluate(model, inputs, wares=None, reference=None, labels=None, threshold=None, smooth=1,
             step_seconds=0.01, client=None, retries=2, sweep=False, target_fa_per_hour=None,
             refractory_ms=500.0, hit_window_ms=1000.0, plot=None, plot_files=None, plot_curve=None):
    """Evaluates MODEL over INPUTS.

    model: a model file's path or a Runner (saved to a temporary file for the evaluation);
    inputs: a directory of .npy files, a manifest, or a list (or dict by name) of arrays or paths;
    wares: the wares to run (default ["GNA_SW"]); reference: "ware:W" (default "ware:DNNL"),
    "onnx:FILE" or a directory of reference .npy files; labels: a label file ("classes: ...",
    "FILE CLASS" and "FILE KEYWORD START END" lines) or a dict {"classes": [...], name: class or
    [(keyword, start, end), ...]}; threshold ("T" or "yes=0.7,no=0.9", or a number) and smooth:
    keyword detection on the smoothed softmax of each step; sweep / target_fa_per_hour: operating
    points over thresholds; plot, plot_curve: SVG files to write (plot_files: the inputs to plot);
    client: a distributed.Client, or None to run here. Paths are made absolute before they go to
    workers. Returns the report as ``quorvex evaluate --json`` prints it (a dict).
    """
    staged = _Staged()
    try:
        model = _stage_model(model, staged)
        inputs = _stage_inputs(inputs, staged)
        labels = _stage_labels(labels, staged)
        options = _options(model, wares, reference, labels, threshold, smooth, step_seconds, sweep or plot_curve,
                           target_fa_per_hour, refractory_ms, hit_window_ms)
        text, _, tasks, results, label_errors, task_options = _run(options, inputs, client, True, retries)
        report = json.loads(text)
        if plot:
            chosen = [os.path.abspath(os.fspath(p)) for p in plot_files] if plot_files else \
                _default_plot_files(tasks, report)
            if not chosen:
                raise ValueError("plot: no evaluated file to plot")
            _core._evaluate_plot(options, chosen, os.fspath(plot))
        if plot_curve:
            _core._evaluate_curve_plot(task_options, results, label_errors, os.fspath(plot_curve))
        return report
    finally:
        staged.close()


_ADDRESS = re.compile(r"^(?:(tcp|tls)://)?(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):([0-9]{1,5})$")


def _check_address(address):
    match = _ADDRESS.match(address)
    if not match or not 1 <= int(match.group(3)) <= 65535:
        raise ValueError(f"--scheduler '{address}': expected [tcp://|tls://]HOST:PORT with PORT in 1..65535")


def _finite(option, low=None, high=None, low_open=False):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{option}: '{text}' is not a finite number")
        if value != value or value in (float("inf"), float("-inf")):
            raise argparse.ArgumentTypeError(f"{option}: '{text}' is not a finite number")
        if low is not None and (value <= low if low_open else value < low) or high is not None and value > high:
            raise argparse.ArgumentTypeError(f"{option}: {text} is out of range")
        return value
    return parse


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m quorvex.evaluate",
                                     description="Evaluate a model over .npy inputs on a Dask cluster.")
    parser.add_argument("model")
    parser.add_argument("inputs")
    parser.add_argument("--ware", "-w", action="append", default=[])
    parser.add_argument("--reference")
    parser.add_argument("--labels")
    parser.add_argument("--threshold")
    parser.add_argument("--smooth", type=int, default=1)
    parser.add_argument("--step-ms", type=_finite("--step-ms", 0, 60000, True), default=10.0)
    parser.add_argument("--refractory-ms", type=_finite("--refractory-ms", 0, 3.6e6), default=500.0)
    parser.add_argument("--hit-window-ms", type=_finite("--hit-window-ms", 0, 3.6e6), default=1000.0)
    parser.add_argument("--sweep", action="store_true")
    parser.add_argument("--target-fa-per-hour", type=_finite("--target-fa-per-hour", 0, 1e6, True))
    parser.add_argument("--scheduler", help="Dask scheduler address (none: evaluate in this process)")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--plot")
    parser.add_argument("--plot-file", action="append", default=[])
    parser.add_argument("--plot-curve")
    args = parser.parse_args(argv)
    options = _options(args.model, args.ware, args.reference, args.labels, args.threshold, args.smooth,
                       args.step_ms / 1000.0, args.sweep or bool(args.plot_curve), args.target_fa_per_hour,
                       args.refractory_ms, args.hit_window_ms)
    client = None
    try:
        if args.scheduler:
            _check_address(args.scheduler)
            try:
                import distributed
            except ImportError:
                print("quorvex: evaluate --scheduler needs Dask's distributed (apt-get install "
                      "python3-distributed)", file=sys.stderr)
                return 1
            # The address is handed to the client as data, nothing else.
            try:
                client = distributed.Client(args.scheduler, timeout=10)
            except (OSError, TimeoutError) as error:
                print(f"quorvex: --scheduler {args.scheduler}: cannot reach the scheduler ({error})", file=sys.stderr)
                return 1
        text, failed, tasks, results, label_errors, task_options = _run(options, args.inputs, client, args.json, 2)
    except (ValueError, TypeError) as error:
        print(f"quorvex: {error}", file=sys.stderr)
        return 2
    except (OSError, RuntimeError) as error:
        print(f"quorvex: {error}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
    sys.stdout.write(text)
    if args.plot:
        report = json.loads(text) if args.json else None
        chosen = [os.path.abspath(p) for p in args.plot_file] or _default_plot_files(tasks, report)
        if not chosen:
            print("quorvex: --plot: no evaluated file to plot", file=sys.stderr)
            return 1
        _core._evaluate_plot(options, chosen, args.plot)
        if not args.json:
            print(f"wrote {args.plot} ({', '.join(chosen)})")
    if args.plot_curve:
        _core._evaluate_curve_plot(task_options, results, label_errors, args.plot_curve)
        if not args.json:
            print(f"wrote {args.plot_curve}")
    if failed:
        print("quorvex: some inputs failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
