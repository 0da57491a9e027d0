"""What the keyword-spotting example's steps share: the vocabulary, the voices
and their split, the log-mel features, a progress bar and a process pool.

Every step writes its results under DATA (default ./data, or $KWS_DATA) and
skips work whose output is already there, so an interrupted step resumes.
"""
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor, as_completed

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get('KWS_DATA', os.path.join(os.getcwd(), 'data'))

KEYWORDS = ['yes', 'no', 'up', 'down', 'left', 'right', 'on', 'off', 'stop', 'go']
UNKNOWN = '_unknown_'
SILENCE = '_silence_'
CLASSES = KEYWORDS + [UNKNOWN, SILENCE]

# Other words: the "unknown" class, and the vocabulary of the negative streams.
# None sounds like a keyword (no "know", "write", "of", "goal"...).
OTHER_WORDS = '''
bed bird cat dog happy house marvin sheila tree wow zero one two three four five
six seven eight nine learn follow forward backward visual apple water river
table window garden music paper market summer winter orange purple yellow
silver pocket basket camera doctor engine family finger flower guitar hammer
island jacket kitchen ladder lemon monkey needle ocean pencil rabbit salad
tiger turtle violin wagon zebra bottle candle dinner farmer hollow jungle
kettle lizard meadow napkin pepper puzzle rocket saddle tunnel velvet whistle
anchor butter cotton desert eleven forest gravel helmet insect jelly koala
lantern mirror number parrot quarter ribbon shadow thunder umbrella valley
'''.split()
# Sentence glue for the streams: common words that are no keywords either.
GLUE_WORDS = '''
the a and with from was were is are has had have been very many some this
that there their these those when where which while after before because
then than what who why how they them she her he his we our you your it its
i me my can could would should will shall may might must
'''.split()

# Accents (espeak-ng languages). The last is never used in training.
ACCENTS = ['en-us', 'en-gb', 'en-gb-scotland', 'en-gb-x-gbclan', 'en-gb-x-rp',
           'en-gb-x-gbcwmd', 'en-us-nyc', 'en-029']
TRAIN_ACCENTS = ACCENTS[:-1]
UNSEEN_ACCENT = ACCENTS[-1]
TEST_VARIANT_COUNT = 20
TUNE_VARIANT_COUNT = 10

# Stream detection (the library's rule, src/host/detect.h): the moving average
# of the per-step softmax over SMOOTH steps; a detection where the largest
# keyword posterior reaches the threshold while the detector is armed; it
# re-arms when no keyword is at its threshold and REFRACTORY steps have passed.
DETECT_SMOOTH = 30
REFRACTORY = 50
# A keyword in running speech is detected when its keyword fires between the
# word's start and HIT_WINDOW seconds after its end.
HIT_WINDOW = 1.0
# The thresholds an operating point is chosen from.
THRESHOLDS = np.unique(np.round(np.concatenate([np.linspace(0.3, 0.9, 13), 1 - np.geomspace(0.1, 0.0005, 40)]), 5))

SAMPLE_RATE = 16000
CLIP_SAMPLES = SAMPLE_RATE          # 1 s clips
CLIP_TAIL = 0.5                     # held-out clips' noise after the clip, for detection
WINDOW = 400                        # 25 ms
HOP = 160                           # 10 ms
FFT = 512
BANDS = 40
CLIP_FRAMES = 1 + (CLIP_SAMPLES - WINDOW) // HOP   # 98


def variants():
    """espeak-ng's voice variants, sorted, from its data directory."""
    for root in ('/usr/lib/x86_64-linux-gnu/espeak-ng-data/voices/!v',
                 '/usr/lib/aarch64-linux-gnu/espeak-ng-data/voices/!v',
                 '/usr/share/espeak-ng-data/voices/!v'):
        if os.path.isdir(root):
            return sorted(v for v in os.listdir(root) if v.isidentifier())
    sys.exit('kws: espeak-ng voice variants not found (apt-get install espeak-ng)')


def split_variants(all_variants):
    """(train, test, tune) variants: test and tune are fixed pseudo-random choices,
    disjoint and never seen in training; the operating point is chosen on tune."""
    rng = np.random.default_rng(2027)
    order = rng.permutation(len(all_variants))
    held = TEST_VARIANT_COUNT + TUNE_VARIANT_COUNT
    test = sorted(all_variants[i] for i in order[:TEST_VARIANT_COUNT])
    tune = sorted(all_variants[i] for i in order[TEST_VARIANT_COUNT:held])
    train = sorted(all_variants[i] for i in order[held:])
    return train, test, tune


