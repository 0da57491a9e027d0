#!/usr/bin/python3
"""Step 4: import the trained model in stream mode with calibration, then
evaluate it on the accelerator's software ware against PyTorch's float
outputs with `quorvex evaluate`, and print the goals' figures.

    /usr/bin/python3 evaluate_kws.py [--quorvex PATH] [--processes N]

Needs DATA/kws.onnx and the references from train.py. Writes DATA/kws.qvm,
DATA/report_{test,unseen,streams}.json and DATA/stream.svg.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import kws_common as kc

THRESHOLD = kc.DETECT_THRESHOLD
SMOOTH = kc.DETECT_SMOOTH


def run(cmd):
    result = subprocess.run(cmd, capture_output=True, text=True)
    # evaluate exits 1 when some input failed: the report still says which.
    if result.returncode not in (0, 1) or not result.stdout:
        sys.exit(f'evaluate_kws: {" ".join(cmd)} failed ({result.returncode}):\n{result.stderr}')
    return result.stdout


def keyword_accuracy(total):
    """Accuracy over the clips whose class is a keyword, from the confusion table."""
    confusion = np.array(total['confusion'])
    k = len(kc.KEYWORDS)
    return confusion[:k, :k].trace() / max(confusion[:k].sum(), 1)


def totals(report):
    return {t['ware']: t for t in report['totals']['outputs']}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.path.join(kc.HERE, '..', '..', 'build', 'tools', 'quorvex')
    parser.add_argument('--quorvex', default=default if os.path.exists(default) else shutil.which('quorvex'))
    parser.add_argument('--processes', type=int, default=None)
    args = parser.parse_args()
    if not args.quorvex:
        sys.exit('evaluate_kws: no quorvex program (build it with make build, or give --quorvex)')
    onnx_path = os.path.join(kc.DATA, 'kws.onnx')
    model = os.path.join(kc.DATA, 'kws.qvm')
    if not os.path.exists(onnx_path):
        sys.exit(f'evaluate_kws: {onnx_path} is missing (run train.py first)')
    t0 = time.time()
    if not os.path.exists(model) or os.path.getmtime(model) < os.path.getmtime(onnx_path):
        report = run([args.quorvex, 'import', onnx_path, '-o', model, '--stream',
                      '--calibration', os.path.join(kc.DATA, 'eval', 'cal.npy')])
        print('evaluate_kws: imported, ' + next(line for line in report.splitlines() if line.startswith('SQNR')))
    jobs = ['--processes', str(args.processes)] if args.processes else []
    reports = {}
    for split in ('test', 'unseen', 'streams'):
        cmd = [args.quorvex, 'evaluate', model, os.path.join(kc.DATA, 'eval', split), '--ware', 'GNA_SW',
               '--reference', os.path.join(kc.DATA, 'eval', 'ref', split), '--json'] + jobs
        if split == 'streams':
            cmd += ['--threshold', str(THRESHOLD), '--smooth', str(SMOOTH),
                    '--plot', os.path.join(kc.DATA, 'stream.svg')]
        cmd += ['--labels', os.path.join(kc.DATA, 'eval', split, 'labels.txt')]
        start = time.time()
        reports[split] = json.loads(run(cmd))
        with open(os.path.join(kc.DATA, f'report_{split}.json'), 'w') as fh:
            json.dump(reports[split], fh, indent=1)
        failed = reports[split]['totals']['failed']
        print(f'evaluate_kws: {split}: {len(reports[split]["files"])} files in {time.time() - start:.1f} s'
              + (f', {failed} failed' if failed else ''))

    print('\ngoals')
    for split, what in (('test', 'held-out voice variants'), ('unseen', f'unseen accent {kc.UNSEEN_ACCENT}')):
        t = totals(reports[split])
        ref, gna = t['reference'], t['GNA_SW']
        fk, gk = 100 * keyword_accuracy(ref), 100 * keyword_accuracy(gna)
        print(f'  {what}: float keyword accuracy {fk:.2f} %, GNA_SW {gk:.2f} % ({gk - fk:+.2f} pp); '
              f'all classes float {100 * ref["accuracy"]:.2f} %, GNA_SW {100 * gna["accuracy"]:.2f} %; '
              f'decision agreement {100 * gna["decision_agreement"]:.2f} % of {gna["files"]} clips; '
              f'SQNR {gna["sqnr_db"]:.1f} dB')
    t = totals(reports['streams'])
    ref, gna = t['reference'], t['GNA_SW']
    print(f'  streams ({gna["stream_hours"]:.2f} h, threshold {THRESHOLD}, smoothing {SMOOTH}): false alarms '
          f'per hour float {ref["false_alarms_per_hour"]:.1f}, GNA_SW {gna["false_alarms_per_hour"]:.1f}; '
          f'SQNR {gna["sqnr_db"]:.1f} dB, per-step top-1 agreement {100 * gna["top1_agreement"]:.2f} %')
    print(f'evaluate_kws: import and evaluation in {time.time() - t0:.0f} s; plot in '
          f'{os.path.join(kc.DATA, "stream.svg")}')


if __name__ == '__main__':
    main()
