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


def split_figures(report, ware):
    """False rejections of the words in running speech and of the clips, false
    alarms and latency, from the files' detections."""
    words = hits = clips = clip_hits = alarms = 0
    latencies = []
    for f in report['files']:
        out = next((o for o in f.get('outputs', []) if o.get('ware') == ware), None)
        if out is None:
            continue
        found = [(d['time'], d['keyword']) for d in out.get('detections', [])]
        if f.get('label') not in (None, -1, ''):
            clips += 1
            label = f['label'] if isinstance(f['label'], str) else kc.CLASSES[f['label']]
            clip_hits += any(k == label for _, k in found)
            continue
        used = set()
        for w in f.get('words', []):
            words += 1
            match = [i for i, (t, k) in enumerate(found)
                     if k == w['keyword'] and w['start'] <= t <= w['end'] + kc.HIT_WINDOW and i not in used]
            if match:
                hits += 1
                used.add(match[0])
                latencies.append(found[match[0]][0] - w['end'])
        alarms += len(found) - len(used)
    lat = (f'; latency from the word\'s end median {1000 * np.median(latencies):.0f} ms, '
           f'90th percentile {1000 * np.percentile(latencies, 90):.0f} ms' if latencies else '')
    return (f'false rejections in running speech {100 * (1 - hits / max(words, 1)):.2f} % of {words}, '
            f'of clips {100 * (1 - clip_hits / max(clips, 1)):.2f} % of {clips}; {alarms} false alarms' + lat)


def per_keyword_thresholds(series, thresholds, target):
    """Per keyword a threshold from its own curve, together at most `target`
    false alarms per hour (a keyword's false alarms are the detections that
    named it). Greedy: from every keyword at its strictest threshold, lower
    one keyword's threshold at a time, the step that wins the most hits per
    false alarm added, while the total stays within the target."""
    budget = target * series['stream_hours']
    curves = [c for c in series['curves'] if c['keyword'] != 'all']
    at = {c['keyword']: len(thresholds) - 1 for c in curves}
    while True:
        spent = sum(c['false_alarms'][at[c['keyword']]] for c in curves)
        best, best_gain = None, 0.0
        for c in curves:
            i = at[c['keyword']]
            for j in range(i - 1, -1, -1):
                more_hits = c['hits'][j] - c['hits'][i]
                more_alarms = c['false_alarms'][j] - c['false_alarms'][i]
                if spent + more_alarms > budget or more_hits <= 0:
                    continue
                gain = more_hits / (more_alarms + 0.5)
                if gain > best_gain:
                    best, best_gain = (c['keyword'], j), gain
        if best is None:
            break
        at[best[0]] = best[1]
    return {k: thresholds[i] for k, i in at.items()}


