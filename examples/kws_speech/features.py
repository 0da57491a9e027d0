#!/usr/bin/python3
"""Step 2: log-mel features (40 bands, 25 ms windows, 10 ms hop) from the library's
front end (quorvex.audio.log_mel, the code `quorvex spot` runs).

  DATA/features/train_x.npy  (N, 98, 40) float16, each clip under a random
                             frequency warp (0.88..1.12): the data set's
                             augmentation; train_y.npy the classes
  DATA/features/stats.npz    per-band mean and spread of the training set
  DATA/eval/test/*.npy       one file per held-out clip, (98, 1, 40) float32,
  DATA/eval/unseen/*.npy     the frames as `quorvex run --steps` takes them
                             for a stream model; labels.txt beside them
  DATA/eval/test_long/*.npy  the same clips with the 0.5 s that follow them
                             (for detection: time to fire after the word)
  DATA/eval/streams/*.npy    the negative streams, (T, 1, 40), with a
                             labels.txt of the class names only
  DATA/eval/speech/*.npy     keywords in running speech, (T, 1, 40), with a
                             labels.txt of 'FILE KEYWORD START END' lines
  DATA/eval/tune{,_long,_streams,_speech}/  the same four of the tuning
                             voices, on which the operating point is chosen
  DATA/features/train_streams.npy  keyword-free speech of training voices,
                             (T, 40) float16: hard negatives for training
  DATA/features/train_speech.npy   keywords in running speech by training
                             voices, (T, 40) float16, and train_speech_words.npy
                             (N, 2): each keyword's class and the frame where
                             it ends: positives in context for training
  DATA/eval/cal.npy          calibration frames for `quorvex import --stream`
  DATA/frontend.json, DATA/classes.txt   what `quorvex import --frontend
                             --classes` stores with the model

    /usr/bin/python3 features.py [--processes N]
"""
import argparse
import glob
import json
import os
import zlib

import numpy as np

import kws_common as kc


def train_job(path):
    d = np.load(path)
    rng = np.random.default_rng(zlib.crc32(os.path.basename(path).encode()))
    feats = [kc.log_mel(a / 32768.0, warp=rng.uniform(0.88, 1.12)) for a in d['audio']]
    return np.stack(feats), d['labels']


def plain_job(path):
    d = np.load(path)
    return np.stack([kc.log_mel(a / 32768.0) for a in d['audio']]), d['labels']


