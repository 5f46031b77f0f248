// The control panel in Debian's chromium, with a scripted stand-in for the
// native bridge: every invoke is recorded and answered as the test says, and
// the test emits the native side's events itself.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import { after } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const DIST = path.resolve(here, "../../dist");
const CHROMIUM = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";

// Stand-ins for the values the build bakes into the page.
export const SETTINGS = {
  console: "https://console.test.invalid",
  host: "console.test.invalid",
  mail: "help@velmora.test",
};

export const REMOVE_QUESTION =
  "Remove this device? It leaves your pool, its backup shards migrate to other devices, " +
  "and the agent is uninstalled from this machine.";

const TYPES = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };

function filled(text) {
  return text
    .replaceAll("@VELMORA_CONSOLE_HOST@", SETTINGS.host)
    .replaceAll("@VELMORA_CONSOLE@", SETTINGS.console)
    .replaceAll("@VELMORA_SUPPORT_MAIL@", SETTINGS.mail);
}

// Serves dist/ on 127.0.0.1 with the build settings filled in.
export async function startServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/$/, "/index.html").slice(1);
    const file = path.join(DIST, name);
    if (!["index.html", "styles.css", "main.js"].includes(name)) {
      res.writeHead(404).end();
      return;
    }
    const body = filled(fs.readFileSync(file, "utf8"));
    res.writeHead(200, { "content-type": `${TYPES[path.extname(name)]}; charset=utf-8` }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  return { origin, close };
}

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(
      `chromium is missing (looked for ${CHROMIUM}): install Debian's chromium package ` +
        "(scripts/install-deps.sh does) or point VELMORA_CHROMIUM at it",
    );
  }
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    throw new Error("playwright-core is missing: run `npm ci` in tests/page (scripts/install-deps.sh does)");
  }
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export function status(fields = {}) {
  return {
    installed: false,
    running: false,
    node_id: null,
    console_url: null,
    agent_dir: "/home/u/.norvik-agent",
    signed_in: false,
    ...fields,
  };
}

// Runs in the page before its script, with the test's answers taken from the
// address. Answers are lists per command: each call takes the first, the last
// one stays for every later call. An answer is {value}, {error} or
// {hold: true} (kept until the test releases it).
function fakeBridge() {
  const raw = new URLSearchParams(location.search).get("bridge");
  if (raw === null) return;
  const config = JSON.parse(raw);
  const fake = { calls: [], handlers: {}, lineHandlers: {}, answers: config.answers, held: [], clipboard: [] };
  window.__fake = fake;

  fake.emit = (name, payload) => {
    for (const handler of fake.lineHandlers[name] || []) handler(typeof payload === "string" ? payload : "");
    for (const handler of fake.handlers[name] || []) handler({ event: name, payload });
  };
  fake.release = (name, answer) => {
    const at = fake.held.findIndex((h) => h.name === name);
    if (at < 0) throw new Error(`no held call of ${name}`);
    const [held] = fake.held.splice(at, 1);
    if ("error" in answer) held.reject(answer.error);
    else held.resolve(answer.value ?? null);
  };

  window.__BRIDGE__ = {
    invoke(name, args) {
      fake.calls.push(arguments.length > 1 ? { name, args: JSON.parse(JSON.stringify(args)) } : { name });
      const list = fake.answers[name] || [{ value: null }];
      const answer = list.length > 1 ? list.shift() : list[0];
      return new Promise((resolve, reject) => {
        if (answer.hold) fake.held.push({ name, resolve, reject });
        else if ("error" in answer) reject(answer.error);
        else resolve(structuredClone(answer.value ?? null));
      });
    },
    listen(name, handler) {
      (fake.handlers[name] ||= []).push(handler);
    },
    listenLines(name, handler) {
      (fake.lineHandlers[name] ||= []).push(handler);
    },
  };

  const clipboard = config.clipboard
    ? { writeText: async (text) => void fake.clipboard.push(text) }
    : undefined;
  Object.defineProperty(Navigator.prototype, "clipboard", { get: () => clipboard, configurable: true });
}

const T0 = Date.parse("2030-01-01T00:00:00Z");

// One tab serves every test, each loading the page afresh: a new tab costs
// several times the CPU of a load. The clock stays stopped, so the 4000 ms
// poll and the 700 ms settle run only when a test moves time on; each load
// counts its timers from the time it starts at.
export async function openStage(browser, origin) {
  const context = await browser.newContext({ viewport: { width: 440, height: 660 } });
  const page = await context.newPage();
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(T0 + 1000);
  await page.addInitScript(fakeBridge);
  let loads = 0;

  async function open({ answers = {}, clipboard = true } = {}) {
    const view = new View(page);
    const listeners = {
      request: (request) => {
        if (!request.url().startsWith(origin + "/")) view.outside.push(request.url());
      },
      pageerror: (error) => view.errors.push(String(error)),
      dialog: (dialog) => {
        view.dialogs.texts.push(dialog.message());
        (view.dialogs.accept ? dialog.accept() : dialog.dismiss()).catch(() => {});
      },
    };
    for (const [name, listener] of Object.entries(listeners)) page.on(name, listener);
    view.close = () => {
      for (const [name, listener] of Object.entries(listeners)) page.off(name, listener);
    };

    const lists = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, Array.isArray(v) ? v : [v]]));
    const bridge = encodeURIComponent(JSON.stringify({ answers: lists, clipboard }));
    await page.goto(`${origin}/?load=${++loads}&bridge=${bridge}`);
    return view;
  }

  return { open, page };
}

