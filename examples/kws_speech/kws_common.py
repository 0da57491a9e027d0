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

# Stream detection: the moving average of the per-step softmax over SMOOTH
# steps; a detection where the largest keyword posterior reaches THRESHOLD.
DETECT_THRESHOLD = 0.8
DETECT_SMOOTH = 20

SAMPLE_RATE = 16000
CLIP_SAMPLES = SAMPLE_RATE          # 1 s clips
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
    """Test variants: a fixed pseudo-random choice, never seen in training."""
    rng = np.random.default_rng(2027)
    order = rng.permutation(len(all_variants))
    test = sorted(all_variants[i] for i in order[:TEST_VARIANT_COUNT])
    train = sorted(all_variants[i] for i in order[TEST_VARIANT_COUNT:])
    return train, test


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


def mel_filters(warp=1.0):
    """A (BANDS, FFT/2+1) triangular mel filterbank; `warp` scales the
    frequency axis (vocal-tract length perturbation) for augmentation."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins = np.fft.rfftfreq(FFT, 1.0 / SAMPLE_RATE) * warp
    edges = mel_to_hz(np.linspace(hz_to_mel(20.0), hz_to_mel(7600.0), BANDS + 2))
    fb = np.zeros((BANDS, bins.size))
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        rise = (bins - lo) / (mid - lo)
        fall = (hi - bins) / (hi - mid)
        fb[b] = np.maximum(0.0, np.minimum(rise, fall))
    return fb


_WINDOW = np.hanning(WINDOW + 1)[:-1]


def log_mel(samples, warp=1.0):
    """Log-mel frames (T, BANDS) of float samples in [-1, 1]."""
    x = np.asarray(samples, dtype=np.float64)
    frames = 1 + (x.size - WINDOW) // HOP
    idx = np.arange(WINDOW)[None, :] + HOP * np.arange(frames)[:, None]
    spec = np.abs(np.fft.rfft(x[idx] * _WINDOW, FFT)) ** 2
    mel = spec @ mel_filters(warp).T
    return np.log(mel + 1e-6).astype(np.float32)


def normalise(feats, stats):
    """Features as the model takes them: per band to zero mean, unit spread."""
    return ((feats - stats['mean']) / stats['std']).astype(np.float32)
