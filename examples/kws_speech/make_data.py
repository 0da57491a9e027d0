#!/usr/bin/python3
"""Step 1: synthesize the keyword data set and the negative streams.

Every voice is an espeak-ng accent with a voice variant (m1, f3, klatt2, ...);
each clip gets its own speed and pitch, is resampled to 16 kHz by sox, placed
in a 1 s clip and mixed with noise at a random signal-to-noise ratio.

  train   the first 7 accents x the training variants
  test    the same accents x 20 variants never used in training
  unseen  an accent never used in training (en-029), every variant
  streams sentences of other words (no keyword), test voices, noise:
          for false alarms per hour

    /usr/bin/python3 make_data.py [--streams 30] [--stream-seconds 120] [--processes N]

Writes DATA/clips/SPLIT/ACCENT__VARIANT.npz and DATA/streams/stream_NN.npy;
whatever is already there is kept, so a second run resumes.
"""
import argparse
import os
import shutil
import subprocess
import sys
import zlib

import numpy as np

import kws_common as kc

KEYWORD_TAKES = {'train': 8, 'test': 2, 'unseen': 2}
UNKNOWN_TAKES = {'train': 12, 'test': 8, 'unseen': 8}
SILENCE_TAKES = {'train': 6, 'test': 2, 'unseen': 2}
# 0.9 s excerpts of sentences without keywords: unknown, as a stream's
# running speech looks to the model.
SENTENCE_TAKES = {'train': 10, 'test': 4, 'unseen': 4}
SNRS_DB = [None, 30, 20, 15, 10, 5]


def synthesize(text, voice, speed, pitch):
    """16 kHz int16 samples of `text` spoken by espeak-ng, through sox."""
    wav = subprocess.run(['espeak-ng', '-v', voice, '-s', str(speed), '-p', str(pitch),
                          '--stdout', text], check=True, capture_output=True).stdout
    raw = subprocess.run(['sox', '-t', 'wav', '-', '-t', 'raw', '-r', str(kc.SAMPLE_RATE),
                          '-e', 'signed', '-b', '16', '-c', '1', '-'],
                         input=wav, check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype='<i2').astype(np.float32) / 32768.0


def trim(x, rel=0.02):
    """The samples between the first and last 10 ms block above rel x peak."""
    n = x.size // 160
    if n == 0:
        return x
    energy = np.abs(x[:n * 160]).reshape(n, 160).max(axis=1)
    on = np.nonzero(energy > rel * energy.max())[0]
    return x[on[0] * 160:(on[-1] + 1) * 160] if on.size else x[:0]


def noise(rng, n):
    """White, pink or brown noise of unit RMS."""
    kind = rng.integers(3)
    white = rng.standard_normal(n)
    if kind == 0:
        x = white
    else:
        spec = np.fft.rfft(white)
        f = np.maximum(np.arange(spec.size), 1)
        spec /= np.sqrt(f) if kind == 1 else f
        x = np.fft.irfft(spec, n)
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-12)


def mix(rng, speech, n):
    """speech placed in n samples (ending at a random point of the last 45 %)
    plus noise at a random SNR, scaled to a random level."""
    clip = np.zeros(n)
    speech = speech[:int(0.9 * n)]
    if speech.size:
        end = rng.integers(max(speech.size, int(0.55 * n)), int(0.95 * n) + 1)
        clip[end - speech.size:end] = speech
        clip /= np.abs(clip).max() + 1e-9
    snr = SNRS_DB[rng.integers(len(SNRS_DB))]
    if not speech.size:
        clip += noise(rng, n) * 10 ** rng.uniform(-4, -1.3)
    elif snr is not None:
        rms = np.sqrt(np.mean(speech ** 2)) / (np.abs(speech).max() + 1e-9)
        clip += noise(rng, n) * rms * 10 ** (-snr / 20)
    clip *= 10 ** rng.uniform(-1.0, 0) / (np.abs(clip).max() + 1e-9)
    return np.clip(np.round(clip * 32767), -32768, 32767).astype(np.int16)


