#!/usr/bin/python3
"""Step 1: synthesize the keyword data set and the negative streams.

Every voice is an espeak-ng accent with a voice variant (m1, f3, klatt2, ...);
each clip gets its own speed and pitch, is resampled to 16 kHz by sox, placed
in a 1 s clip and mixed with noise at a random signal-to-noise ratio.

  train   the first 7 accents x the training variants
  test    the same accents x 20 variants never used in training
  tune    the same accents x 10 more variants, used neither in training nor
          in test: the operating point (smoothing, thresholds) is chosen on them
  unseen  an accent never used in training (en-029), every variant
  streams sentences of other words (no keyword), test voices, noise:
          for false alarms per hour (150 x 2 minutes: 5 hours)
  train_streams  the same by training voices: hard negatives for training
  speech  keywords inside running speech, test voices, with their times
  tune_streams, tune_speech  the same two by tuning voices
  train_speech  keywords inside running speech by training voices, with their
          times: positives in context for training

    /usr/bin/python3 make_data.py [--streams 150] [--stream-seconds 120] [--speech 60]
                                  [--speech-seconds 60] [--train-streams 80]
                                  [--tune-streams 120] [--tune-speech 40] [--train-speech 120]
                                  [--processes N]

Writes DATA/clips/SPLIT/ACCENT__VARIANT.npz, DATA/streams/stream_NNN.npy,
DATA/train_streams/stream_NNN.npy, DATA/speech/speech_NNN.{npy,txt}
(one 'KEYWORD START END' line per keyword, in seconds), and the same under
DATA/tune_streams, DATA/tune_speech and DATA/train_speech;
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

KEYWORD_TAKES = {'train': 8, 'test': 2, 'tune': 2, 'unseen': 2}
# Keywords right after running speech (the tail of a sentence, a short gap),
# as a keyword inside speech looks to the model.
CONTEXT_TAKES = {'train': 4, 'test': 1, 'tune': 1, 'unseen': 1}
UNKNOWN_TAKES = {'train': 16, 'test': 8, 'tune': 8, 'unseen': 8}
SILENCE_TAKES = {'train': 6, 'test': 2, 'tune': 2, 'unseen': 2}
# 0.9 s excerpts of running speech without keywords: unknown, as a stream's
# speech looks to the model. Cut from a few sentences synthesized per voice.
SENTENCE_TAKES = {'train': 16, 'test': 4, 'tune': 4, 'unseen': 4}
RUNNING_CHUNKS = {'train': 2, 'test': 1, 'tune': 1, 'unseen': 1}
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
        spectrum = np.fft.rfft(white)
        f = np.maximum(np.arange(spectrum.size), 1)
        spectrum /= np.sqrt(f) if kind == 1 else f
        x = np.fft.irfft(spectrum, n)
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-12)


def mix(rng, speech, n, tail=0):
    """speech placed in n samples (ending at a random point of the last 45 %)
    plus noise at a random SNR, scaled to a random level; `tail` more samples
    of the same noise follow (what a stream would hear next)."""
    total = n + tail
    clip = np.zeros(total)
    speech = speech[-int(0.9 * n):]
    if speech.size:
        end = rng.integers(max(speech.size, int(0.55 * n)), int(0.95 * n) + 1)
        clip[end - speech.size:end] = speech
        clip /= np.abs(clip).max() + 1e-9
    snr = SNRS_DB[rng.integers(len(SNRS_DB))]
    if not speech.size:
        clip += noise(rng, total) * 10 ** rng.uniform(-4, -1.3)
    elif snr is not None:
        rms = np.sqrt(np.mean(speech ** 2)) / (np.abs(speech).max() + 1e-9)
        clip += noise(rng, total) * rms * 10 ** (-snr / 20)
    clip *= 10 ** rng.uniform(-1.0, 0) / (np.abs(clip).max() + 1e-9)
    return np.clip(np.round(clip * 32767), -32768, 32767).astype(np.int16)


def running_speech(rng, voice, sentences):
    """A few sentences of other words in one synthesis (espeak-ng pauses
    between them): trimmed samples at 16 kHz."""
    text = '. '.join(sentence(rng) for _ in range(sentences)) + '.'
    return trim(synthesize(text, voice, int(rng.integers(120, 221)), int(rng.integers(20, 81))))


def excerpt(rng, x, seconds):
    """A random excerpt of x, `seconds` long (x itself when shorter)."""
    n = int(seconds * kc.SAMPLE_RATE)
    if x.size <= n:
        return x
    start = int(rng.integers(0, x.size - n + 1))
    return x[start:start + n]


def in_context(rng, keyword, running):
    """The keyword after the tail of running speech and a short gap, as it
    sounds inside a sentence, and half the time followed by the start of more
    speech; at most 0.9 s, the keyword whole."""
    def piece(seconds):
        n = min(int(seconds * kc.SAMPLE_RATE), running.size)
        start = int(rng.integers(0, running.size - n + 1))
        x = running[start:start + n]
        return x / (np.abs(x).max() + 1e-9) * (np.abs(keyword).max() * rng.uniform(0.5, 1.5))

    after = []
    if rng.uniform() < 0.5 and running.size:
        after = [np.zeros(int(rng.uniform(0.05, 0.2) * kc.SAMPLE_RATE)), piece(rng.uniform(0.03, 0.15))]
    room = int(0.9 * kc.SAMPLE_RATE) - keyword.size - sum(a.size for a in after)
    gap = int(rng.uniform(0.03, 0.25) * kc.SAMPLE_RATE)
    before = []
    if room > gap + kc.SAMPLE_RATE // 20 and running.size:
        before = [piece(rng.integers(kc.SAMPLE_RATE // 20, room - gap + 1) / kc.SAMPLE_RATE), np.zeros(gap)]
    return np.concatenate(before + [keyword] + after)


def voice_job(job):
    split, accent, variant, path = job
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(zlib.crc32(f'{split}/{accent}/{variant}'.encode()))
    voice = f'{accent}+{variant}'

    def say(word):
        return trim(synthesize(word, voice, int(rng.integers(120, 221)), int(rng.integers(20, 81))))

    running = [running_speech(rng, voice, 4) for _ in range(RUNNING_CHUNKS[split])]
    clips = []   # (class, speech)
    for cls, word in enumerate(kc.KEYWORDS):
        clips += [(cls, say(word)) for _ in range(KEYWORD_TAKES[split])]
        clips += [(cls, in_context(rng, say(word), running[int(rng.integers(len(running)))]))
                  for _ in range(CONTEXT_TAKES[split])]
    unknown, silence = kc.CLASSES.index(kc.UNKNOWN), kc.CLASSES.index(kc.SILENCE)
    clips += [(unknown, say(w)) for w in rng.choice(kc.OTHER_WORDS, UNKNOWN_TAKES[split], replace=False)]
    clips += [(silence, np.zeros(0))] * SILENCE_TAKES[split]
    clips += [(unknown, excerpt(rng, running[int(rng.integers(len(running)))], rng.uniform(0.4, 0.9)))
              for _ in range(SENTENCE_TAKES[split])]
    # Held-out clips go on for TAIL seconds: a detector has time to fire
    # after a word that ends near the clip's end.
    tail = 0 if split == 'train' else int(kc.CLIP_TAIL * kc.SAMPLE_RATE)
    audio = [mix(rng, speech, kc.CLIP_SAMPLES, tail) for _, speech in clips]
    labels = [cls for cls, _ in clips]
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


def finish_stream(rng, out):
    """Noise at 10 to 30 dB under the speech, peak at 0.9: int16 samples."""
    rms = np.sqrt(np.mean(out ** 2))
    out = out + noise(rng, out.size) * rms * 10 ** (-rng.uniform(10, 30) / 20)
    out *= 0.9 / (np.abs(out).max() + 1e-9)
    return np.round(out * 32767).astype(np.int16)


def stream_job(job):
    """Running speech without keywords: a few sentences per synthesis, each
    with its own voice, speed and pitch, pauses between."""
    index, seconds, voices, path, seed = job
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed + index)
    n = seconds * kc.SAMPLE_RATE
    out = np.zeros(n)
    pos = int(rng.integers(0, kc.SAMPLE_RATE))
    while pos < n:
        accent, variant = voices[rng.integers(len(voices))]
        x = running_speech(rng, f'{accent}+{variant}', int(rng.integers(2, 6)))
        x = x / (np.abs(x).max() + 1e-9) * 10 ** rng.uniform(-0.8, 0)
        take = min(x.size, n - pos)
        out[pos:pos + take] += x[:take]
        pos += take + int(rng.integers(kc.SAMPLE_RATE // 4, 2 * kc.SAMPLE_RATE))
    kc.atomic_save(path, finish_stream(rng, out))
    return path


def speech_job(job):
    """Keywords inside running speech, with their times: turns of a voice
    (speech, a keyword, sometimes more speech) with short gaps. Writes the
    samples and, beside them, one 'KEYWORD START END' line (seconds) per
    keyword."""
    index, seconds, voices, path, seed = job
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed + index)
    n = seconds * kc.SAMPLE_RATE
    out = np.zeros(n)
    events = []
    pos = int(rng.integers(0, kc.SAMPLE_RATE))
    while True:
        accent, variant = voices[rng.integers(len(voices))]
        voice = f'{accent}+{variant}'
        speed, pitch = int(rng.integers(120, 221)), int(rng.integers(20, 81))
        word = kc.KEYWORDS[rng.integers(len(kc.KEYWORDS))]
        level = 10 ** rng.uniform(-0.8, 0)
        parts = []
        if rng.uniform() < 0.8:
            parts.append(('speech', running_speech(rng, voice, int(rng.integers(1, 3)))))
        parts.append((word, trim(synthesize(word, voice, speed, pitch))))
        if rng.uniform() < 0.4:
            parts.append(('speech', running_speech(rng, voice, 1)))
        turn = []
        for kind, x in parts:
            if turn:
                turn.append(np.zeros(int(rng.uniform(0.08, 0.3) * kc.SAMPLE_RATE)))
            x = x / (np.abs(x).max() + 1e-9) * level
            if kind != 'speech':
                start = pos + sum(t.size for t in turn)
                events.append((kind, start, start + x.size))
            turn.append(x)
        turn = np.concatenate(turn)
        if pos + turn.size > n:
            if events and events[-1][2] > n:
                events.pop()
            break
        out[pos:pos + turn.size] = turn
        pos += turn.size + int(rng.integers(kc.SAMPLE_RATE // 2, 2 * kc.SAMPLE_RATE))
    with open(path[:-4] + '.txt', 'w') as fh:
        fh.writelines(f'{w} {s / kc.SAMPLE_RATE:.3f} {e / kc.SAMPLE_RATE:.3f}\n' for w, s, e in events)
    kc.atomic_save(path, finish_stream(rng, out))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--streams', type=int, default=150)
    parser.add_argument('--stream-seconds', type=int, default=120)
    parser.add_argument('--speech', type=int, default=60)
    parser.add_argument('--speech-seconds', type=int, default=60)
    parser.add_argument('--train-streams', type=int, default=80)
    parser.add_argument('--tune-streams', type=int, default=120)
    parser.add_argument('--tune-speech', type=int, default=40)
    parser.add_argument('--train-speech', type=int, default=120)
    parser.add_argument('--processes', type=int, default=None)
    args = parser.parse_args()
    for tool in ('espeak-ng', 'sox'):
        if shutil.which(tool) is None:
            sys.exit(f'make_data: {tool} is not installed (scripts/install-deps installs it)')

    train_variants, test_variants, tune_variants = kc.split_variants(kc.variants())
    splits = {
        'train': [(a, v) for a in kc.TRAIN_ACCENTS for v in train_variants],
        'test': [(a, v) for a in kc.TRAIN_ACCENTS for v in test_variants],
        'tune': [(a, v) for a in kc.TRAIN_ACCENTS for v in tune_variants],
        'unseen': [(kc.UNSEEN_ACCENT, v) for v in sorted(train_variants + test_variants + tune_variants)],
    }
    jobs = []
    for split, voices in splits.items():
        os.makedirs(os.path.join(kc.DATA, 'clips', split), exist_ok=True)
        jobs += [(split, a, v, os.path.join(kc.DATA, 'clips', split, f'{a}__{v}.npz')) for a, v in voices]
    todo = [j for j in jobs if not os.path.exists(j[3])]
    print(f'make_data: {len(jobs)} voices ({len(jobs) - len(todo)} done before), '
          f'{len(train_variants)} training, {len(test_variants)} test and {len(tune_variants)} tuning variants')
    kc.parallel('voices', voice_job, todo, args.processes)

    # Keyword-free streams of test voices (false alarms), of training voices
    # (hard negatives for training) and of tuning voices, and keywords in
    # running speech by test and by tuning voices (detection rate and latency).
    stream_jobs, speech_jobs = [], []
    for sub, count, seconds, voices, seed in (
            ('streams', args.streams, args.stream_seconds, splits['test'], 1000),
            ('train_streams', args.train_streams, 90, splits['train'], 3000),
            ('tune_streams', args.tune_streams, args.stream_seconds, splits['tune'], 7000)):
        os.makedirs(os.path.join(kc.DATA, sub), exist_ok=True)
        stream_jobs += [(i, seconds, voices, os.path.join(kc.DATA, sub, f'stream_{i:03d}.npy'), seed)
                        for i in range(count)]
    for sub, count, voices, seed in (('speech', args.speech, splits['test'], 5000),
                                     ('tune_speech', args.tune_speech, splits['tune'], 9000),
                                     ('train_speech', args.train_speech, splits['train'], 11000)):
        os.makedirs(os.path.join(kc.DATA, sub), exist_ok=True)
        speech_jobs += [(i, args.speech_seconds, voices, os.path.join(kc.DATA, sub, f'speech_{i:03d}.npy'), seed)
                        for i in range(count)]
    kc.parallel('streams', stream_job, [j for j in stream_jobs if not os.path.exists(j[3])], args.processes)
    kc.parallel('speech', speech_job, [j for j in speech_jobs if not os.path.exists(j[3])], args.processes)
    counts = {s: sum(np.load(j[3])['labels'].size for j in jobs if j[0] == s) for s in splits}
    words = sum(len(open(j[3][:-4] + '.txt').readlines()) for j in speech_jobs if '/train_speech/' not in j[3])
    print('make_data: clips ' + ', '.join(f'{s} {n}' for s, n in counts.items()) +
          f'; {args.streams} keyword-free streams of {args.stream_seconds} s, {args.train_streams} for training; '
          f'{args.speech} + {args.tune_speech} (tuning) streams of {args.speech_seconds} s with {words} keywords '
          f'in running speech; {args.tune_streams} keyword-free tuning streams; {args.train_speech} streams of '
          f'keywords in running speech for training')


if __name__ == '__main__':
    main()
