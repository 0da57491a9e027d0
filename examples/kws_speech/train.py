#!/usr/bin/python3
"""Step 3: train a causal temporal-convolution keyword spotter on the CPU
(PyTorch) and export it to ONNX for streaming.

The model reads one 40-band frame per step and gives 12 class scores per
step; a clip's class is the score at its last frame, which sees the last 90
frames (0.9 s). Training uses spectrogram masking on top of the data set's
frequency warping.

    /usr/bin/python3 train.py [--epochs 100] [--threads 8]

Writes DATA/kws.pt (resumes from it per epoch), DATA/kws.onnx, the float
model's outputs for every evaluation file (DATA/eval/ref/SPLIT/NAME.npy, the
reference for `quorvex evaluate`) and DATA/float_results.json.
"""
import argparse
import json
import os
import sys
import time
import warnings

import numpy as np

import kws_common as kc

try:
    import torch
    import torch.nn.functional as F
    from torch import nn
except ImportError:
    print('train: torch is not installed (apt-get install python3-torch); skipped')
    sys.exit(77)

EPOCHS = 40
NEGATIVES = 96      # hard negatives per batch: crops of training voices' running speech
POSITIVES = 48      # keywords in running speech per batch: crops ending 0.05 to 0.45 s after the word
MINE_FROM = 0.3     # from this share of the epochs on, half the crops end where the model fires
CHANNELS = 40
KERNEL = 11
BLOCKS = 4          # residual blocks of two convolutions
FIRST_KERNEL = 10
SMOOTH = kc.DETECT_SMOOTH


class KwsTcn(nn.Module):
    """Causal 1-D convolutions (left padded), BatchNorm and ReLU, residual
    blocks, a 1x1 head: (1, 40, T) in, (1, 12, T) scores out."""

    def __init__(self):
        super().__init__()
        self.conv0 = nn.Conv1d(kc.BANDS, CHANNELS, FIRST_KERNEL)
        self.bn0 = nn.BatchNorm1d(CHANNELS)
        self.convs = nn.ModuleList(nn.Conv1d(CHANNELS, CHANNELS, KERNEL) for _ in range(2 * BLOCKS))
        self.bns = nn.ModuleList(nn.BatchNorm1d(CHANNELS) for _ in range(2 * BLOCKS))
        self.head = nn.Conv1d(CHANNELS, len(kc.CLASSES), 1)

    @staticmethod
    def causal(x, conv, pad):
        return conv(F.pad(x, (conv.kernel_size[0] - 1, 0)) if pad else x)

    def forward(self, x, pad=True):
        h = F.relu(self.bn0(self.causal(x, self.conv0, pad)))
        for b in range(BLOCKS):
            r = F.relu(self.bns[2 * b](self.causal(h, self.convs[2 * b], pad)))
            r = self.bns[2 * b + 1](self.causal(r, self.convs[2 * b + 1], pad))
            if not pad:
                h = h[:, :, h.shape[2] - r.shape[2]:]
            h = F.relu(h + r)
        return self.head(h)


