// The live view's page: one stream of frames from the tool (Server-Sent
// Events), drawn on plain canvas. window.scope holds what the page shows, for
// people debugging it and for the tests.
"use strict";

const COLOURS = ["#f5d442", "#4fc3f7", "#ef5350", "#66bb6a", "#ba68c8", "#ffa726", "#26a69a",
  "#ec407a", "#d4e157", "#8d6e63", "#78909c", "#5c6bc0"];
const TIMEBASES = [1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2,
  0.1, 0.2, 0.5, 1, 2, 5];
const VOLTS_PER_DIV = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5];
const DIVS_X = 10, DIVS_Y = 8, KEEP = 2000;

const token = new URLSearchParams(location.search).get("token");
const pageId = Math.random().toString(36).slice(2, 12);

const scope = {
  pageId,
  connected: false,
  status: null,   // the tool's last state
  frame: null,    // the last frame, as received
  frames: 0,
  history: [],    // the last frames: first_scan, triggered, the trigger channel's columns in volts
  latencyMs: [],  // from the newest block's arrival at the tool to the frame drawn
  scriptMs: [],   // time spent in the page's script per frame
  arrivalMs: [],  // when each frame was drawn (performance.now())
  channels: [],   // per position in the scan: number, colour, on, scale, last drawn min/max in volts
  view: { mode: "sweep", seconds_per_division: 0.01, trigger_position: 0, edge: "rising",
          level: 0, hysteresis: 0.05, pre_trigger: 0.5, trigger_mode: "auto", fft: false,
          window: "hann", paused: false, columns: 800 },
  errors: [],
};
window.scope = scope;

const $ = (id) => document.getElementById(id);
const trace = $("trace"), spectrum = $("spectrum");

function withToken(path) {
  if (!token) return path;
  return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
}

async function post(path, params) {
  const query = new URLSearchParams(params).toString();
  const response = await fetch(withToken(path + "?" + query),
    { method: "POST", headers: { "X-Scope-Request": "1" } });
  return { status: response.status, body: await response.json() };
}

function push(list, value) {
  list.push(value);
  if (list.length > KEEP) list.splice(0, list.length - KEEP);
}

function volts(code) {
  const s = scope.status.session;
  return (code - s.zero_code) * s.volts_per_code;
}

function formatVolts(v) {
  const a = Math.abs(v);
  if (a >= 1 || a === 0) return v.toFixed(3) + " V";
  if (a >= 1e-3) return (v * 1e3).toFixed(2) + " mV";
  return (v * 1e6).toFixed(1) + " µV";
}

function formatSeconds(s) {
  if (s >= 1) return s + " s";
  if (s >= 1e-3) return +(s * 1e3).toPrecision(3) + " ms";
  return +(s * 1e6).toPrecision(3) + " µs";
}

function formatHz(f) {
  if (f === null || f === undefined) return "–";
  return f >= 1000 ? (f / 1000).toFixed(3) + " kHz" : f.toFixed(3) + " Hz";
}

// --- controls ---------------------------------------------------------------

function sendView(extra) {
  if (!scope.connected) return Promise.resolve(); // the stream's address carries the view
  const params = Object.assign({ id: pageId }, scope.view, extra || {});
  for (const k of ["fft", "paused"]) params[k] = scope.view[k] ? "1" : "0";
  return post("/api/view", params).catch((e) => push(scope.errors, String(e)));
}

function setupControls() {
  const timebase = $("timebase");
  for (const t of TIMEBASES) timebase.add(new Option(formatSeconds(t), t));
  timebase.value = "0.01";
  const bind = (id, key, parse) => $(id).addEventListener("change", (e) => {
    scope.view[key] = parse(e.target);
    sendView();
  });
  bind("mode", "mode", (t) => t.value);
  bind("timebase", "seconds_per_division", (t) => +t.value);
  bind("trigger-channel", "trigger_position", (t) => +t.value);
  bind("edge", "edge", (t) => t.value);
  bind("level", "level", (t) => +t.value);
  bind("hysteresis", "hysteresis", (t) => +t.value);
  bind("pre-trigger", "pre_trigger", (t) => +t.value / 100);
  bind("trigger-mode", "trigger_mode", (t) => t.value);
  bind("window", "window", (t) => t.value);
  bind("fft", "fft", (t) => { spectrum.hidden = !t.checked; return t.checked; });
  $("pause").addEventListener("click", () => {
    scope.view.paused = !scope.view.paused;
    $("pause").textContent = scope.view.paused ? "resume" : "pause";
    sendView();
  });
  $("arm").addEventListener("click", () => sendView({ arm: "1" }));
  $("apply-card").addEventListener("click", applyCard);
  $("record-start").addEventListener("click", () => record("start"));
  $("record-stop").addEventListener("click", () => record("stop"));
  window.addEventListener("resize", resize);
}