def stream_job(path):
    return kc.log_mel(np.load(path) / 32768.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--processes', type=int, default=None)
    args = parser.parse_args()
    fdir = os.path.join(kc.DATA, 'features')
    os.makedirs(fdir, exist_ok=True)

    train_x_path = os.path.join(fdir, 'train_x.npy')
    if not os.path.exists(train_x_path):
        files = sorted(glob.glob(os.path.join(kc.DATA, 'clips', 'train', '*.npz')))
        parts = kc.parallel('train', train_job, files, args.processes)
        x = np.concatenate([p[0] for p in parts])
        y = np.concatenate([p[1] for p in parts])
        mean = x.mean(axis=(0, 1))
        std = x.std(axis=(0, 1)) + 1e-3
        np.savez(os.path.join(fdir, 'stats.npz'), mean=mean, std=std)
        kc.atomic_save(os.path.join(fdir, 'train_y.npy'), y)
        kc.atomic_save(train_x_path, kc.normalise(x, {'mean': mean, 'std': std}).astype(np.float16))
    stats = dict(np.load(os.path.join(fdir, 'stats.npz')))

    for split in ('test', 'tune', 'unseen'):
        out = os.path.join(kc.DATA, 'eval', split)
        labels_path = os.path.join(out, 'labels.txt')
        if os.path.exists(labels_path):
            continue
        longer = os.path.join(kc.DATA, 'eval', split + '_long')
        os.makedirs(out, exist_ok=True)
        os.makedirs(longer, exist_ok=True)
        files = sorted(glob.glob(os.path.join(kc.DATA, 'clips', split, '*.npz')))
        parts = kc.parallel(split, plain_job, files, args.processes)
        lines = ['classes: ' + ' '.join(kc.CLASSES)]
        for path, (feats, labels) in zip(files, parts):
            voice = os.path.basename(path)[:-4]
            for i, (f, cls) in enumerate(zip(feats, labels)):
                name = f'{voice}__{i:02d}.npy'
                f = kc.normalise(f, stats)[:, None, :]
                np.save(os.path.join(out, name), f[:kc.CLIP_FRAMES])
                np.save(os.path.join(longer, name), f)
                lines.append(f'{name} {kc.CLASSES[cls]}')
        with open(labels_path + '.part', 'w') as fh:
            fh.write('\n'.join(lines) + '\n')
        os.replace(labels_path + '.part', labels_path)

    with open(os.path.join(kc.DATA, 'frontend.json'), 'w') as fh:
        json.dump(kc.frontend(stats), fh)
    with open(os.path.join(kc.DATA, 'classes.txt'), 'w') as fh:
        fh.write('\n'.join(kc.CLASSES) + '\n')

    for sub in ('streams', 'speech', 'tune_streams', 'tune_speech'):
        out = os.path.join(kc.DATA, 'eval', sub)
        os.makedirs(out, exist_ok=True)
        files = sorted(glob.glob(os.path.join(kc.DATA, sub, '*.npy')))
        todo = [f for f in files if not os.path.exists(os.path.join(out, os.path.basename(f)))]
        for path, feats in zip(todo, kc.parallel(sub, stream_job, todo, args.processes)):
            kc.atomic_save(os.path.join(out, os.path.basename(path)), kc.normalise(feats, stats)[:, None, :])
        # The streams' labels: the class names (detection counts the keyword
        # classes, not _unknown_ and _silence_) and, in running speech, where
        # each keyword is.
        lines = ['classes: ' + ' '.join(kc.CLASSES)]
        for path in files:
            words = path[:-4] + '.txt'
            if os.path.exists(words):
                with open(words) as fh:
                    lines += [f'{os.path.basename(path)} {line.strip()}' for line in fh if line.strip()]
        with open(os.path.join(out, 'labels.txt'), 'w') as fh:
            fh.write('\n'.join(lines) + '\n')

    negatives = os.path.join(fdir, 'train_streams.npy')
    if not os.path.exists(negatives):
        files = sorted(glob.glob(os.path.join(kc.DATA, 'train_streams', '*.npy')))
        feats = kc.parallel('negatives', stream_job, files, args.processes)
        kc.atomic_save(negatives, np.concatenate([kc.normalise(f, stats) for f in feats]).astype(np.float16))

    in_speech = os.path.join(fdir, 'train_speech.npy')
    if not os.path.exists(in_speech):
        files = sorted(glob.glob(os.path.join(kc.DATA, 'train_speech', '*.npy')))
        feats = kc.parallel('in speech', stream_job, files, args.processes)
        words, offset = [], 0
        for path, f in zip(files, feats):
            with open(path[:-4] + '.txt') as fh:
                for line in fh:
                    word, _, end = line.split()
                    # The first frame whose window reaches the word's end.
                    last = int(np.ceil((float(end) * kc.SAMPLE_RATE - kc.WINDOW) / kc.HOP))
                    if 0 <= last < f.shape[0]:
                        words.append((kc.CLASSES.index(word), offset + last))
            offset += f.shape[0]
        kc.atomic_save(os.path.join(fdir, 'train_speech_words.npy'), np.array(words, np.int64).reshape(-1, 2))
        kc.atomic_save(in_speech, np.concatenate([kc.normalise(f, stats) for f in feats]).astype(np.float16))

    cal = os.path.join(kc.DATA, 'eval', 'cal.npy')
    if not os.path.exists(cal):
        # Calibration: training clips one after another, as a stream sees them
        # (every class, every range of level), plus a stretch of a stream.
        x = np.load(train_x_path, mmap_mode='r')
        pick = np.random.default_rng(7).choice(x.shape[0], 60, replace=False)
        frames = np.concatenate([x[i].astype(np.float32) for i in sorted(pick)])
        streams = sorted(glob.glob(os.path.join(kc.DATA, 'eval', 'streams', '*.npy')))
        first_stream = np.load(streams[0])[:2000, 0, :]
        kc.atomic_save(cal, np.concatenate([frames, first_stream])[:, None, :])
    print(f'features: done in {kc.DATA}')


if __name__ == '__main__':
    main()