class Streaming(nn.Module):
    """The padded model alone, as exported: one frame in, one frame out per step."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x):
        return self.model(x, pad=True)


def receptive_field():
    return FIRST_KERNEL + 2 * BLOCKS * (KERNEL - 1)


def spec_augment(x, gen):
    """Two frequency masks of up to 7 bands and two time masks of up to 12
    frames per example, plus a random level shift (normalised log-mel)."""
    n, c, t = x.shape
    x = x + 0.3 * torch.randn(n, 1, 1, generator=gen)
    for size, axis in ((7, 1), (7, 1), (12, 2), (12, 2)):
        length = x.shape[axis]
        width = torch.randint(0, size + 1, (n, 1, 1), generator=gen)
        start = (torch.rand(n, 1, 1, generator=gen) * (length - width)).long()
        pos = torch.arange(length).view(1, -1, 1) if axis == 1 else torch.arange(length).view(1, 1, -1)
        x = x.masked_fill((pos >= start) & (pos < start + width), 0.0)
    return x


def mine(model, negatives, rf, level=0.3):
    """Steps of the training streams (past the first receptive field) where the
    model's largest keyword posterior reaches `level`: the hard negatives."""
    model.eval()
    with torch.no_grad():
        p = torch.softmax(model(negatives.T[None].contiguous())[0], 0)[:len(kc.KEYWORDS)].max(0).values
    model.train()
    steps = torch.nonzero(p >= level).flatten()
    return steps[steps >= rf - 1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--epochs', type=int, default=EPOCHS)
    parser.add_argument('--threads', type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument('--batch', type=int, default=256)
    parser.add_argument('--negatives', type=int, default=NEGATIVES,
                        help='crops of keyword-free running speech added to every batch as _unknown_')
    parser.add_argument('--positives', type=int, default=POSITIVES,
                        help='crops of keywords inside running speech added to every batch')
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    fdir = os.path.join(kc.DATA, 'features')
    x = torch.from_numpy(np.load(os.path.join(fdir, 'train_x.npy')).astype(np.float32)).transpose(1, 2)
    y = torch.from_numpy(np.load(os.path.join(fdir, 'train_y.npy')).astype(np.int64))
    rf = receptive_field()
    x = x[:, :, x.shape[2] - rf:].contiguous()   # the frames the last step sees
    negatives = torch.from_numpy(np.load(os.path.join(fdir, 'train_streams.npy')).astype(np.float32))
    in_speech = torch.from_numpy(np.load(os.path.join(fdir, 'train_speech.npy')).astype(np.float32))
    words = torch.from_numpy(np.load(os.path.join(fdir, 'train_speech_words.npy')))
    unknown = kc.CLASSES.index(kc.UNKNOWN)
    offsets = torch.arange(-rf + 1, 1)
    hard = torch.zeros(0, dtype=torch.long)     # stream steps where the model fired: mined each epoch

    model = KwsTcn()
    params = sum(p.numel() for p in model.parameters())
    macs = sum(m.weight.numel() for m in model.modules() if isinstance(m, nn.Conv1d))
    print(f'train: {x.shape[0]} clips, {negatives.shape[0] / 360000:.2f} h of keyword-free speech '
          f'({args.negatives} crops per batch) and {words.shape[0]} keywords in running speech ({args.positives} '
          f'per batch), {params} parameters, {macs} multiply-adds per frame, receptive field {rf} frames')
    steps_per_epoch = (x.shape[0] + args.batch - 1) // args.batch
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=1e-3)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=4e-3, total_steps=args.epochs * steps_per_epoch)
    ckpt = os.path.join(kc.DATA, 'kws.pt')
    start = 0
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        if state.get('epochs') == args.epochs:
            model.load_state_dict(state['model'])
            opt.load_state_dict(state['opt'])
            sched.load_state_dict(state['sched'])
            start = state['epoch']
            print(f'train: resumed after epoch {start}')
    gen = torch.Generator().manual_seed(1)
    t0 = time.time()
    for epoch in range(start, args.epochs):
        model.train()
        gen.manual_seed(100 + epoch)
        order = torch.randperm(x.shape[0], generator=gen)
        bar = kc.Progress(f'epoch {epoch + 1}/{args.epochs}', steps_per_epoch)
        total, correct, loss_sum = 0, 0, 0.0
        if epoch >= int(MINE_FROM * args.epochs) and args.negatives:
            hard = mine(model, negatives, rf)
        for i in range(steps_per_epoch):
            idx = order[i * args.batch:(i + 1) * args.batch]
            xb, yb = x[idx], y[idx]
            if args.negatives:
                ends = torch.randint(rf - 1, negatives.shape[0], (args.negatives,), generator=gen)
                if hard.numel():
                    pick = torch.randint(0, hard.numel(), (args.negatives // 2,), generator=gen)
                    ends[:args.negatives // 2] = hard[pick]
                crops = negatives[ends[:, None] + offsets].transpose(1, 2)
                xb = torch.cat([xb, crops])
                yb = torch.cat([yb, torch.full((args.negatives,), unknown, dtype=torch.long)])
            if args.positives and words.shape[0]:
                pick = torch.randint(0, words.shape[0], (args.positives,), generator=gen)
                ends = words[pick, 1] + torch.randint(5, 46, (args.positives,), generator=gen)
                ends = ends.clamp(rf - 1, in_speech.shape[0] - 1)
                xb = torch.cat([xb, in_speech[ends[:, None] + offsets].transpose(1, 2)])
                yb = torch.cat([yb, words[pick, 0]])
            xb = spec_augment(xb, gen)
            out = model(xb, pad=False)[:, :, -1]
            loss = F.cross_entropy(out, yb)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            loss_sum += float(loss) * yb.numel()
            correct += int((out.argmax(1) == yb).sum())
            total += yb.numel()
            bar.update()
        bar.close()
        print(f'train: epoch {epoch + 1} loss {loss_sum / total:.4f} training accuracy '
              f'{100 * correct / total:.2f} %, {hard.numel()} mined negatives ({time.time() - t0:.0f} s)')
        torch.save({'model': model.state_dict(), 'opt': opt.state_dict(), 'sched': sched.state_dict(),
                    'epoch': epoch + 1, 'epochs': args.epochs}, ckpt + '.part')
        os.replace(ckpt + '.part', ckpt)

    model.eval()
    onnx_path = os.path.join(kc.DATA, 'kws.onnx')
    with warnings.catch_warnings():
        # The exporter's notes on F.pad's constant subgraphs, which the
        # importer folds.
        warnings.simplefilter('ignore', UserWarning)
        torch.onnx.export(Streaming(model).eval(), torch.zeros(1, kc.BANDS, kc.CLIP_FRAMES), onnx_path,
                          input_names=['x'], output_names=['y'], opset_version=13)
    results = {'parameters': params, 'macs_per_frame': macs}
    with torch.no_grad():
        for split in ('test', 'unseen'):
            src = os.path.join(kc.DATA, 'eval', split)
            ref = os.path.join(kc.DATA, 'eval', 'ref', split)
            os.makedirs(ref, exist_ok=True)
            with open(os.path.join(src, 'labels.txt')) as fh:
                entries = [line.split() for line in fh if not line.startswith('classes:')]
            names = [e[0] for e in entries]
            truth = np.array([kc.CLASSES.index(e[1]) for e in entries])
            feats = np.stack([np.load(os.path.join(src, n))[:, 0, :] for n in names])
            out = model(torch.from_numpy(feats).transpose(1, 2)).numpy()   # (N, 12, T)
            for n, o in zip(names, out):
                np.save(os.path.join(ref, n), np.ascontiguousarray(o.T[:, None, :]))
            pred = out[:, :, -1].argmax(1)
            kw = truth < len(kc.KEYWORDS)
            results[split] = {'clips': int(truth.size),
                              'accuracy': float((pred == truth).mean()),
                              'keyword_accuracy': float((pred[kw] == truth[kw]).mean())}
            print(f'train: float model on {split}: accuracy {100 * results[split]["accuracy"]:.2f} %, '
                  f'keywords {100 * results[split]["keyword_accuracy"]:.2f} % ({truth.size} clips)')
        for split in ('streams', 'speech', 'test_long', 'tune_streams', 'tune_speech', 'tune_long'):
            ref = os.path.join(kc.DATA, 'eval', 'ref', split)
            os.makedirs(ref, exist_ok=True)
            for name in kc.eval_files(split):
                f = np.load(os.path.join(kc.DATA, 'eval', split, name))[:, 0, :]
                o = model(torch.from_numpy(f.T[None].copy()))[0].numpy().T     # (T, 12)
                np.save(os.path.join(ref, name), np.ascontiguousarray(o[:, None, :]))
    # Each threshold is chosen on the tuning voices' data and scored on the
    # test voices'.
    ref = lambda split, name: np.load(os.path.join(kc.DATA, 'eval', 'ref', split, name))[:, 0, :]
    tune, curve = kc.curve_of(ref, split='tune'), kc.curve_of(ref)
    results['curve'], results['tune_curve'] = curve, tune
    for target in (0.5, 1.0, 2.0):
        chosen = kc.at_target(tune, target)
        if chosen:
            row = next(r for r in curve['rows'] if r['threshold'] == chosen['threshold'])
            print(f'train: float model at {target} false alarms per hour of the tuning voices: threshold '
                  f'{row["threshold"]:.4f}; on the test voices {row["fa_per_hour"]:.2f} false alarms per hour, '
                  f'false rejections in running speech {100 * row["speech_frr"]:.2f} %, of clips '
                  f'{100 * row["clip_frr"]:.2f} % (smoothing {SMOOTH}, {curve["hours"]:.2f} h, '
                  f'{curve["words"]} words)')
    with open(os.path.join(kc.DATA, 'float_results.json'), 'w') as fh:
        json.dump(results, fh, indent=1)


if __name__ == '__main__':
    main()