async function applyCard() {
  const out = $("card-result");
  out.textContent = "setting the card up…";
  const r = await post("/api/card", { rate: $("rate").value, channels: $("channels").value,
    first_channel: $("first-channel").value, gain: $("gain").value });
  const s = r.body.session;
  out.className = r.body.ok ? "" : "bad";
  out.textContent = r.body.ok
    ? `set: ${s.rate_hz} Hz (asked ${s.requested_rate_hz}); Set_Card ${s.set_card}: ${s.set_card_text}; StartAD ${s.start_ad}: ${s.start_ad_text}`
    : (r.body.problem || r.body.error);
  if (r.body.session) onStatus(r.body, true);
  scope.lastCardResult = r.body;
}

async function record(action) {
  const out = $("record-result");
  const r = await post("/api/record", { action, format: $("record-format").value,
    name: $("record-name").value, codes: $("record-codes").checked ? "1" : "0" });
  scope.lastRecordResult = r.body;
  out.className = r.body.ok ? "" : "bad";
  const rec = r.body.recording || {};
  out.textContent = r.body.ok
    ? (rec.running ? `recording to ${rec.path}` : `recorded ${rec.samples} samples to ${rec.path} (metadata ${rec.metadata})`)
    : (r.body.problem || r.body.error);
}

// The rows of the channel list, made again when the session's channels change.
function makeChannelRows(session) {
  const rows = $("channel-rows"), trigger = $("trigger-channel");
  rows.textContent = "";
  trigger.textContent = "";
  scope.channels = session.channels.map((number, position) => {
    const old = scope.channels[position];
    const ch = { number, position, colour: old ? old.colour : COLOURS[position % COLOURS.length],
      on: old ? old.on : true, scale: old ? old.scale : "auto", drawnMin: null, drawnMax: null };
    const row = document.createElement("div");
    row.className = "channel-row";
    const on = document.createElement("input");
    on.type = "checkbox"; on.checked = ch.on; on.id = "channel-on-" + position;
    on.addEventListener("change", () => { ch.on = on.checked; });
    const colour = document.createElement("input");
    colour.type = "color"; colour.value = ch.colour; colour.id = "channel-colour-" + position;
    colour.addEventListener("input", () => { ch.colour = colour.value; });
    const scale = document.createElement("select");
    scale.id = "channel-scale-" + position;
    scale.add(new Option("auto", "auto"));
    for (const v of VOLTS_PER_DIV) scale.add(new Option(formatVolts(v) + "/div", v));
    scale.value = String(ch.scale);
    scale.addEventListener("change", () => { ch.scale = scale.value === "auto" ? "auto" : +scale.value; });
    const label = document.createElement("span");
    label.textContent = "ch" + number;
    row.append(on, colour, label, scale);
    rows.append(row);
    trigger.add(new Option("ch" + number, position));
    return ch;
  });
  trigger.value = String(Math.min(scope.view.trigger_position, session.channels.length - 1));
}

// --- the stream ---------------------------------------------------------------

function onStatus(state, fromCard) {
  const previous = scope.status;
  scope.status = state;
  const s = state.session;
  const changed = !previous || previous.session.id !== s.id ||
    previous.session.channels.join() !== s.channels.join();
  if (changed && s.channels.length) makeChannelRows(s);
  const formats = $("record-format");
  if (!formats.options.length) {
    for (const [name, description] of Object.entries(state.formats)) {
      const option = new Option(name, name);
      option.title = description;
      formats.add(option);
    }
  }
  if (changed || fromCard) {
    $("rate").value = s.requested_rate_hz;
    $("channels").value = s.channel_count;
    $("first-channel").value = s.first_channel;
    $("gain").value = s.gain;
  }
  const line = $("session-line");
  line.textContent = s.running
    ? `session ${s.id}: ${s.rate_hz} Hz set (${s.channel_rate_hz.toFixed(2)} Hz per channel), ` +
      `gain ${s.gain}, Set_Card ${s.set_card} (${s.set_card_text}), StartAD ${s.start_ad} (${s.start_ad_text})`
    : `session ${s.id} not running: ${s.problem || "stopped"}` +
      (s.stop_ad >= 0 ? ` (StopAD ${s.stop_ad}: ${s.stop_ad_text})` : "") +
      (s.stuck ? "" : "; set up the card to start again");
  line.className = s.running ? "" : "bad";
  const overflow = $("overflow-line");
  overflow.textContent = "overflows: " + state.overflows;
  overflow.className = state.overflows > 0 ? "counter bad" : "counter";
  // A recording that a failed write ended (the session goes on): said where
  // its start was, once.
  const rec = state.recording;
  const failure = rec && !rec.running && rec.problem ? `${rec.path}|${rec.samples}|${rec.problem}` : "";
  if (failure && scope.recordFailureShown !== failure) {
    scope.recordFailureShown = failure;
    const out = $("record-result");
    out.className = "bad";
    out.textContent = `recording to ${rec.path} ended: ${rec.problem} (kept ${rec.samples} samples, metadata ${rec.metadata})`;
  }
  const list = $("messages");
  for (const [number, m] of Object.entries(state.messages || {})) {
    if (list.querySelector(`[data-number="${number}"]`)) continue;
    const item = document.createElement("li");
    item.dataset.number = number;
    if (m.failure) item.className = "bad";
    if (m.library) item.className = "library"; // a message box of the library
    item.textContent = new Date(m.time_ms).toLocaleTimeString() + "  " + (m.library ? "card: " : "") + m.text;
    list.append(item);
    list.scrollTop = list.scrollHeight;
  }
}