def import_model(args, model, extra=()):
    return run([args.quorvex, 'import', os.path.join(kc.DATA, 'kws.onnx'), '-o', model, '--stream',
                '--calibration', os.path.join(kc.DATA, 'eval', 'cal.npy'),
                '--classes', os.path.join(kc.DATA, 'classes.txt'),
                '--frontend', os.path.join(kc.DATA, 'frontend.json'), *extra], ok=(0,))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.path.join(kc.HERE, '..', '..', 'build', 'tools', 'quorvex')
    parser.add_argument('--quorvex', default=default if os.path.exists(default) else shutil.which('quorvex'))
    parser.add_argument('--processes', type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument('--smooth', type=int, default=kc.DETECT_SMOOTH, help='steps of the posteriors\' moving average')
    args = parser.parse_args()
    global SMOOTH
    SMOOTH = args.smooth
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

    # Detection: keyword-free streams (false alarms), keywords in running
    # speech (marked words) and the held-out keyword clips, in one manifest
    # with one label file and one directory of PyTorch's outputs.
    det = os.path.join(kc.DATA, 'eval', 'detection')
    refs = os.path.join(det, 'ref')
    os.makedirs(refs, exist_ok=True)
    clips = [n for n, label in kc.clip_labels('test').items() if label < len(kc.KEYWORDS)]
    listed = [('streams', n) for n in kc.eval_files('streams')] + [('speech', n) for n in kc.eval_files('speech')] + \
        [('test_long', n) for n in clips]
    for split, name in listed:
        link = os.path.join(refs, name)
        if not os.path.lexists(link):
            os.symlink(os.path.join('..', '..', 'ref', split, name), link)
    with open(os.path.join(det, 'inputs.txt'), 'w') as fh:
        fh.writelines(f'../{split}/{name}\n' for split, name in listed)
    labels = ['classes: ' + ' '.join(kc.CLASSES)]
    with open(os.path.join(kc.DATA, 'eval', 'speech', 'labels.txt')) as fh:
        labels += [line.strip() for line in fh if len(line.split()) == 4]
    labels += [f'{n} {kc.CLASSES[kc.clip_labels("test")[n]]}' for n in clips]
    with open(os.path.join(det, 'labels.txt'), 'w') as fh:
        fh.write('\n'.join(labels) + '\n')
    curve_svg = os.path.join(kc.DATA, 'curve.svg')
    base = [args.quorvex, 'evaluate', model, os.path.join(det, 'inputs.txt'), '--ware', 'GNA_SW', '--reference', refs,
            '--labels', os.path.join(det, 'labels.txt'), '--smooth', str(SMOOTH), '--json'] + jobs
    start = time.time()
    sweep = json.loads(run(base + ['--sweep', '--target-fa-per-hour', '1', '--plot-curve', curve_svg]))
    series = {s['ware']: s for s in sweep['sweep']['series']}
    print(f'evaluate_kws: detection sweep: {len(listed)} files ({series["GNA_SW"]["stream_hours"]:.2f} h of streams) '
          f'in {time.time() - start:.0f} s')
    # Per-keyword thresholds for each target, checked by a run at them.
    thresholds = sweep['sweep']['thresholds']
    per_keyword, detection = {}, None
    for target in TARGETS:
        chosen = per_keyword_thresholds(series['GNA_SW'], thresholds, target)
        if chosen is None:
            continue
        text = ','.join(f'{k}={v}' for k, v in chosen.items())
        extra = ['--threshold', text]
        if target == 1.0:
            extra += ['--plot', os.path.join(kc.DATA, 'stream.svg'),
                      '--plot-file', os.path.join(det, '..', 'speech', 'speech_000.npy'),
                      '--plot-file', os.path.join(det, '..', 'streams', 'stream_000.npy')]
        start = time.time()
        result = json.loads(run(base + extra))
        per_keyword[target] = {'thresholds': chosen, 'totals': {t['ware']: t for t in result['totals']['outputs']}}
        if target == 1.0:
            detection = result
        print(f'evaluate_kws: per-keyword thresholds for {target} false alarms per hour checked in '
              f'{time.time() - start:.0f} s')
    with open(os.path.join(kc.DATA, 'report_detection.json'), 'w') as fh:
        json.dump({'sweep': sweep['sweep'], 'per_keyword': per_keyword}, fh)
    # The stored operating points: the per-keyword thresholds where their run
    # met the target, else the sweep's common threshold.
    points = []
    for p in series['GNA_SW']['operating_points']:
        pk = per_keyword.get(p['fa_per_hour'])
        g = pk and pk['totals']['GNA_SW']
        if g and g['false_alarms_per_hour'] <= p['fa_per_hour']:
            points.append({'fa_per_hour': p['fa_per_hour'], 'threshold': pk['thresholds'], 'smooth': SMOOTH,
                           'frr': g['false_rejection_rate'], 'measured_fa_per_hour': g['false_alarms_per_hour'],
                           'ware': 'GNA_SW'})
        elif p['threshold'] is not None:
            points.append({'fa_per_hour': p['fa_per_hour'], 'threshold': p['threshold'], 'smooth': SMOOTH,
                           'frr': p['frr'], 'ware': 'GNA_SW'})
    with open(os.path.join(kc.DATA, 'operating_points.json'), 'w') as fh:
        json.dump(points, fh, indent=1)
    import_model(args, model, ['--operating-points', os.path.join(kc.DATA, 'operating_points.json')])

    # The front end the model carries computes the features it was evaluated on.
    audio_lib = kc._quorvex_audio()
    meta = json.loads(run([args.quorvex, 'inspect', model, '--json'], ok=(0,))).get('metadata', {})
    frontend = meta.get('frontend') or json.load(open(os.path.join(kc.DATA, 'frontend.json')))
    audio = np.load(os.path.join(kc.DATA, 'speech', 'speech_000.npy'))
    frames = audio_lib.log_mel(audio, kc.SAMPLE_RATE, frontend=frontend)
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
    thresholds = sweep['sweep']['thresholds']
    print(f'  detection (smoothing {SMOOTH} steps; {series["GNA_SW"]["stream_hours"]:.2f} h of streams, '
          f'{len(listed) - len(clips)} of them, with {len(labels) - 1 - len(clips)} keywords in running speech; '
          f'{len(clips)} keyword clips):')
    for i, p in enumerate(series['GNA_SW']['operating_points']):
        if p['threshold'] is None:
            print(f'    at <= {p["fa_per_hour"]} false alarms per hour: no threshold gets there')
            continue
        at = thresholds.index(p['threshold'])
        ref = series['reference']['curves'][0]
        print(f'    at <= {p["fa_per_hour"]} false alarms per hour (GNA_SW): threshold {p["threshold"]}, '
              f'false rejections GNA_SW {100 * p["frr"]:.2f} %, float {100 * ref["frr"][at]:.2f} % '
              f'({100 * (p["frr"] - ref["frr"][at]):+.2f} points; float {ref["fa_per_hour"][at]:.2f} false alarms '
              f'per hour there)')
    for target, pk in per_keyword.items():
        g, r = pk['totals']['GNA_SW'], pk['totals']['reference']
        print(f'    per-keyword thresholds for <= {target} false alarms per hour: GNA_SW false rejections '
              f'{100 * g["false_rejection_rate"]:.2f} % at {g["false_alarms_per_hour"]:.2f} false alarms per hour, '
              f'float {100 * r["false_rejection_rate"]:.2f} % at {r["false_alarms_per_hour"]:.2f} '
              f'({100 * (g["false_rejection_rate"] - r["false_rejection_rate"]):+.2f} points); latency median '
              f'{1000 * g["latency_median_s"]:.0f} ms')
    if detection:
        print('      thresholds: ' + ', '.join(f'{k} {v}' for k, v in per_keyword[1.0]['thresholds'].items()))
        for ware in ('GNA_SW', 'reference'):
            print(f'      {ware}: ' + split_figures(detection, ware))
    print(f'  front end: the model\'s own (quorvex.audio.log_mel with its metadata) against the evaluated '
          f'features: largest difference {drift:.2e}')
    print(f'\nquorvex spot {os.path.relpath(model)} {os.path.relpath(wav)}   '
          f'(words: ' + ', '.join(f'{kc.KEYWORDS[k]} {s:.2f}-{e:.2f} s' for k, s, e in words if e <= 30) + ')')
    print(spot.stdout + spot.stderr, end='')
    print(f'evaluate_kws: import and evaluation in {time.time() - t0:.0f} s')


if __name__ == '__main__':
    main()