def voice_job(job):
    split, accent, variant, path = job
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(zlib.crc32(f'{split}/{accent}/{variant}'.encode()))
    voice = f'{accent}+{variant}'
    texts = []
    for cls, word in enumerate(kc.KEYWORDS):
        texts += [(cls, word)] * KEYWORD_TAKES[split]
    words = rng.choice(kc.OTHER_WORDS, UNKNOWN_TAKES[split], replace=False)
    texts += [(kc.CLASSES.index(kc.UNKNOWN), w) for w in words]
    texts += [(kc.CLASSES.index(kc.SILENCE), None)] * SILENCE_TAKES[split]
    texts += [(kc.CLASSES.index(kc.UNKNOWN), sentence(rng)) for _ in range(SENTENCE_TAKES[split])]
    audio, labels = [], []
    for cls, word in texts:
        speech = np.zeros(0)
        if word is not None:
            speech = trim(synthesize(word, voice, int(rng.integers(120, 221)), int(rng.integers(20, 81))))
            if ' ' in word and speech.size > 0.9 * kc.SAMPLE_RATE:
                start = int(rng.integers(0, speech.size - int(0.9 * kc.SAMPLE_RATE) + 1))
                speech = speech[start:start + int(0.9 * kc.SAMPLE_RATE)]
        audio.append(mix(rng, speech, kc.CLIP_SAMPLES))
        labels.append(cls)
    tmp = path + '.part.npz'
    np.savez(tmp, audio=np.stack(audio), labels=np.array(labels, np.int32))
    os.replace(tmp, path)
    return path


def sentence(rng):
    """Other words and glue words in random order: no keyword."""
    words = list(rng.choice(kc.OTHER_WORDS, rng.integers(2, 5))) + \
        list(rng.choice(kc.GLUE_WORDS, rng.integers(2, 6)))
    rng.shuffle(words)
    return ' '.join(words)


def stream_job(job):
    index, seconds, voices, path = job
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(1000 + index)
    n = seconds * kc.SAMPLE_RATE
    out = np.zeros(n)
    pos = int(rng.integers(0, kc.SAMPLE_RATE))
    while pos < n:
        text = sentence(rng)
        accent, variant = voices[rng.integers(len(voices))]
        x = trim(synthesize(text, f'{accent}+{variant}',
                            int(rng.integers(130, 201)), int(rng.integers(20, 81))))
        x = x / (np.abs(x).max() + 1e-9) * 10 ** rng.uniform(-0.8, 0)
        take = min(x.size, n - pos)
        out[pos:pos + take] += x[:take]
        pos += take + int(rng.integers(kc.SAMPLE_RATE // 4, 2 * kc.SAMPLE_RATE))
    rms = np.sqrt(np.mean(out ** 2))
    out += noise(rng, n) * rms * 10 ** (-rng.uniform(10, 30) / 20)
    out *= 0.9 / (np.abs(out).max() + 1e-9)
    kc.atomic_save(path, np.round(out * 32767).astype(np.int16))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--streams', type=int, default=30)
    parser.add_argument('--stream-seconds', type=int, default=120)
    parser.add_argument('--processes', type=int, default=None)
    args = parser.parse_args()
    for tool in ('espeak-ng', 'sox'):
        if shutil.which(tool) is None:
            sys.exit(f'make_data: {tool} is not installed (scripts/install-deps installs it)')

    train_variants, test_variants = kc.split_variants(kc.variants())
    splits = {
        'train': [(a, v) for a in kc.TRAIN_ACCENTS for v in train_variants],
        'test': [(a, v) for a in kc.TRAIN_ACCENTS for v in test_variants],
        'unseen': [(kc.UNSEEN_ACCENT, v) for v in train_variants + test_variants],
    }
    jobs = []
    for split, voices in splits.items():
        os.makedirs(os.path.join(kc.DATA, 'clips', split), exist_ok=True)
        jobs += [(split, a, v, os.path.join(kc.DATA, 'clips', split, f'{a}__{v}.npz')) for a, v in voices]
    todo = [j for j in jobs if not os.path.exists(j[3])]
    print(f'make_data: {len(jobs)} voices ({len(jobs) - len(todo)} done before), '
          f'{len(train_variants)} training and {len(test_variants)} test variants')
    kc.parallel('voices', voice_job, todo, args.processes)

    os.makedirs(os.path.join(kc.DATA, 'streams'), exist_ok=True)
    stream_jobs = [(i, args.stream_seconds, splits['test'],
                    os.path.join(kc.DATA, 'streams', f'stream_{i:02d}.npy')) for i in range(args.streams)]
    kc.parallel('streams', stream_job, [j for j in stream_jobs if not os.path.exists(j[3])], args.processes)
    counts = {s: sum(np.load(j[3])['labels'].size for j in jobs if j[0] == s) for s in splits}
    print('make_data: clips ' + ', '.join(f'{s} {n}' for s, n in counts.items()) +
          f'; {args.streams} streams of {args.stream_seconds} s')


if __name__ == '__main__':
    main()