// A column list as sent: base64 of little-endian 16-bit codes.
function codes(text) {
  const bytes = atob(text);
  const out = new Uint16Array(bytes.length >> 1);
  for (let i = 0; i < out.length; i++) {
    out[i] = bytes.charCodeAt(2 * i) | (bytes.charCodeAt(2 * i + 1) << 8);
  }
  return out;
}

function onFrame(text) {
  const started = performance.now();
  const frame = JSON.parse(text);
  if (!scope.status || frame.session !== scope.status.session.id) return;
  for (const c of frame.channels) {
    c.low = codes(c.low);
    c.high = codes(c.high);
  }
  scope.frame = frame;
  scope.frames += 1;
  const tp = Math.min(scope.view.trigger_position, frame.channels.length - 1);
  const t = frame.channels[tp];
  push(scope.history, { first_scan: frame.first_scan, scans_per_column: frame.scans_per_column,
    triggered: frame.triggered, trigger_scan: frame.trigger_scan,
    low: Array.from(t.low, volts), high: Array.from(t.high, volts) });
  drawTrace(frame);
  if (scope.view.fft) drawSpectrum(frame);
  showMeasurements(frame);
  const done = performance.now();
  push(scope.scriptMs, done - started);
  push(scope.arrivalMs, done);
  push(scope.latencyMs, Date.now() - frame.acquired_ms);
  if (scope.frames % 10 === 0) {
    const n = scope.arrivalMs.length;
    const rate = n > 10 ? 1000 * 10 / (scope.arrivalMs[n - 1] - scope.arrivalMs[n - 11]) : 0;
    $("frame-line").textContent = `${rate.toFixed(0)} frames/s, ${frame.scans} scans per frame`;
  }
}

function connect() {
  const v = Object.assign({ id: pageId }, scope.view);
  for (const k of ["fft", "paused"]) v[k] = scope.view[k] ? "1" : "0";
  const source = new EventSource(withToken("/stream?" + new URLSearchParams(v).toString()));
  source.addEventListener("open", () => {
    scope.connected = true;
    sendView(); // what changed while the stream was (re)connecting
  });
  source.addEventListener("status", (e) => onStatus(JSON.parse(e.data), false));
  source.addEventListener("frame", (e) => onFrame(e.data));
  source.addEventListener("error", () => {
    // The browser tries again by itself; the next status puts the line back.
    scope.connected = false;
    const line = $("session-line");
    line.textContent = "no answer from the tool (it has ended, or the network is down): trying again";
    line.className = "bad";
  });
  scope.source = source;
}

// --- drawing --------------------------------------------------------------

function resize() {
  for (const canvas of [trace, spectrum]) {
    const width = Math.max(100, Math.round(canvas.clientWidth * devicePixelRatio));
    const height = Math.max(60, Math.round(canvas.clientHeight * devicePixelRatio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
  }
  if (scope.view.columns !== trace.width) {
    scope.view.columns = trace.width;
    sendView();
  }
}

function grid(ctx, w, h, nx, ny) {
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, w, h);
  ctx.strokeStyle = "#2a2a2a";
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let i = 0; i <= nx; i++) { const x = Math.round(i * (w - 1) / nx) + 0.5; ctx.moveTo(x, 0); ctx.lineTo(x, h); }
  for (let j = 0; j <= ny; j++) { const y = Math.round(j * (h - 1) / ny) + 0.5; ctx.moveTo(0, y); ctx.lineTo(w, y); }
  ctx.stroke();
}

function niceScale(span) {
  for (const v of VOLTS_PER_DIV) if (v * DIVS_Y >= span * 1.1) return v;
  return VOLTS_PER_DIV[VOLTS_PER_DIV.length - 1];
}