class Progress:
    """A one-line progress bar on stderr: count, percentage, rate, time left."""

    def __init__(self, label, total):
        self.label, self.total, self.done = label, max(total, 1), 0
        self.start = time.time()
        self.last = 0.0
        self.tty = sys.stderr.isatty()
        self.show(force=True)

    def update(self, n=1):
        self.done += n
        self.show(force=self.done >= self.total)

    def show(self, force=False):
        now = time.time()
        if not force and now - self.last < (0.2 if self.tty else 5.0):
            return
        self.last = now
        frac = min(self.done / self.total, 1.0)
        elapsed = now - self.start
        rate = self.done / elapsed if elapsed > 0 else 0.0
        left = (self.total - self.done) / rate if rate > 0 else 0.0
        bar = '#' * int(frac * 30)
        line = (f'{self.label:<12} [{bar:<30}] {self.done}/{self.total} '
                f'{100 * frac:5.1f}% {rate:7.1f}/s {elapsed:5.0f}s elapsed {left:5.0f}s left')
        sys.stderr.write(('\r' if self.tty else '') + line + ('' if self.tty else '\n'))
        sys.stderr.flush()

    def close(self):
        if self.done < self.total:
            self.show(force=True)
        if self.tty:
            sys.stderr.write('\n')


def parallel(label, fn, jobs, processes=None):
    """Runs fn(job) for every job in worker processes, with a progress bar;
    returns the results in job order. A job that raises stops the step."""
    processes = processes or min(os.cpu_count() or 2, 4)
    results = [None] * len(jobs)
    bar = Progress(label, len(jobs))
    with ProcessPoolExecutor(max_workers=processes) as pool:
        futures = {pool.submit(fn, job): i for i, job in enumerate(jobs)}
        for f in as_completed(futures):
            results[futures[f]] = f.result()
            bar.update()
    bar.close()
    return results


def atomic_save(path, array):
    """np.save through a temporary name: a killed step leaves no half file."""
    tmp = path + '.part.npy'
    np.save(tmp, array)
    os.replace(tmp, path)


def _quorvex_audio():
    """quorvex.audio, from the build tree when the package is not installed."""
    try:
        import quorvex.audio
    except ImportError:
        sys.path.insert(0, os.path.join(HERE, '..', '..', 'build', 'python'))
        try:
            import quorvex.audio
        except ImportError:
            sys.exit('kws: the quorvex Python package is missing (make build at the top, or pip install python/)')
    return quorvex.audio


def frontend(stats=None):
    """The front end as the model carries it (quorvex import --frontend): 40 bands,
    25 ms windows, 10 ms hop, 512-point FFT, 20 to 7600 Hz, log(energy + 1e-6), and
    with `stats` the per-band normalisation."""
    params = dict(window=WINDOW, hop=HOP, fft=FFT, bands=BANDS, low_hz=20.0, high_hz=7600.0, floor=1e-6)
    if stats is not None:
        params.update(mean=stats['mean'], std=stats['std'])
    return _quorvex_audio().frontend(SAMPLE_RATE, **params)


def log_mel(samples, warp=1.0):
    """Log-mel frames (T, BANDS) of float samples in [-1, 1]: the library's front end
    (quorvex.audio.log_mel), the code `quorvex spot` runs. `warp` scales the filter
    bank's frequency axis (vocal-tract length perturbation) for augmentation."""
    return _quorvex_audio().log_mel(np.asarray(samples, dtype=np.float32), SAMPLE_RATE, window=WINDOW, hop=HOP,
                                    fft=FFT, bands=BANDS, low_hz=20.0, high_hz=7600.0, floor=1e-6, warp=warp)


def normalise(feats, stats):
    """Features as the model takes them: per band to zero mean, unit spread."""
    return ((feats - stats['mean']) / stats['std']).astype(np.float32)


def keyword_scores(logits, smooth=DETECT_SMOOTH):
    """Per step of (T, classes) logits: the largest smoothed keyword posterior and
    which keyword it is."""
    logits = np.asarray(logits, dtype=np.float64)
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    c = np.cumsum(np.vstack([np.zeros((1, p.shape[1])), p]), axis=0)
    t = np.arange(p.shape[0])
    lo = np.maximum(t + 1 - smooth, 0)
    avg = (c[t + 1] - c[lo]) / (t + 1 - lo)[:, None]
    kw = avg[:, :len(KEYWORDS)]
    return kw.max(axis=1), kw.argmax(axis=1)


