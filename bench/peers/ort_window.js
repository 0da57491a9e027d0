// ONNX Runtime re-running a model's receptive-field window on one thread
// (bench/bench_imported.cpp starts it):
//   node ort_window.js MODEL CHANNELS FRAMES ITERATIONS
// prints "median_us min_us" of ITERATIONS calls after a warm-up, each call
// on a new window of smooth values in [-1, 1].
//
// The calls go through the package's synchronous native session (the one
// its InferenceSession wraps in a promise resolved on the next turn of the
// event loop): a host that runs the window in C++ pays no promise, so the
// figure is ONNX Runtime's own.
'use strict';
const path = require('path');
const packageDir = path.join(__dirname, 'node_modules', 'onnxruntime-node');
const ort = require(packageDir);
const {binding, initOrt} = require(path.join(packageDir, 'dist', 'binding'));

function main() {
  const [model, channelsText, framesText, iterationsText] = process.argv.slice(2);
  const channels = Number(channelsText), frames = Number(framesText), iterations = Number(iterationsText);
  if (!model || !(channels > 0) || !(frames > 0) || !(iterations > 0)) {
    throw new Error('usage: node ort_window.js MODEL CHANNELS FRAMES ITERATIONS');
  }
  initOrt();
  const session = new binding.InferenceSession();
  session.loadModel(model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const input = session.inputMetadata[0].name;
  const fetches = {};
  for (const output of session.outputMetadata) fetches[output.name] = null;
  const feeds = [];
  for (let w = 0; w < 8; ++w) {
    const values = new Float32Array(channels * frames);
    for (let i = 0; i < values.length; ++i) values[i] = 0.7 * Math.sin(0.05 * i + w) + 0.1 * Math.cos(0.37 * i);
    feeds.push({[input]: new ort.Tensor('float32', values, [1, channels, frames])});
  }
  for (let i = 0; i < 200; ++i) session.run(feeds[i % feeds.length], fetches, {});
  const times = [];
  for (let i = 0; i < iterations; ++i) {
    const start = process.hrtime.bigint();
    session.run(feeds[i % feeds.length], fetches, {});
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(`${times[Math.floor(times.length / 2)]} ${times[0]}\n`);
  session.dispose();
}

try {
  main();
} catch (error) {
  process.stderr.write(`ort_window: ${error.message}\n`);
  process.exit(1);
}
