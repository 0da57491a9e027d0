#!/usr/bin/python3
"""Step 4: import the trained model in stream mode with calibration, its classes
and its front end, evaluate it on the accelerator's software ware against
PyTorch's float outputs, choose its operating points, and spot a WAV file.

    /usr/bin/python3 evaluate_kws.py [--quorvex PATH] [--processes N]

  1. `quorvex import kws.onnx -o kws.qvm --stream --calibration eval/cal.npy
     --classes classes.txt --frontend frontend.json`
  2. `quorvex evaluate` on the held-out clips (accuracy, SQNR, agreement)
  3. the false-rejection / false-alarm curve of GNA_SW and of the float model:
     false alarms per hour on 5 h of keyword-free speech, false rejections of
     the keywords inside running speech and of the keyword clips, latency
  4. the operating points for 0.5, 1 and 2 false alarms per hour (GNA_SW)
     stored in the model (a second import with --operating-points)
  5. a check that the model's front end computes the training features, and
     `quorvex spot kws.qvm speech.wav`

Needs DATA/kws.onnx and the references from train.py. Writes DATA/kws.qvm,
DATA/operating_points.json, DATA/curve.json, DATA/report_{test,unseen}.json,
DATA/speech.wav.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import wave
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import kws_common as kc

SMOOTH = kc.DETECT_SMOOTH
TARGETS = (0.5, 1.0, 2.0)


def run(cmd, ok=(0, 1)):
    result = subprocess.run(cmd, capture_output=True, text=True)
    # evaluate exits 1 when some input failed: the report still says which.
    if result.returncode not in ok or not result.stdout:
        sys.exit(f'evaluate_kws: {" ".join(cmd)} failed ({result.returncode}):\n{result.stderr}')
    return result.stdout


def keyword_accuracy(total):
    """Accuracy over the clips whose class is a keyword, from the confusion table."""
    confusion = np.array(total['confusion'])
    k = len(kc.KEYWORDS)
    return confusion[:k, :k].trace() / max(confusion[:k].sum(), 1)


def totals(report):
    return {t['ware']: t for t in report['totals']['outputs']}


def ware_outputs(job):
    """GNA_SW's outputs of some files, each from the model's start: (T, 12) logits."""
    model, split, names = job
    import quorvex
    runner = quorvex.load(model, ware='GNA_SW')
    out = {}
    for name in names:
        x = np.load(os.path.join(kc.DATA, 'eval', split, name))
        out[name] = runner.run({'x': x}, steps=x.shape[0], reset=True)['y'].reshape(x.shape[0], -1)
    return split, out


def import_model(args, model, extra=()):
    return run([args.quorvex, 'import', os.path.join(kc.DATA, 'kws.onnx'), '-o', model, '--stream',
                '--calibration', os.path.join(kc.DATA, 'eval', 'cal.npy'),
                '--classes', os.path.join(kc.DATA, 'classes.txt'),
                '--frontend', os.path.join(kc.DATA, 'frontend.json'), *extra], ok=(0,))


def describe(row):
    lat = (f', latency median {1000 * row["latency_median_s"]:.0f} ms, p90 {1000 * row["latency_p90_s"]:.0f} ms'
           if row['latency_median_s'] is not None else '')
    return (f'false rejections in running speech {100 * row["speech_frr"]:.2f} %, of clips '
            f'{100 * row["clip_frr"]:.2f} %, {row["fa_per_hour"]:.2f} false alarms per hour{lat}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.path.join(kc.HERE, '..', '..', 'build', 'tools', 'quorvex')
    parser.add_argument('--quorvex', default=default if os.path.exists(default) else shutil.which('quorvex'))
    parser.add_argument('--processes', type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()
    if not args.quorvex:
        sys.exit('evaluate_kws: no quorvex program (build it with make build, or give --quorvex)')
    onnx_path = os.path.join(kc.DATA, 'kws.onnx')
    model = os.path.join(kc.DATA, 'kws.qvm')
    if not os.path.exists(onnx_path):
        sys.exit(f'evaluate_kws: {onnx_path} is missing (run train.py first)')
    t0 = time.time()
    report = import_model(args, model)
    print('evaluate_kws: imported, ' + next(line for line in report.splitlines() if line.startswith('SQNR')))

    jobs = ['--processes', str(args.processes)]
    reports = {}
    for split in ('test', 'unseen'):
        cmd = [args.quorvex, 'evaluate', model, os.path.join(kc.DATA, 'eval', split), '--ware', 'GNA_SW',
               '--reference', os.path.join(kc.DATA, 'eval', 'ref', split), '--json',
               '--labels', os.path.join(kc.DATA, 'eval', split, 'labels.txt')] + jobs
        start = time.time()
        reports[split] = json.loads(run(cmd))
        with open(os.path.join(kc.DATA, f'report_{split}.json'), 'w') as fh:
            json.dump(reports[split], fh, indent=1)
        failed = reports[split]['totals']['failed']
        print(f'evaluate_kws: {split}: {len(reports[split]["files"])} files in {time.time() - start:.1f} s'
              + (f', {failed} failed' if failed else ''))

    # GNA_SW's outputs over the streams, the speech and the keyword clips.
    start = time.time()
    gna = {'streams': {}, 'speech': {}, 'test': {}}
    work = []
    for split in gna:
        names = kc.eval_files(split) if split != 'test' else [
            n for n, label in kc.clip_labels('test').items() if label < len(kc.KEYWORDS)]
        step = max(1, len(names) // (4 * args.processes))
        work += [(model, split, names[i:i + step]) for i in range(0, len(names), step)]
    with ProcessPoolExecutor(max_workers=args.processes) as pool:
        for split, out in pool.map(ware_outputs, work):
            gna[split].update(out)
    print(f'evaluate_kws: GNA_SW over {sum(v.shape[0] for v in gna["streams"].values()) / 360000:.2f} h of '
          f'keyword-free streams, {len(gna["speech"])} streams of speech and {len(gna["test"])} keyword clips in '
          f'{time.time() - start:.0f} s')
    curves = {
        'GNA_SW': kc.curve_of(lambda split, name: gna[split][name], SMOOTH),
        'float': kc.curve_of(lambda split, name: np.load(os.path.join(kc.DATA, 'eval', 'ref', split, name))[:, 0, :],
                             SMOOTH),
    }
    with open(os.path.join(kc.DATA, 'curve.json'), 'w') as fh:
        json.dump({'smooth': SMOOTH, 'curves': curves}, fh, indent=1)

    points = []
    for target in TARGETS:
        row = kc.at_target(curves['GNA_SW'], target)
        if row:
            points.append({'fa_per_hour': target, 'threshold': round(row['threshold'], 5), 'smooth': SMOOTH,
                           'frr': round(row['speech_frr'], 5), 'measured_fa_per_hour': round(row['fa_per_hour'], 3),
                           'ware': 'GNA_SW'})
    with open(os.path.join(kc.DATA, 'operating_points.json'), 'w') as fh:
        json.dump(points, fh, indent=1)
    import_model(args, model, ['--operating-points', os.path.join(kc.DATA, 'operating_points.json')])

    # The front end the model carries computes the features it was evaluated on.
    import quorvex
    import quorvex.audio
    runner = quorvex.load(model, ware='GNA_SW')
    meta = json.loads(run([args.quorvex, 'inspect', model, '--json'], ok=(0,))).get('metadata', {})
    frontend = meta.get('frontend') or json.load(open(os.path.join(kc.DATA, 'frontend.json')))
    audio = np.load(os.path.join(kc.DATA, 'speech', 'speech_000.npy'))
    frames = quorvex.audio.log_mel(audio, kc.SAMPLE_RATE, frontend=frontend)
    stored = np.load(os.path.join(kc.DATA, 'eval', 'speech', 'speech_000.npy'))[:, 0, :]
    drift = float(np.abs(frames - stored).max())

    # quorvex spot on a WAV file of the first 30 s of a speech stream.
    wav = os.path.join(kc.DATA, 'speech.wav')
    with wave.open(wav, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(kc.SAMPLE_RATE)
        w.writeframes(audio[:30 * kc.SAMPLE_RATE].astype('<i2').tobytes())
    spot = subprocess.run([args.quorvex, 'spot', model, wav], capture_output=True, text=True)
    words = kc.read_stream_labels(os.path.join(kc.DATA, 'eval', 'speech', 'labels.txt'))['speech_000.npy']

    print('\ngoals')
    for split, what in (('test', 'held-out voice variants'), ('unseen', f'unseen accent {kc.UNSEEN_ACCENT}')):
        t = totals(reports[split])
        ref, g = t['reference'], t['GNA_SW']
        fk, gk = 100 * keyword_accuracy(ref), 100 * keyword_accuracy(g)
        print(f'  {what}: float keyword accuracy {fk:.2f} %, GNA_SW {gk:.2f} % ({gk - fk:+.2f} pp); '
              f'decision agreement {100 * g["decision_agreement"]:.2f} % of {g["files"]} clips; '
              f'SQNR {g["sqnr_db"]:.1f} dB')
    c = curves['GNA_SW']
    print(f'  detection (smoothing {SMOOTH} steps, {c["hours"]:.2f} h of keyword-free speech, {c["words"]} keywords '
          f'in running speech, {c["clips"]} keyword clips):')
    for target in TARGETS:
        row = kc.at_target(c, target)
        if row is None:
            print(f'    at <= {target} false alarms per hour: no threshold gets there')
            continue
        f = next(r for r in curves['float']['rows'] if r['threshold'] == row['threshold'])
        print(f'    at <= {target} false alarms per hour: threshold {row["threshold"]:.4f}; GNA_SW {describe(row)}; '
              f'float {describe(f)} (GNA_SW - float: '
              f'{100 * (row["speech_frr"] - f["speech_frr"]):+.2f} points in speech, '
              f'{100 * (row["clip_frr"] - f["clip_frr"]):+.2f} in clips)')
    print(f'  front end: the model\'s own (quorvex.audio.log_mel with its metadata) against the evaluated '
          f'features: largest difference {drift:.2e}')
    print(f'\nquorvex spot {os.path.relpath(model)} {os.path.relpath(wav)}   '
          f'(words: ' + ', '.join(f'{kc.KEYWORDS[k]} {s:.2f}-{e:.2f} s' for k, s, e in words if e <= 30) + ')')
    print(spot.stdout + spot.stderr, end='')
    print(f'evaluate_kws: import and evaluation in {time.time() - t0:.0f} s')


if __name__ == '__main__':
    main()
