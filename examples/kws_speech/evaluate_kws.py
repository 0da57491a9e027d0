#!/usr/bin/python3
"""Step 4: import the trained model in stream mode with calibration, its classes
and its front end, evaluate it on the accelerator's software ware against
PyTorch's float outputs, choose its operating points, and spot a WAV file.

    /usr/bin/python3 evaluate_kws.py [--quorvex PATH] [--processes N] [--smooth 20,30,40,50]

  1. `quorvex import kws.onnx -o kws.qvm --stream --calibration eval/cal.npy
     --classes classes.txt --frontend frontend.json`
  2. `quorvex evaluate` on the held-out clips (accuracy, SQNR, agreement)
  3. the operating point, chosen on the tuning voices only (their own
     keyword-free streams, keywords in running speech and keyword clips): the
     smoothing (of --smooth) and the way of choosing thresholds (one per
     keyword or one for all, for the target or a share of it) by two-fold
     cross-validation on halves of the tuning set, then that way's thresholds
     for 0.5, 1 and 2 false alarms per hour on the whole tuning set
  4. the chosen operating points scored once on the test voices: the
     false-rejection / false-alarm curve of GNA_SW and of the float model
     (false alarms per hour on 5 h of keyword-free speech, false rejections of
     the keywords inside running speech and of the keyword clips, latency) and
     a run at each point's thresholds; the points (GNA_SW's) are stored in the
     model (a second import with --operating-points)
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

SMOOTHS = (20, 30, 40, 50)
METHODS = tuple((kind, share) for kind in ('per-keyword', 'common') for share in (1, 0.5, 0.25))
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


def detection_set(split, fold=None):
    """The detection inputs of a split (kc.detection_splits) under
    DATA/eval/detection (test) or DATA/eval/detection_tune[_FOLD]: inputs.txt,
    labels.txt and ref/ (links to PyTorch's outputs). A fold (0 or 1) takes
    every other stream and the clips of every other voice. Returns the
    directory, the listed (directory, name) pairs, the keyword clips and the
    number of marked words."""
    streams, speech, long_clips = kc.detection_splits(split)
    name = 'detection' if split == 'test' else 'detection_' + split
    det = os.path.join(kc.DATA, 'eval', name if fold is None else f'{name}_{fold}')
    refs = os.path.join(det, 'ref')
    os.makedirs(refs, exist_ok=True)
    labelled = kc.clip_labels(split)
    clips = [n for n, label in labelled.items() if label < len(kc.KEYWORDS)]
    streams_in, speech_in = kc.eval_files(streams), kc.eval_files(speech)
    if fold is not None:
        voices = sorted({n.rsplit('__', 1)[0] for n in clips})
        kept = set(voices[fold::2])
        clips = [n for n in clips if n.rsplit('__', 1)[0] in kept]
        streams_in, speech_in = streams_in[fold::2], speech_in[fold::2]
    listed = [(streams, n) for n in streams_in] + [(speech, n) for n in speech_in] + [(long_clips, n) for n in clips]
    for sub, file in listed:
        link = os.path.join(refs, file)
        if not os.path.lexists(link):
            os.symlink(os.path.join('..', '..', 'ref', sub, file), link)
    with open(os.path.join(det, 'inputs.txt'), 'w') as fh:
        fh.writelines(f'../{sub}/{file}\n' for sub, file in listed)
    labels = ['classes: ' + ' '.join(kc.CLASSES)]
    with open(os.path.join(kc.DATA, 'eval', speech, 'labels.txt')) as fh:
        marked = [line.strip() for line in fh if len(line.split()) == 4 and line.split()[0] in speech_in]
    labels += marked + [f'{n} {kc.CLASSES[labelled[n]]}' for n in clips]
    with open(os.path.join(det, 'labels.txt'), 'w') as fh:
        fh.write('\n'.join(labels) + '\n')
    return det, listed, clips, len(marked)


def thresholds_of(method, series, thresholds, target):
    """The --threshold text of a way of choosing thresholds from a sweep's
    series, or None when none meets the target. A method is (kind, share):
    'per-keyword' (per_keyword_thresholds) or 'common' (on the overall curve,
    the fewest false rejections within it, then the higher threshold), for
    `share` x target false alarms per hour on the data chosen from: a margin
    for what the other voices will do."""
    kind, share = method
    if kind == 'per-keyword':
        chosen = per_keyword_thresholds(series['GNA_SW'], thresholds, share * target)
        return ','.join(f'{k}={v}' for k, v in chosen.items())
    curve = series['GNA_SW']['curves'][0]
    ok = [i for i, fa in enumerate(curve['fa_per_hour']) if fa is not None and fa <= share * target]
    if not ok:
        return None
    return str(thresholds[min(ok, key=lambda i: (curve['frr'][i], -thresholds[i]))])


def method_name(method):
    kind, share = method
    return f'{kind} thresholds' + ('' if share == 1 else f' for {share:g} x the target')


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
    parser.add_argument('--smooth', default=','.join(str(n) for n in SMOOTHS),
                        help='the moving averages of the posteriors (steps) the tuning chooses from, comma-separated')
    args = parser.parse_args()
    smooths = [int(n) for n in args.smooth.split(',')]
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
    # speech (marked words) and the keyword clips, in one manifest with one
    # label file and one directory of PyTorch's outputs; one such set of the
    # tuning voices, on which the smoothing and the thresholds are chosen, and
    # one of the test voices, on which the chosen operating point is scored.
    sets = {'tune': detection_set('tune'), 'test': detection_set('test'),
            0: detection_set('tune', 0), 1: detection_set('tune', 1)}

    def evaluate(part, smooth, extra):
        det = sets[part][0]
        cmd = [args.quorvex, 'evaluate', model, os.path.join(det, 'inputs.txt'), '--ware', 'GNA_SW',
               '--reference', os.path.join(det, 'ref'), '--labels', os.path.join(det, 'labels.txt'),
               '--smooth', str(smooth), '--json'] + jobs + extra
        return json.loads(run(cmd))

    def sweep_of(part, smooth, extra=()):
        sweep = evaluate(part, smooth, ['--sweep', *extra])['sweep']
        return sweep, {s['ware']: s for s in sweep['series']}

    def totals_of(result):
        return {t['ware']: t for t in result['totals']['outputs']}

    # Tuning, on the tuning voices only. Which smoothing and which way of
    # choosing thresholds (one per keyword, or one for all) is chosen by
    # two-fold cross-validation: thresholds for 1 false alarm per hour chosen
    # on one half of the tuning set and scored on the other, both ways round.
    start = time.time()
    cross = {}
    for smooth in smooths:
        sweeps = {fold: sweep_of(fold, smooth) for fold in (0, 1)}
        for method in METHODS:
            hits = targets = alarms = 0
            hours = 0.0
            for fold in (0, 1):
                sweep, series = sweeps[1 - fold]
                text = thresholds_of(method, series, sweep['thresholds'], 1.0)
                # No threshold for the target: every keyword missed, none fired.
                g = totals_of(evaluate(fold, smooth, ['--threshold', text or '1']))['GNA_SW']
                targets += g['keyword_targets']
                hours += g['stream_hours']
                if text:
                    hits += g['keyword_hits']
                    alarms += g['false_alarms']
            cross[smooth, method] = {'frr': 1 - hits / max(targets, 1), 'fa_per_hour': alarms / hours}
            c = cross[smooth, method]
            print(f'evaluate_kws: tuning, smoothing {smooth}, {method_name(method)} for 1 false alarm per hour: '
                  f'cross-validated {100 * c["frr"]:.2f} % false rejections at {c["fa_per_hour"]:.2f} false alarms '
                  f'per hour')
    within = [k for k, c in cross.items() if c['fa_per_hour'] <= 1.0]
    smooth, method = min(within, key=lambda k: (cross[k]['frr'], k[0])) if within else \
        min(cross, key=lambda k: (cross[k]['fa_per_hour'], k[0]))
    # The chosen way on the whole tuning set, for every target.
    tune_sweep, tune_series = sweep_of('tune', smooth)
    chosen = {}
    for target in TARGETS:
        text = thresholds_of(method, tune_series, tune_sweep['thresholds'], target)
        if text is not None:
            tuned = totals_of(evaluate('tune', smooth, ['--threshold', text]))
            chosen[target] = {'threshold': text, 'tune': tuned}
    print(f'evaluate_kws: tuning on {len(sets["tune"][1])} files of the tuning voices in {time.time() - start:.0f} s: '
          f'smoothing {smooth}, {method_name(method)} chosen')

    # Scoring on the test voices, once: the sweep (the curves) and a run at
    # each target's chosen thresholds.
    start = time.time()
    curve_svg = os.path.join(kc.DATA, 'curve.svg')
    sweep, series = sweep_of('test', smooth, ['--plot-curve', curve_svg])
    detection = None
    for target, point in chosen.items():
        extra = ['--threshold', point['threshold']]
        if target == 1.0:
            extra += ['--plot', os.path.join(kc.DATA, 'stream.svg'),
                      '--plot-file', os.path.join(kc.DATA, 'eval', 'speech', 'speech_000.npy'),
                      '--plot-file', os.path.join(kc.DATA, 'eval', 'streams', 'stream_000.npy')]
        result = evaluate('test', smooth, extra)
        point['test'] = totals_of(result)
        if target == 1.0:
            detection = result
    print(f'evaluate_kws: test voices: {len(sets["test"][1])} files ({series["GNA_SW"]["stream_hours"]:.2f} h of '
          f'streams) scored in {time.time() - start:.0f} s')
    with open(os.path.join(kc.DATA, 'report_detection.json'), 'w') as fh:
        json.dump({'smooth': smooth, 'method': method_name(method),
                   'cross_validation': [dict(c, smooth=k[0], method=method_name(k[1])) for k, c in cross.items()],
                   'tuning_sweep': tune_sweep, 'sweep': sweep, 'chosen': chosen}, fh)
    # The stored operating points: the chosen thresholds, with the test
    # voices' rates.
    points = []
    for target, point in chosen.items():
        g = point['test']['GNA_SW']
        if '=' in point['threshold']:
            threshold = {k: float(v) for k, v in (kv.split('=') for kv in point['threshold'].split(','))}
        else:
            threshold = float(point['threshold'])
        points.append({'fa_per_hour': target, 'threshold': threshold, 'smooth': smooth,
                       'frr': g['false_rejection_rate'], 'measured_fa_per_hour': g['false_alarms_per_hour'],
                       'ware': 'GNA_SW'})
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
    _, listed, clips, marked = sets['test']
    _, _, tune_clips, tune_marked = sets['tune']
    print(f'  operating point chosen on the tuning voices ({tune_series["GNA_SW"]["stream_hours"]:.2f} h of streams '
          f'and speech, {tune_marked} keywords in running speech, {len(tune_clips)} keyword clips): smoothing '
          f'{smooth} of ' + ', '.join(str(n) for n in smooths) + f' steps, {method_name(method)} (cross-validated)')
    print(f'  scored on the test voices ({series["GNA_SW"]["stream_hours"]:.2f} h of streams and speech, '
          f'{len(listed) - len(clips)} files, with {marked} keywords in running speech; {len(clips)} keyword clips):')
    for target, point in chosen.items():
        g, r, tg = point['test']['GNA_SW'], point['test']['reference'], point['tune']['GNA_SW']
        gf, rf = g['false_rejection_rate'], r['false_rejection_rate']
        print(f'    for <= {target} false alarms per hour: GNA_SW false rejections {100 * gf:.2f} % '
              f'at {g["false_alarms_per_hour"]:.2f} false alarms per hour, float {100 * rf:.2f} % '
              f'at {r["false_alarms_per_hour"]:.2f} ({100 * (gf - rf):+.2f} points); latency median '
              f'{1000 * g["latency_median_s"]:.0f} ms (tuning voices: '
              f'{100 * tg["false_rejection_rate"]:.2f} % at {tg["false_alarms_per_hour"]:.2f})')
    if detection:
        print('      thresholds: ' + chosen[1.0]['threshold'].replace('=', ' ').replace(',', ', '))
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
