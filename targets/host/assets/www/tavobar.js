'use strict';
// The device's two displays and its keys over its web API. Each display has
// its own screen socket (/api/screen/ws, one display a client): every binary
// message is one frame, run-length encoded by pixel. The keys go through
// the input socket (/api/input) as {"ok":1} ... {"ok":0}, so a button held
// is a key held. When the API refuses the page, it asks for the access key;
// the key is kept for this tab only (sessionStorage) and sent as the API
// wants it: the X-API-Token header, and on a socket's upgrade the query,
// since a browser's WebSocket sends no headers of its own.

const TAVOBAR_DISPLAYS = [
  { id: 0, canvas: 'front', width: 72, height: 16, bytes: 72 * 16 * 3, block: 3 },
  { id: 1, canvas: 'back', width: 160, height: 80, bytes: 160 * 80 / 2, block: 2 },
];

// One frame's records: 3..127 repeats the one block that follows; 0x81..0xFF
// is followed by (control & 0x7F) blocks as they are. Null unless the
// records are whole and make exactly `size` bytes, so a bad frame is dropped.
function tavobarExpand(data, size, block) {
  const out = new Uint8Array(size);
  let at = 0;
  let i = 0;
  while (i < data.length) {
    const control = data[i++];
    if (control >= 3 && control <= 127) {
      if (i + block > data.length || at + control * block > size) return null;
      for (let n = 0; n < control; n++, at += block) out.set(data.subarray(i, i + block), at);
      i += block;
    } else if (control >= 0x81) {
      const length = (control & 0x7f) * block;
      if (i + length > data.length || at + length > size) return null;
      out.set(data.subarray(i, i + length), at);
      at += length;
      i += length;
    } else {
      return null;
    }
  }
  return at === size ? out : null;
}

// A display's frame as canvas pixels (RGBA), or null for a bad frame. The
// front sends blue, green, red a pixel; the back four bits of grey, the even
// pixel in the low nibble.
function tavobarDecodeFrame(display, data) {
  const raw = tavobarExpand(data, display.bytes, display.block);
  if (raw === null) return null;
  const rgba = new Uint8ClampedArray(display.width * display.height * 4);
  for (let p = 0; p < display.width * display.height; p++) {
    if (display.id === 0) {
      rgba[p * 4] = raw[p * 3 + 2];
      rgba[p * 4 + 1] = raw[p * 3 + 1];
      rgba[p * 4 + 2] = raw[p * 3];
    } else {
      const grey = ((p & 1 ? raw[p >> 1] >> 4 : raw[p >> 1]) & 0x0f) * 17;
      rgba[p * 4] = rgba[p * 4 + 1] = rgba[p * 4 + 2] = grey;
    }
    rgba[p * 4 + 3] = 255;
  }
  return rgba;
}

if (typeof document !== 'undefined') {
  const KEY_STORE = 'tavobar.apiKey';
  const RETRY_MS = 2000;
  const $ = (id) => document.getElementById(id);
  let key = sessionStorage.getItem(KEY_STORE) || '';
  let sockets = [];
  let input = null;

  const WRONG_KEY = 'Wrong key: the device refused it.';
  let tries = 0;  // wrong keys given in a row
  const setStatus = (text) => { $('status').textContent = text; };
  const setControls = (on) => { $('keys').disabled = $('switch').disabled = !on; };

  const socketUrl = (path) => {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + location.host + path + (key ? '?x-api-token=' + encodeURIComponent(key) : '');
  };

  // 'ok', 'refused' (403: no key, a wrong one, or the API closed) or 'down'.
  async function askApi(withKey) {
    try {
      const reply = await fetch('/api/version', { cache: 'no-store', headers: withKey ? { 'X-API-Token': withKey } : {} });
      return reply.status === 200 ? 'ok' : reply.status === 403 ? 'refused' : 'down';
    } catch (e) {
      return 'down';
    }
  }

  // Any socket lost: all go, and the page starts over (the key may have changed).
  function lost() {
    if (sockets.length === 0) return;
    for (const s of sockets) { s.onclose = null; s.close(); }
    sockets = [];
    input = null;
    setControls(false);
    setStatus('Connection lost, connecting again...');
    setTimeout(start, RETRY_MS);
  }

  function watch(display) {
    const canvas = $(display.canvas).getContext('2d');
    const socket = new WebSocket(socketUrl('/api/screen/ws'));
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => socket.send(JSON.stringify({ display: display.id }));
    socket.onmessage = (event) => {
      if (!(event.data instanceof ArrayBuffer)) return;  // the server's text replies
      const rgba = tavobarDecodeFrame(display, new Uint8Array(event.data));
      if (rgba === null) return;
      canvas.putImageData(new ImageData(rgba, display.width, display.height), 0, 0);
      setStatus('Live');
    };
    socket.onclose = lost;
    sockets.push(socket);
  }

  function connect() {
    $('key-form').hidden = true;
    setStatus('Connecting...');
    for (const display of TAVOBAR_DISPLAYS) watch(display);
    input = new WebSocket(socketUrl('/api/input'));
    input.onopen = () => setControls(true);
    input.onclose = lost;
    sockets.push(input);
  }

  function send(name, down) {
    if (input !== null && input.readyState === WebSocket.OPEN) input.send(JSON.stringify({ [name]: down ? 1 : 0 }));
  }

  async function start() {
    const answer = await askApi(key);
    if (answer === 'ok') return connect();
    if (answer === 'down') {
      setStatus('The device does not answer, trying again...');
      return setTimeout(start, RETRY_MS);
    }
    if (key) $('key-note').textContent = WRONG_KEY;
    key = '';
    sessionStorage.removeItem(KEY_STORE);
    setStatus('Access key needed');
    $('key-form').hidden = false;
    $('key').focus();
  }

  $('key-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const given = $('key').value;
    $('key-note').textContent = '';
    const answer = await askApi(given);
    if (answer !== 'ok') {
      // Said anew each time, and the field emptied: a second wrong key
      // must not look like nothing happened.
      tries += 1;
      $('key-note').textContent =
        answer === 'down' ? 'The device does not answer; try again.' : WRONG_KEY + (tries > 1 ? ' (' + tries + ' tries)' : '');
      $('key').value = '';
      $('key').focus();
      return;
    }
    tries = 0;
    key = given;
    $('key').value = '';
    sessionStorage.setItem(KEY_STORE, key);
    connect();
  });

  // Keys: held from pointer down to up; a click from the keyboard taps.
  for (const button of $('keys').querySelectorAll('button')) {
    const name = button.dataset.key;
    let held = false;
    const release = () => { if (held) { held = false; send(name, false); } };
    button.addEventListener('pointerdown', (event) => {
      button.setPointerCapture(event.pointerId);
      held = true;
      send(name, true);
    });
    button.addEventListener('pointerup', release);
    button.addEventListener('pointercancel', release);
    button.addEventListener('lostpointercapture', release);
    button.addEventListener('click', (event) => {
      if (event.detail === 0) { send(name, true); send(name, false); }
    });
  }
  // The switch: each position is a press of its own.
  for (const button of $('switch').querySelectorAll('button')) {
    button.addEventListener('click', () => { send(button.dataset.key, true); send(button.dataset.key, false); });
  }
  start();
}
