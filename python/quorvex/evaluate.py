"""A model over many .npy inputs, file by file, on a Dask cluster or here.

The per-file evaluation and the report are the library's own (the same as
``quorvex evaluate``): each Dask task loads the model itself, evaluates one
file and returns its result; results are gathered by file, so a file whose
worker died is run again elsewhere and counted once. Without a client the
files are evaluated one after another in this process.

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
import sys

from . import _core

__all__ = ["evaluate", "main"]


def _options(model, wares, reference, labels, threshold, smooth, step_seconds):
    return {
        "model": str(model),
        "wares": list(wares or []),
        "reference": reference,
        "labels": None if labels is None else str(labels),
        "threshold": float(threshold or 0.0),
        "smooth": int(smooth),
        "step_seconds": float(step_seconds),
    }


def _evaluate_task(options, index, path, label):
    """One file on a worker: (index, the file's result as bytes)."""
    return index, _core._evaluate_file(options, path, label)


def _run(options, inputs, client, json_report, retries):
    files, labels, classes, label_errors, reference, wares = _core._evaluate_plan(options, str(inputs))
    if not files:
        raise ValueError(f"{inputs}: no .npy inputs")
    task_options = dict(options, reference=reference, wares=wares, classes=classes)
    results = [None] * len(files)
    if client is None:
        for i, (path, label) in enumerate(zip(files, labels)):
            results[i] = _evaluate_task(task_options, i, path, label)[1]
    else:
        from distributed import as_completed

        futures = client.map(_evaluate_task, [task_options] * len(files), range(len(files)), files, labels,
                             pure=False, retries=retries)
        for future in as_completed(futures):
            try:
                index, result = future.result()
            except Exception as error:  # a task that failed on every try: the file's error
                index = futures.index(future)
                result = _core._evaluate_error(files[index], labels[index],
                                               f"the Dask task failed: {type(error).__name__}: {error}")
            if results[index] is None:
                results[index] = result
    text, failed = _core._evaluate_report(task_options, results, label_errors, json_report)
    return text, failed, files, labels


def evaluate(model, inputs, wares=None, reference=None, labels=None, threshold=None, smooth=1,
             step_seconds=0.01, client=None, retries=2):
    """Evaluates MODEL over INPUTS (a directory of .npy files or a manifest).

    wares: the wares to run (default ["GNA_SW"]); reference: "ware:W" (default "ware:DNNL")
    or a directory of reference .npy files; labels: a label file ("classes: ..." and
    "FILE CLASS" lines); threshold and smooth: keyword detection on the smoothed softmax
    of each step; client: a distributed.Client, or None to run here. Returns the report as
    ``quorvex evaluate --json`` prints it (a dict: "files", "totals", "failed", ...).
    """
    options = _options(model, wares, reference, labels, threshold, smooth, step_seconds)
    text, _, _, _ = _run(options, inputs, client, True, retries)
    return json.loads(text)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m quorvex.evaluate",
                                     description="Evaluate a model over .npy inputs on a Dask cluster.")
    parser.add_argument("model")
    parser.add_argument("inputs")
    parser.add_argument("--ware", "-w", action="append", default=[])
    parser.add_argument("--reference")
    parser.add_argument("--labels")
    parser.add_argument("--threshold", type=float, default=0.0)
    parser.add_argument("--smooth", type=int, default=1)
    parser.add_argument("--step-ms", type=float, default=10.0)
    parser.add_argument("--scheduler", help="Dask scheduler address (none: evaluate in this process)")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--plot")
    parser.add_argument("--plot-file")
    args = parser.parse_args(argv)
    options = _options(args.model, args.ware, args.reference, args.labels, args.threshold, args.smooth,
                       args.step_ms / 1000.0)
    client = None
    try:
        if args.scheduler:
            try:
                import distributed
            except ImportError:
                print("quorvex: evaluate --scheduler needs Dask's distributed (apt-get install "
                      "python3-distributed)", file=sys.stderr)
                return 1
            # The address is handed to the client as data, nothing else.
            client = distributed.Client(args.scheduler)
        text, failed, files, labels = _run(options, args.inputs, client, args.json, 2)
    except ValueError as error:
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
        target = args.plot_file
        if not target:
            ok = [f for f, entry in zip(files, (report or {}).get("files", [None] * len(files)))
                  if entry is None or "error" not in entry]
            unlabelled = [f for f, lab in zip(files, labels) if lab < 0 and f in ok]
            target = (unlabelled or ok or [None])[0]
        if target is None:
            print("quorvex: --plot: no evaluated file to plot", file=sys.stderr)
            return 1
        _core._evaluate_plot(options, target, args.plot)
        if not args.json:
            print(f"wrote {args.plot} ({target})")
    if failed:
        print("quorvex: some inputs failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
