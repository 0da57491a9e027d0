// ONNX Runtime re-running a model's receptive-field window on one thread
// (bench/bench_imported.cpp starts it):
//   node ort_window.js MODEL CHANNELS FRAMES ITERATIONS
// prints "median_us min_us" of ITERATIONS calls after a warm-up, each call
// on a new window of smooth values in [-1, 1].
'use strict';
const path = require('path');
const ort = require(path.join(__dirname, 'node_modules', 'onnxruntime-node'));

async function main() {
  const [model, channelsText, framesText, iterationsText] = process.argv.slice(2);
  const channels = Number(channelsText), frames = Number(framesText), iterations = Number(iterationsText);
  if (!model || !(channels > 0) || !(frames > 0) || !(iterations > 0)) {
    throw new Error('usage: node ort_window.js MODEL CHANNELS FRAMES ITERATIONS');
  }
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const input = session.inputNames[0];
  const windows = [];
  for (let w = 0; w < 8; ++w) {
    const values = new Float32Array(channels * frames);
    for (let i = 0; i < values.length; ++i) values[i] = 0.7 * Math.sin(0.05 * i + w) + 0.1 * Math.cos(0.37 * i);
    windows.push(new ort.Tensor('float32', values, [1, channels, frames]));
  }
  for (let i = 0; i < 200; ++i) await session.run({[input]: windows[i % windows.length]});
  const times = [];
  for (let i = 0; i < iterations; ++i) {
    const start = process.hrtime.bigint();
    await session.run({[input]: windows[i % windows.length]});
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(`${times[Math.floor(times.length / 2)]} ${times[0]}\n`);
}

main().catch((error) => {
  process.stderr.write(`ort_window: ${error.message}\n`);
  process.exit(1);
});