function drawTrace(frame) {
  const ctx = trace.getContext("2d");
  const w = trace.width, h = trace.height;
  grid(ctx, w, h, DIVS_X, DIVS_Y);
  const columns = frame.channels[0].low.length;
  const dx = w / columns;
  const labels = [];
  frame.channels.forEach((c, position) => {
    const ch = scope.channels[position];
    if (!ch) return;
    const m = c;
    ch.drawnMin = m.min;
    ch.drawnMax = m.max;
    if (!ch.on) return;
    // Auto: the frame's range fills most of the screen around its middle.
    const perDiv = ch.scale === "auto" ? niceScale(m.max - m.min) : ch.scale;
    const middle = ch.scale === "auto" ? (m.max + m.min) / 2 : 0;
    ch.voltsPerDiv = perDiv;
    ch.middle = middle;
    const s = scope.status.session;
    const k = -(h / DIVS_Y) / perDiv * s.volts_per_code;
    const y0 = h / 2 - (-s.zero_code * s.volts_per_code - middle) * (h / DIVS_Y) / perDiv;
    ctx.strokeStyle = ch.colour;
    ctx.lineWidth = 1;
    ctx.beginPath();
    const low = c.low, high = c.high;
    ctx.moveTo(0.5 * dx, y0 + k * high[0]);
    for (let i = 0; i < columns; i++) {
      const x = (i + 0.5) * dx;
      ctx.lineTo(x, y0 + k * high[i]);
      ctx.lineTo(x, y0 + k * low[i] + 0.5);
    }
    ctx.stroke();
    labels.push([ch.colour, `ch${ch.number} ${formatVolts(perDiv)}/div`]);
  });
  ctx.font = `${12 * devicePixelRatio}px system-ui, sans-serif`;
  labels.forEach(([colour, text], i) => {
    ctx.fillStyle = colour;
    ctx.fillText(text, 8, (16 + 14 * i) * devicePixelRatio);
  });
  ctx.fillStyle = "#aaa";
  const spd = scope.view.seconds_per_division;
  ctx.fillText(`${formatSeconds(spd)}/div  ${scope.view.mode}${frame.triggered ? "  triggered" : ""}`,
    8, h - 8 * devicePixelRatio);
  if (frame.triggered) {
    const x = (frame.trigger_scan - frame.first_scan) / frame.scans_per_column * dx;
    ctx.strokeStyle = "#888";
    ctx.setLineDash([4, 4]);
    ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, h); ctx.stroke();
    ctx.setLineDash([]);
  }
}

function drawSpectrum(frame) {
  const ctx = spectrum.getContext("2d");
  const w = spectrum.width, h = spectrum.height;
  grid(ctx, w, h, 10, 7);
  const top = 20, bottom = -120;
  scope.spectrumPeaks = [];
  frame.channels.forEach((c, position) => {
    const ch = scope.channels[position];
    const bins = c.spectrum_db;
    if (!ch || !bins.length) return;
    let peak = 1;
    for (let i = 2; i < bins.length; i++) if (bins[i] > bins[peak]) peak = i;
    scope.spectrumPeaks[position] = (peak + 0.5) / bins.length * frame.spectrum_top_hz;
    if (!ch.on) return;
    ctx.strokeStyle = ch.colour;
    ctx.beginPath();
    for (let i = 0; i < bins.length; i++) {
      const y = (top - Math.max(bottom, Math.min(top, bins[i]))) / (top - bottom) * h;
      if (i === 0) ctx.moveTo(0, y); else ctx.lineTo(i * w / bins.length, y);
    }
    ctx.stroke();
  });
  ctx.fillStyle = "#aaa";
  ctx.font = `${12 * devicePixelRatio}px system-ui, sans-serif`;
  ctx.fillText(`0 to ${formatHz(frame.spectrum_top_hz)}, ${top} to ${bottom} dBV, ${scope.view.window}`,
    8, 16 * devicePixelRatio);
}

function showMeasurements(frame) {
  const body = $("measurements").tBodies[0];
  while (body.rows.length > frame.channels.length) body.deleteRow(-1);
  frame.channels.forEach((c, position) => {
    const row = body.rows[position] || body.insertRow();
    while (row.cells.length < 7) row.insertCell();
    const ch = scope.channels[position];
    const values = [ch ? "ch" + ch.number : "", formatVolts(c.min), formatVolts(c.max),
      formatVolts(c.mean), formatVolts(c.rms), formatVolts(c.peak_to_peak), formatHz(c.frequency)];
    values.forEach((v, i) => { if (row.cells[i].textContent !== v) row.cells[i].textContent = v; });
  });
}

setupControls();
resize();
connect();
