#!/usr/bin/python3
"""Writes the test fixtures of `quorvex evaluate` (tests/data/evaluate) from a
finished run of the example: the ONNX model and its stream import without class names
or front end (the tests that need them add them), one held-out clip of each class with
its label and PyTorch's outputs, and 15 s of a negative stream.

    /usr/bin/python3 make_fixtures.py [--out ../../tests/data/evaluate] [--quorvex PATH]
"""
import argparse
import os
import shutil
import subprocess

import numpy as np

import kws_common as kc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--out', default=os.path.join(kc.HERE, '..', '..', 'tests', 'data', 'evaluate'))
    default = os.path.join(kc.HERE, '..', '..', 'build', 'tools', 'quorvex')
    parser.add_argument('--quorvex', default=default if os.path.exists(default) else shutil.which('quorvex'))
    args = parser.parse_args()
    src = os.path.join(kc.DATA, 'eval', 'test')
    with open(os.path.join(src, 'labels.txt')) as fh:
        entries = [line.split() for line in fh if not line.startswith('classes:')]
    picked, seen = [], set()
    for name, cls in entries:          # the first clip of each class
        if cls not in seen:
            seen.add(cls)
            picked.append((name, cls))
    for sub in ('clips', 'reference', 'streams'):
        shutil.rmtree(os.path.join(args.out, sub), ignore_errors=True)
        os.makedirs(os.path.join(args.out, sub))
    shutil.copy(os.path.join(kc.DATA, 'kws.onnx'), os.path.join(args.out, 'kws.onnx'))
    subprocess.run([args.quorvex, 'import', os.path.join(kc.DATA, 'kws.onnx'), '-o', os.path.join(args.out, 'kws.qvm'),
                    '--stream', '--calibration', os.path.join(kc.DATA, 'eval', 'cal.npy')],
                   check=True, stdout=subprocess.DEVNULL)
    lines = ['classes: ' + ' '.join(kc.CLASSES)]
    for i, (name, cls) in enumerate(picked):
        short = f'clip{i:02d}_{cls.strip("_")}.npy'
        shutil.copy(os.path.join(src, name), os.path.join(args.out, 'clips', short))
        shutil.copy(os.path.join(kc.DATA, 'eval', 'ref', 'test', name), os.path.join(args.out, 'reference', short))
        lines.append(f'{short} {cls}')
    with open(os.path.join(args.out, 'labels.txt'), 'w') as fh:
        fh.write('\n'.join(lines) + '\n')
    stream = np.load(os.path.join(kc.DATA, 'eval', 'streams', 'stream_000.npy'))[:1500]
    np.save(os.path.join(args.out, 'streams', 'stream.npy'), stream)
    print(f'make_fixtures: {len(picked)} clips and a stream of {stream.shape[0]} frames in {args.out}')


if __name__ == '__main__':
    main()