def detect(score, keyword, threshold, refractory=REFRACTORY):
    """[(step, keyword index)] where the rule fires: at a rise of the score to the
    threshold, once the detector re-armed (below the threshold at a step at least
    `refractory` steps after the last detection)."""
    active = score >= threshold
    rises = np.flatnonzero(active & ~np.concatenate([[False], active[:-1]]))
    found, last = [], None
    for step in rises:
        if last is None or step - 1 - last >= refractory:
            found.append((int(step), int(keyword[step])))
            last = step
    return found


def step_time(step):
    """A step's time as `quorvex evaluate` scores it: step x hop (its frame's start)."""
    return step * HOP / SAMPLE_RATE


def operating_curve(negatives, speech, clips, thresholds=THRESHOLDS):
    """Per threshold: false alarms per hour on the keyword-free streams, false
    rejections of the keywords in running speech and of the keyword clips, and the
    latencies of the detected words (detection time minus the word's end).
      negatives: [(score, keyword)] per stream
      speech:    [(score, keyword, [(keyword index, start s, end s)])] per stream
      clips:     [(score, keyword, label)] per keyword clip"""
    hours = sum(s.size for s, _ in negatives) * HOP / SAMPLE_RATE / 3600
    rows = []
    for t in thresholds:
        alarms = sum(len(detect(s, k, t)) for s, k in negatives)
        words, hits, latencies = 0, 0, []
        for s, k, events in speech:
            found = [(step_time(step), kw) for step, kw in detect(s, k, t)]
            for kw, start, end in events:
                words += 1
                times = [time for time, f in found if f == kw and start <= time <= end + HIT_WINDOW]
                if times:
                    hits += 1
                    latencies.append(times[0] - end)
        clip_hits = sum(any(kw == label for _, kw in detect(s, k, t)) for s, k, label in clips)
        rows.append({'threshold': float(t), 'fa_per_hour': alarms / hours, 'false_alarms': alarms,
                     'speech_frr': 1 - hits / max(words, 1), 'clip_frr': 1 - clip_hits / max(len(clips), 1),
                     'latency_median_s': float(np.median(latencies)) if latencies else None,
                     'latency_p90_s': float(np.percentile(latencies, 90)) if latencies else None})
    return {'hours': hours, 'words': sum(len(e) for _, _, e in speech), 'clips': len(clips), 'rows': rows}


def at_target(curve, target):
    """The row of the lowest threshold whose false alarms per hour are at most
    `target` (the most sensitive operating point that meets it), or None."""
    ok = [r for r in curve['rows'] if r['fa_per_hour'] <= target]
    return min(ok, key=lambda r: r['threshold']) if ok else None


def read_stream_labels(path):
    """{file: [(keyword index, start, end)]} from a labels.txt's 'FILE KEYWORD START END' lines."""
    events = {}
    with open(path) as fh:
        for line in fh:
            parts = line.split()
            if len(parts) == 4 and not line.startswith('classes:'):
                events.setdefault(parts[0], []).append((KEYWORDS.index(parts[1]), float(parts[2]), float(parts[3])))
    return events


def eval_files(split):
    """The .npy files of an evaluation split, in name order."""
    d = os.path.join(DATA, 'eval', split)
    return sorted(f for f in os.listdir(d) if f.endswith('.npy'))


def clip_labels(split):
    """{file: class index} of a clip split's labels.txt."""
    with open(os.path.join(DATA, 'eval', split, 'labels.txt')) as fh:
        return {p[0]: CLASSES.index(p[1]) for p in (line.split() for line in fh)
                if len(p) == 2 and p[0] != 'classes:'}


def detection_splits(split):
    """The evaluation directories of a split's detection data: keyword-free
    streams, keywords in running speech, keyword clips with the time after
    them. 'test' is scored, 'tune' (other voices) chooses the operating point."""
    return {'test': ('streams', 'speech', 'test_long'),
            'tune': ('tune_streams', 'tune_speech', 'tune_long')}[split]


def curve_of(outputs, smooth=DETECT_SMOOTH, split='test'):
    """operating_curve over a split's detection data; `outputs(directory, name)`
    gives a file's (T, classes) logits (the float model's or a ware's)."""
    streams, speech_dir, clips_dir = detection_splits(split)
    negatives = [keyword_scores(outputs(streams, n), smooth) for n in eval_files(streams)]
    events = read_stream_labels(os.path.join(DATA, 'eval', speech_dir, 'labels.txt'))
    speech = [keyword_scores(outputs(speech_dir, n), smooth) + (events.get(n, []),) for n in eval_files(speech_dir)]
    clips = [keyword_scores(outputs(clips_dir, n), smooth) + (label,)
             for n, label in clip_labels(split).items() if label < len(KEYWORDS)]
    return operating_curve(negatives, speech, clips)
