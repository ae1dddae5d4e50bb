// The page's reader of screen frames, on its own: the page's script loaded
// as the browser loads it (no document, so only its functions), fed frames
// as the device encodes them and frames that are broken.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const page = {};
vm.runInNewContext(
  fs.readFileSync(path.join(__dirname, '../../targets/host/assets/www/tavobar.js'), 'utf8') +
    '\nthis.displays = TAVOBAR_DISPLAYS; this.decode = tavobarDecodeFrame;',
  page);
const [front, back] = page.displays;

// A whole frame as the device's encoder may write it: literal records of at
// most 127 blocks, with one repeat record of `repeat` blocks first.
function encode(raw, block, repeat) {
  const out = [];
  let at = 0;
  if (repeat >= 3) {
    out.push(repeat, ...raw.subarray(0, block));
    at = repeat * block;
  }
  while (at < raw.length) {
    const blocks = Math.min(127, (raw.length - at) / block);
    out.push(0x80 | blocks, ...raw.subarray(at, at + blocks * block));
    at += blocks * block;
  }
  return Uint8Array.from(out);
}

test('the front frame is blue, green, red a pixel; the back four bits of grey, the even pixel low', () => {
  const raw = new Uint8Array(front.bytes);
  for (let p = 0; p < 5; p++) raw.set([10, 20, 30], p * 3);  // one repeat record
  raw.set([1, 2, 3], 5 * 3);
  const rgba = page.decode(front, encode(raw, 3, 5));
  assert.deepStrictEqual(Array.from(rgba.subarray(0, 8)), [30, 20, 10, 255, 30, 20, 10, 255]);
  assert.deepStrictEqual(Array.from(rgba.subarray(5 * 4, 6 * 4)), [3, 2, 1, 255]);
  assert.strictEqual(rgba.length, 72 * 16 * 4);

  const grey = new Uint8Array(back.bytes);
  grey[0] = 0xf1;  // pixel 0 grey 1, pixel 1 grey 15
  const pixels = page.decode(back, encode(grey, 2, 0));
  assert.deepStrictEqual(Array.from(pixels.subarray(0, 8)), [17, 17, 17, 255, 255, 255, 255, 255]);
  assert.strictEqual(pixels.length, 160 * 80 * 4);
});

test('a broken frame is dropped whole', () => {
  const whole = encode(new Uint8Array(front.bytes), 3, 0);
  const cases = {
    empty: [],
    'control 0': [0, 1, 2, 3],
    'control 2 (no repeat is that short)': [2, 1, 2, 3],
    'control 0x80 (a literal of nothing)': [0x80],
    'a repeat cut short': [127, 1, 2],
    'a literal cut short': [0x83, 1, 2, 3, 4, 5, 6, 7, 8],
    'a frame one pixel short': whole.subarray(0, whole.length - 3),
    'a frame with a pixel more': [...whole, 3, 1, 2, 3],
    // The last record of `whole` is a literal of the last 9 pixels.
    'a literal past the frame': [...whole.subarray(0, whole.length - 28), 0x8b, ...new Uint8Array(33)],
    'a repeat past the frame': [...whole.subarray(0, whole.length - 28), 10, 1, 2, 3],
  };
  assert.strictEqual(whole[whole.length - 28], 0x89);
  for (const [name, bytes] of Object.entries(cases)) {
    assert.strictEqual(page.decode(front, Uint8Array.from(bytes)), null, name);
  }
  assert.notStrictEqual(page.decode(front, whole), null);
  // A back frame is not a front one, nor the other way round.
  assert.strictEqual(page.decode(back, whole), null);
  assert.strictEqual(page.decode(front, encode(new Uint8Array(back.bytes), 2, 0)), null);
});

test('random bytes never throw and never give a frame of another size', () => {
  let seed = 1;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) >> 16;
  for (let n = 0; n < 3000; n++) {
    const bytes = Uint8Array.from({ length: next() % 600 }, () => (next() % 4 === 0 ? 0x81 + (next() % 127) : next() & 0xff));
    for (const display of [front, back]) {
      const rgba = page.decode(display, bytes);
      assert.ok(rgba === null || rgba.length === display.width * display.height * 4);
    }
  }
});