// The agent_status answers a test loads the page with most often.
export const SIGNED_OUT = { value: status() };
export const NOT_INSTALLED = { value: status({ signed_in: true }) };
export const STOPPED = { value: status({ signed_in: true, installed: true, node_id: "nd-7f3a" }) };

// The browser, the page's server and the one tab of a test file, closed after
// its tests. Started before any test is declared, so a missing browser fails
// the file at once with one clear message.
export async function stageForFile() {
  const browser = await launchBrowser();
  const server = await startServer();
  const stage = await openStage(browser, server.origin);
  after(async () => {
    await browser.close();
    await server.close();
  });
  return stage;
}

export class View {
  constructor(page) {
    this.page = page;
    this.outside = [];
    this.errors = [];
    this.dialogs = { texts: [], accept: true };
  }

  calls(name) {
    return this.page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name ?? null);
  }

  async count(name) {
    return (await this.calls(name)).length;
  }

  names() {
    return this.page.evaluate(() => window.__fake.calls.map((c) => c.name));
  }

  answer(name, ...list) {
    return this.page.evaluate(([n, l]) => void (window.__fake.answers[n] = l), [name, list]);
  }

  release(name, answer) {
    return this.page.evaluate(([n, a]) => window.__fake.release(n, a), [name, answer]);
  }

  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
  }

  clipboard() {
    return this.page.evaluate(() => window.__fake.clipboard);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  html(id) {
    return this.page.evaluate((i) => document.getElementById(i).innerHTML, id);
  }

  // Rendered at all: neither it nor an ancestor is display: none.
  visible(id) {
    return this.page.evaluate((i) => document.getElementById(i).checkVisibility(), id);
  }

  disabled(id) {
    return this.page.evaluate((i) => document.getElementById(i).disabled, id);
  }

  click(id) {
    return this.page.locator(`[id="${id}"]`).click();
  }

  async until(what, predicate, arg) {
    const deadline = Date.now() + 15000;
    for (;;) {
      if (await this.page.evaluate(predicate, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // Waits until the page has read the status n times in all.
  untilStatusReads(n) {
    return this.until(
      `${n} status reads`,
      (k) => window.__fake.calls.filter((c) => c.name === "agent_status").length >= k,
      n,
    );
  }
}

// --- pixels -----------------------------------------------------------------------------------

// The pixels of a screenshot (8-bit RGB or RGBA, not interlaced, as chromium writes them).
export function decodePng(buffer) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const packed = [];
  while (pos < buffer.length) {
    const length = buffer.readUInt32BE(pos);
    const kind = buffer.toString("latin1", pos + 4, pos + 8);
    const body = buffer.subarray(pos + 8, pos + 8 + length);
    if (kind === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || ![2, 6].includes(body[9]) || body[12] !== 0) throw new Error("not a plain 8-bit PNG");
      channels = body[9] === 2 ? 3 : 4;
    } else if (kind === "IDAT") {
      packed.push(body);
    }
    pos += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(packed));
  const stride = width * channels;
  const rgb = new Uint8Array(width * height * 3);
  let prev = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const kind = raw[y * (stride + 1)];
    const line = Uint8Array.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      line[i] = (line[i] + [0, a, b, (a + b) >> 1, paeth][kind]) & 0xff;
    }
    for (let x = 0; x < width; x++) rgb.set(line.subarray(x * channels, x * channels + 3), (y * width + x) * 3);
    prev = line;
  }
  return { width, height, at: (x, y) => Array.from(rgb.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)) };
}

function luminance([r, g, b]) {
  const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// WCAG's contrast ratio of two colours.
export function contrast(one, two) {
  const [dark, light] = [luminance(one), luminance(two)].sort((a, b) => a - b);
  return (light + 0.05) / (dark + 0.05);
}

// Text read from pixels: the box's commonest colour is its background, and the
// pixel farthest from it in contrast the text's colour (smoothed glyph edges
// only lower the figure).
export function textContrast(image, box) {
  const counts = new Map();
  const pixels = [];
  for (let y = box.y; y < box.y + box.height; y++) {
    for (let x = box.x; x < box.x + box.width; x++) {
      const pixel = image.at(x, y);
      pixels.push(pixel);
      const key = pixel.join(",");
      counts.set(key, (counts.get(key) || 0) + 1);
    }
  }
  const back = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0].split(",").map(Number);
  let most = 1;
  for (const pixel of pixels) most = Math.max(most, contrast(pixel, back));
  return most;
}

// A control's edge read from pixels: the rule across the middle of its top
// side against the pixels just inside and just outside it; the lower figure.
export function edgeContrast(image, box) {
  const x = Math.round(box.x + box.width / 2);
  const top = Math.round(box.y);
  const inside = image.at(x, top + 4);
  const outside = image.at(x, top - 3);
  let best = 1;
  for (let y = top - 1; y <= top + 1; y++) {
    const edge = image.at(x, y);
    best = Math.max(best, Math.min(contrast(edge, inside), contrast(edge, outside)));
  }
  return best;
}
