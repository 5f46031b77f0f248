"use strict";

// Filled in at build time.
const CONSOLE = "@VELMORA_CONSOLE@";
const SUPPORT_MAIL = "@VELMORA_SUPPORT_MAIL@";

const POLL_MS = 4000;
const SETTLE_MS = 700; // let the agent's processes come up or go before reading their state
const LOG_LINES = 399; // the log always ends with a line break: 400 pieces when split at them
const REPORT_PIECES = 25; // 24 lines and the empty piece after the last line break
const REPORT_UNITS = 1500;

const REMOVE_QUESTION =
  "Remove this device? It leaves your pool, its backup shards migrate to other devices, " +
  "and the agent is uninstalled from this machine.";
const REMOVED_NOTE = "Device removed. You can quit and delete the app.";
const NOT_INSTALLED_NOTE = "velmora isn't installed on this device — nothing to uninstall.";
// Said to screen readers when long work begins and ends; the page shows the
// same facts by its spinner, its logs and its notes.
const SAY_INSTALLED = "Agent installed.";
const SAY_INSTALL_FAILED = "Install failed.";
const SAY_REMOVING = "Removing this device…";
const SAY_REMOVAL_FAILED = "Removal failed.";

const bridge = window.__BRIDGE__;
const invoke = bridge.invoke.bind(bridge);
const listen = bridge.listen.bind(bridge);
const listenLines = bridge.listenLines.bind(bridge);

let signedIn = false;
let busy = false;
let installed = false;
// Status reads called and not yet answered.
let statusReads = 0;

// The install log's kept lines, newest last. A flood of install_log events arrives in large
// deliveries; the lines are gathered here and the log block is rewritten once
// at the end of each delivery, before anything is painted, instead of once per
// line (each rewrite lays the block out again).
let logLines = [];
let logTexts = []; // install_log texts (each one or more lines) not yet in logLines, oldest first
let logStale = false; // the log block lags behind logLines and logTexts
// remove_log texts (each one or more lines) not yet in the removal log block,
// for the same reason.
let removeLines = [];
// The removal log's shown lines, oldest first: its text is these joined by
// line breaks. Capped like the install log, so an uninstaller that never stops
// printing cannot grow the page without bound.
let removeShown = [];

const $ = (id) => document.getElementById(id);

function show(el, on) {
  el.classList.toggle("hidden", !on);
  keepFocusSoon();
}

// Markup from trusted constants only; text from outside goes in through textContent.
function pill(ok, yes, no) {
  return ok ? `<span class="pill ok">${yes}</span>` : `<span class="pill off">${no}</span>`;
}

// The status is read every few seconds and mostly unchanged: an element is
// written only when its content changes, so an unchanged panel is not laid out
// and painted again.
function setMarkup(el, markup) {
  if (el.innerHTML !== markup) el.innerHTML = markup;
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setDisabled(el, on) {
  if (el.disabled === on) return;
  el.disabled = on;
  keepFocusSoon();
}

// A part of the page doing long work says so to assistive technology.
function setBusy(el, on) {
  if (on) el.setAttribute("aria-busy", "true");
  else el.removeAttribute("aria-busy");
}

// One polite live region speaks the starts and ends of long work. The same
// text twice in a row is changed a little, or it would not be spoken again.
// The page's title says it too: the window hands the title on to assistive
// technology as its name, and Orca, which speaks no live region in a web view,
// speaks a change of the window's name.
function announce(text) {
  const region = $("announce");
  region.textContent = region.textContent === text ? text + "\u00a0" : text;
  document.title = document.title === text ? text + "\u00a0" : text;
}

// The status as the table shows it, said once after signing in, after each
// agent action and after an install, and whenever it changes on its own: the
// Status row, with the Agent row when asked for or when it changed on its own,
// and with the node and the console when asked for (and known).
let spokenStatus = "";

function statusWords(status, agent, node) {
  const words = [];
  if (agent) words.push("Agent " + (status.installed === true ? "Installed" : "Not installed") + ".");
  words.push("Status " + (status.running === true ? "Running" : "Stopped") + ".");
  if (node && orDash(status.node_id) !== "—") words.push("Node ID " + status.node_id + ".");
  if (node && orDash(status.console_url) !== "—") words.push("Console " + status.console_url + ".");
  return words.join(" ");
}

// Keyboard focus is never left on nothing. When the focused control is hidden
// or disabled by what the page does, focus moves to its nearest usable
// neighbour in the same group (after it, else before it), else to the first
// control of the card in view: at load the first field, after signing in the
// panel's first enabled control, after signing out the e-mail field. Focus
// the user left on the page's background stays there.
const CONTROLS = "input, button";
let lastFocus = null;
let focusCheck = false;

function usable(el) {
  return !!el && el.isConnected && !el.disabled && el.getClientRects().length > 0;
}

function firstUsable(list) {
  return list.find(usable) || null;
}

function neighbour(el) {
  const all = [...document.querySelectorAll(CONTROLS)];
  const at = all.indexOf(el);
  const group = el.parentElement;
  if (at < 0 || !group) return null;
  const inGroup = (c) => group.contains(c);
  return firstUsable(all.slice(at + 1).filter(inGroup)) || firstUsable(all.slice(0, at).reverse().filter(inGroup));
}

function firstControl() {
  const card = [$("login"), $("panel")].find((c) => !c.classList.contains("hidden"));
  return card ? firstUsable([...card.querySelectorAll(CONTROLS)]) : null;
}

function keepFocus() {
  focusCheck = false;
  const active = document.activeElement;
  if (active && active !== document.body && usable(active)) return;
  if ((!active || active === document.body) && usable(lastFocus)) return;
  const gone = lastFocus instanceof HTMLInputElement ? lastFocus : null;
  const next = (lastFocus && neighbour(lastFocus)) || firstControl();
  if (next) next.focus();
  if (gone && next && next.matches("#panel button")) caretToStatus();
}

// A screen reader reads and searches the page from the text caret, which
// stays in a field when focus moves on to a button; once the page hides that
// field, the reader finds no page around the caret at all (Orca 43 in
// WebKitGTK: no table found, Say All silent). So when focus leaves a field
// that went away for the panel's buttons, the caret goes to the status's first
// row.
function caretToStatus() {
  const label = document.querySelector("#panel [role=rowheader]");
  const selection = document.getSelection();
  if (label && label.firstChild && selection) selection.collapse(label.firstChild, 0);
}

// Signing in hides the fields, and with them the screen reader's caret; the
// name field that takes focus next tells it of no caret, and WebKit tells of
// a caret moved by script only while no field has focus. So the caret goes to
// the brand's tag, which stays, before the panel and its field come.
function caretToBrand() {
  const tag = document.querySelector(".brand .tag");
  const selection = document.getSelection();
  if (!tag || !tag.firstChild || !selection) return;
  if (document.activeElement instanceof HTMLInputElement) document.activeElement.blur();
  selection.collapse(tag.firstChild, 0);
}

function keepFocusSoon() {
  if (focusCheck) return;
  focusCheck = true;
  queueMicrotask(keepFocus);
}

document.addEventListener("focusin", (event) => {
  lastFocus = event.target;
});

// Focus coming back to the window (after the removal question or the tray's
// menu) finds the page's focused control focused again, so that a screen
// reader says where focus is, not only the window's name.
window.addEventListener("focus", () => {
  const active = document.activeElement;
  if (!active || active === document.body) {
    keepFocus();
    return;
  }
  active.blur();
  active.focus();
});

// Tab and Shift+Tab go round the page's controls: past the last one (or
// before the first) the web view would hand focus to the window, where nothing
// shows it and typing goes nowhere.
function tabStops() {
  return [...document.querySelectorAll("input, button, [tabindex]")].filter((el) => el.tabIndex >= 0 && usable(el));
}

document.addEventListener("keydown", (event) => {
  // WebKitGTK names Shift+Tab (ISO_Left_Tab) by its key code alone.
  if ((event.key !== "Tab" && event.keyCode !== 9) || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const active = document.activeElement;
  const at = stops.indexOf(active);
  const edge = event.shiftKey ? 0 : stops.length - 1;
  // From a control inside the run, or from a focused note, the browser's order holds.
  if (at !== edge && (at !== -1 || (active && active !== document.body))) return;
  event.preventDefault();
  stops[event.shiftKey ? stops.length - 1 : 0].focus();
});

// The focus ring of the fields shows for the keyboard only, as the buttons'
// does: a pointer press marks the document until the next Tab.
document.addEventListener("pointerdown", () => document.documentElement.setAttribute("data-pointer", ""), true);
document.addEventListener(
  "keydown",
  (event) => {
    if (event.key === "Tab") document.documentElement.removeAttribute("data-pointer");
  },
  true,
);

// WebKitGTK reports an empty password field's placeholder as the field's
// text, so a screen reader would call it filled. The placeholder moves to the
// field's label, and the style sheet draws it over the field while it is empty.
// Can go when WebKitGTK reports an empty password field as empty.
function drawnPlaceholder(input) {
  const label = input.parentElement;
  label.setAttribute("data-placeholder", input.placeholder);
  input.removeAttribute("placeholder");
  const mark = () => label.classList.toggle("blank", input.value === "");
  input.addEventListener("input", mark);
  mark();
  return mark;
}
const markPassword = drawnPlaceholder($("password"));

// A field an error is about says so to assistive technology, and its error
// paragraph describes it, until the field is edited or the next check passes.
function markInvalid(input, errorId, invalid) {
  if (invalid) {
    input.setAttribute("aria-invalid", "true");
    input.setAttribute("aria-describedby", errorId);
  } else {
    input.removeAttribute("aria-invalid");
    input.removeAttribute("aria-describedby");
  }
}
for (const [id, errorId] of [["email", "login-err"], ["password", "login-err"], ["devname", "add-err"]]) {
  $(id).addEventListener("input", () => markInvalid($(id), errorId, false));
}

function orDash(value) {
  return value === null || value === undefined || value === "" ? "—" : String(value);
}

function errorOf(payload, fallback) {
  const error = payload && payload.error;
  return typeof error === "string" && error !== "" ? error : fallback;
}

function rejectionText(reason) {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason.message === "string") return reason.message;
  return String(reason);
}

// `lead`, when given, is said with the status read here (an outcome, or ""
// for the status alone); without it the status is said only when it changed,
// and with null not at all. `full` says the node and the console too.
async function refresh(lead, full = false) {
  let status;
  statusReads += 1;
  try {
    status = await invoke("agent_status");
  } catch {
    if (lead) announce(lead);
    return;
  } finally {
    statusReads -= 1;
  }
  if (!status || typeof status !== "object") {
    if (lead) announce(lead);
    return;
  }

  signedIn = status.signed_in === true;
  // Signed out too: the tray's uninstall asks by it.
  installed = status.installed === true;
  if (!signedIn) spokenStatus = "";
  if (signedIn) {
    const words = statusWords(status, true, false);
    const agentChanged = spokenStatus !== "" && !spokenStatus.startsWith(words.split(".")[0] + ".");
    if (lead !== null && (lead !== undefined || words !== spokenStatus)) {
      const agent = full || (lead === undefined && agentChanged);
      // An outcome without its own full stop gets one before the status.
      const outcome = lead && !/[.!?…]$/.test(lead) ? lead + "." : lead;
      announce([outcome, statusWords(status, agent, full)].filter(Boolean).join(" "));
    }
    spokenStatus = words;
  } else if (lead) {
    announce(lead);
  }
  show($("login"), !signedIn);
  show($("panel"), signedIn);
  if (!signedIn) return;

  const running = status.running === true;
  setMarkup($("installed"), pill(installed, "Installed", "Not installed"));
  setMarkup($("running"), pill(running, "Running", "Stopped"));
  setText($("node_id"), orDash(status.node_id));
  setText($("console_url"), orDash(status.console_url));

  show($("add"), !installed);
  show($("installing"), busy);
  show($("add-hint"), !busy);
  show($("controls"), installed);

  // While long work runs, the agent's buttons stay where they are and
  // focusable, marked unavailable (aria-disabled), and their clicks do nothing:
  // a disabled button would hand focus to a neighbour (Remove device), and a
  // second Enter to whatever that one does.
  for (const [id, off] of [["start", running], ["stop", !running], ["restart", !installed]]) {
    const el = $(id);
    if (busy) {
      el.setAttribute("aria-disabled", "true");
    } else {
      el.removeAttribute("aria-disabled");
      setDisabled(el, off);
    }
  }
}

// A log block shows its lines in two parts: the last NEAR_LINES, laid out as
// usual, and the ones before them in a part whose layout the browser skips
// while it is out of view (styles.css). Scrolled to its end, only the last
// lines are laid out, however often a flood rewrites the log; the text of
// the block stays the lines joined by line breaks, the break between the two
// parts in a piece of text that is not rendered.
const NEAR_LINES = 16;

// The longest line a log block lays out whole. The browser lays text out at
// about 90 bytes a character, so a line the application cut at 1 MiB would
// cost the page some 90 MB and more than a second. A longer line shows its
// start, "…" and its end, where the application's mark of a cut line sits;
// the log kept for copying and reporting holds it whole.
const SHOWN_UNITS = 16384;
const SHOWN_END = 64;

function shownLine(line) {
  if (line.length <= SHOWN_UNITS) return line;
  // Neither cut splits a character in two halves.
  let head = SHOWN_UNITS - SHOWN_END - 1;
  if (/[\uD800-\uDBFF]/.test(line[head - 1])) head--;
  let tail = line.length - SHOWN_END;
  if (/[\uDC00-\uDFFF]/.test(line[tail])) tail++;
  return line.slice(0, head) + "…" + line.slice(tail);
}

// A part of a log block gets its text in the one text node it holds, not in
// a new node each time as setting textContent makes: a new node at every
// write of a flood left the web process some 3 MiB larger per million lines
// (about 20 MiB after 9,000,000), the same node rewritten stays flat.
function setLogText(el, text) {
  const node = el.firstChild;
  if (node === null || node.nodeType !== Node.TEXT_NODE || node.nextSibling !== null) el.textContent = text;
  else if (node.data !== text) node.data = text;
}

// Shows the lines in the log block: its text becomes them joined by line
// breaks, with one more after the last when `ended`. Scrolls it to its end.
function writeLog(el, allLines, ended) {
  const lines = allLines.some((line) => line.length > SHOWN_UNITS) ? allLines.map(shownLine) : allLines;
  let split = Math.max(0, lines.length - NEAR_LINES);
  // An empty last line would show as no row at the end of the far part.
  while (split > 0 && lines[split - 1] === "") split--;
  const farText = lines.slice(0, split).join("\n");
  let far = el.firstElementChild;
  if (!far || !far.classList.contains("far") || (far.textContent === "" && farText !== "")) {
    // A new far part is laid out only once the browser has found it in view;
    // an empty one was in view, and would be laid out with its first lines.
    far = document.createElement("div");
    far.className = "far";
    const brk = document.createElement("span");
    brk.className = "brk";
    el.replaceChildren(far, brk, document.createElement("div"));
  }
  const brk = far.nextElementSibling;
  const near = brk.nextElementSibling;
  // Out of view the far part keeps the height it had when last shown, or
  // takes about the height of its lines.
  far.style.containIntrinsicBlockSize = `auto ${1.5 * split}em`;
  setLogText(far, farText);
  setLogText(brk, split > 0 ? "\n" : "");
  setLogText(near, lines.slice(split).join("\n") + (ended && lines.length > 0 ? "\n" : ""));
  el.scrollTop = el.scrollHeight;
}

function clearLog(el) {
  el.textContent = "";
}

function pressEnterClicks(input, button) {
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") button.click();
  });
}

// Sign in

function signIn() {
  const err = $("login-err");
  err.textContent = "";
  show($("login-note"), false);
  const email = $("email").value.trim();
  const password = $("password").value;
  markInvalid($("email"), "login-err", email === "");
  markInvalid($("password"), "login-err", password === "");
  if (email === "" || password === "") {
    err.textContent = "Enter your email and password.";
    announce(err.textContent);
    return;
  }
  setDisabled($("signin"), true);
  $("signin").textContent = "Signing in…";
  setBusy($("login"), true);
  // The outcome arrives as login_done. The field lets the password go at
  // once: the call has it, and nothing of the page should hold it longer.
  invoke("login", { consoleUrl: CONSOLE, email, password }).catch(() => {});
  $("password").value = "";
  markPassword();
}

function onLoginDone(event) {
  const payload = event && event.payload;
  setDisabled($("signin"), false);
  $("signin").textContent = "Sign in";
  setBusy($("login"), false);
  if (payload && payload.ok === true) {
    // Once signed in the password has done its work: after a sign-out nobody
    // at this machine can sign in again without it.
    $("password").value = "";
    markPassword();
    caretToBrand();
    refresh("", true).then(() => {
      // A status read that failed leaves the sign-in card: focus goes back to its field.
      if (document.activeElement === document.body && usable(lastFocus)) lastFocus.focus();
    });
    return;
  }
  const error = errorOf(payload, "sign in failed");
  $("login-err").textContent = error;
  // The console's refusal is about both fields; other failures are about neither.
  const refused = error === "Incorrect email or password";
  markInvalid($("email"), "login-err", refused);
  markInvalid($("password"), "login-err", refused);
  announce(error);
}

// Add this device

function endInstallButton() {
  busy = false;
  watchLayout(false);
  setDisabled($("adddev"), false);
  $("adddev").textContent = "Add this device";
  setBusy($("add"), false);
}

function addDevice() {
  const err = $("add-err");
  err.textContent = "";
  const name = $("devname").value.trim();
  markInvalid($("devname"), "add-err", name === "");
  if (name === "") {
    err.textContent = "Name this device first.";
    announce(err.textContent);
    return;
  }
  logLines = [];
  logTexts = [];
  logStale = false;
  clearLog($("log"));
  show($("log"), true);
  show($("report"), false);

  busy = true;
  watchLayout(true);
  setDisabled($("adddev"), true);
  $("adddev").textContent = "Installing… (~a minute)";
  setBusy($("add"), true);
  announce($("installing").textContent);

  invoke("add_device", { name }).catch((reason) => {
    err.textContent = rejectionText(reason);
    endInstallButton();
    refresh(err.textContent);
  });
  refresh(); // shows the spinner line in place of the hint
}

// The last `count` lines of a text (pieces between its line breaks): the
// text from after its count-th line break from the end, or all of it.
function lastLines(text, count) {
  let at = text.length;
  for (let n = 0; n < count; n++) {
    at = at > 0 ? text.lastIndexOf("\n", at - 1) : -1;
    if (at < 0) return text;
  }
  return text.slice(at + 1);
}

// Adds the lines of a text to a log's kept lines, as splitting it at its line
// breaks would, and keeps at most twice LOG_LINES. A flood's text holds
// thousands of lines: only those that can still be shown are split off.
function keepLines(lines, text) {
  const shown = lastLines(text, LOG_LINES);
  if (shown.length < text.length) lines.length = 0;
  if (shown.includes("\n")) for (const piece of shown.split("\n")) lines.push(piece);
  else lines.push(shown);
  if (lines.length > 2 * LOG_LINES) lines.splice(0, lines.length - LOG_LINES);
}

// The texts, oldest first, whose lines can still be among the last
// LOG_LINES once all are added: those before later texts holding as many
// lines are left out. A delivery of a flood brings several.
function shownTexts(texts) {
  let lines = 0;
  for (let i = texts.length - 1; i > 0; i--) {
    for (let at = texts[i].indexOf("\n"); at >= 0 && lines < LOG_LINES; at = texts[i].indexOf("\n", at + 1)) lines++;
    if (++lines >= LOG_LINES) return texts.slice(i);
  }
  return texts;
}

// One or more lines of the install, joined by line breaks.
function onInstallLines(text) {
  logTexts.push(text);
  if (!logStale) {
    logStale = true;
    queueMicrotask(showLog);
  }
}

// Brings the log block up to the lines received, scrolled to its end.
function showLog() {
  if (!logStale) return;
  logStale = false;
  for (const text of shownTexts(logTexts)) keepLines(logLines, text);
  logTexts = [];
  if (logLines.length > LOG_LINES) logLines = logLines.slice(-LOG_LINES);
  writeLog($("log"), logLines, true);
}

// The whole kept log, each line ending in a line break: built only when it is
// copied or reported, not at each delivery of a flood.
function logText() {
  showLog();
  return logLines.length > 0 ? logLines.join("\n") + "\n" : "";
}

function onAddDeviceDone(event) {
  const payload = event && event.payload;
  showLog();
  endInstallButton();
  const failed = payload !== null && payload !== undefined && payload.ok !== true;
  if (failed) $("add-err").textContent = errorOf(payload, "install failed");
  // A failed install keeps its output in view with the offer to report it.
  show($("log"), failed);
  show($("report"), failed);
  const seen = statusSeen();
  refresh(failed ? SAY_INSTALL_FAILED + " " + $("add-err").textContent : SAY_INSTALLED).then(() =>
    revealOutcome(seen, failed ? [$("add-err"), $("log"), $("report")] : [$("controls")]),
  );
}

function copyLog() {
  const clipboard = navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== "function") return;
  clipboard.writeText(logText()).catch(() => {});
}

function reportUrl(text) {
  let tail = text.split("\n").slice(-REPORT_PIECES).join("\n").slice(0, REPORT_UNITS);
  // The cut can split a surrogate pair; encodeURIComponent throws on the lone
  // high half, so it goes.
  if (/[\uD800-\uDBFF]$/.test(tail)) tail = tail.slice(0, -1);
  const body = "velmora desktop install failed.\n\n--- log tail ---\n" + tail + "\n";
  return (
    "mailto:" + SUPPORT_MAIL + "?subject=velmora%20install%20failed&body=" + encodeURIComponent(body)
  );
}

function reportProblem() {
  invoke("open_url", { url: reportUrl(logText()) }).catch(() => {});
}

// Start, Stop, Restart

async function run(commands, pressed) {
  if (busy) return;
  busy = true;
  setBusy($("controls"), true);
  refresh();
  try {
    for (const command of commands) await invoke(command);
  } catch {
    // Not shown: the next status read tells how it went.
  }
  // Still busy until the status has settled: a second press meanwhile does nothing.
  setTimeout(async () => {
    busy = false;
    await refresh("");
    setBusy($("controls"), false);
    focusAfterRun(pressed);
  }, SETTLE_MS);
}

// While the agent buttons were disabled, focus waited on a neighbour; it
// comes back to the pressed button, or to the one that undoes it (Stop after
// Start), unless the user has moved on.
function focusAfterRun(pressed) {
  const active = document.activeElement;
  if (!pressed || (active && active !== document.body && !$("controls").contains(active))) return;
  const next = firstUsable([pressed, $("start"), $("stop"), $("restart")]);
  if (next) next.focus();
}

// Sign out

async function signOut() {
  try {
    await invoke("logout");
  } catch {
    // logout cannot fail; the status read below shows where things stand.
  }
  refresh();
}

// Remove device

function removeDevice() {
  // One long action at a time: a second removal would wipe this one's log and
  // run a second uninstall on the same agent home.
  if (busy) return;
  showRemoveLog();
  if (!window.confirm(REMOVE_QUESTION)) return;
  busy = true;
  watchLayout(true);
  const log = $("remove-log");
  show(log, true);
  setBusy(log, true);
  announce(SAY_REMOVING);
  noteSignedOut(SAY_REMOVING);
  removeShown = [];
  clearLog(log);
  // Progress arrives as remove_log, the outcome as remove_device_done.
  invoke("remove_device").catch(() => {});
}

// One or more lines of the removal, joined by line breaks.
function onRemoveLines(text) {
  removeLines.push(text);
  if (removeLines.length === 1) queueMicrotask(showRemoveLog);
}

// Adds text to the removal log's lines as appending it to the log's text
// would: after a line break, unless the text is still empty.
function addRemoveText(text, afterBreak) {
  const empty = removeShown.length === 0 || (removeShown.length === 1 && removeShown[0] === "");
  if (empty && !afterBreak) removeShown = [];
  else if (removeShown.length === 0) removeShown.push("");
  keepLines(removeShown, text);
}

// Writes the removal log's last lines into its block, once however many
// arrived, and scrolls it to its end.
function writeRemoveLog() {
  if (removeShown.length > LOG_LINES) removeShown = removeShown.slice(-LOG_LINES);
  writeLog($("remove-log"), removeShown, false);
}

// Appends the lines received to the removal log, each after a line break
// unless the log is still empty.
function showRemoveLog() {
  if (removeLines.length === 0) return;
  for (const text of shownTexts(removeLines)) addRemoveText(text, false);
  removeLines = [];
  writeRemoveLog();
}

function onRemoveDeviceDone(event) {
  const payload = event && event.payload;
  showRemoveLog();
  busy = false;
  watchLayout(false);
  setBusy($("remove-log"), false);
  if (payload && payload.ok === true) {
    $("remove-done").textContent = REMOVED_NOTE;
    show($("remove-done"), true);
    noteSignedOut(REMOVED_NOTE);
    // Focus goes to the note, the outcome, before its buttons go; again once
    // the add card above it is back, so that it stays in view.
    $("remove-done").focus();
    show($("controls"), false);
    announce(REMOVED_NOTE);
    revealOutcome(null, [$("remove-done")]);
    setTimeout(async () => {
      await refresh(null);
      const active = document.activeElement;
      if (active === $("remove-done") || !active || active === document.body) {
        $("remove-done").focus();
        $("remove-done").scrollIntoView({ block: "nearest" });
      }
    }, SETTLE_MS);
    return;
  } else {
    // The outcome comes last, so the cap never pushes it out.
    const error = errorOf(payload, "removal failed");
    addRemoveText("✗ " + error, true);
    writeRemoveLog();
    noteSignedOut("✗ " + error);
    announce(SAY_REMOVAL_FAILED + " " + error);
    revealOutcome(null, [$("remove-log")]);
  }
  setTimeout(refresh, SETTLE_MS);
}

// Signed out, the panel is hidden: the sign-in card says what the tray's
// uninstall came to instead.
function noteSignedOut(text) {
  if (signedIn) return;
  $("login-note").textContent = text;
  show($("login-note"), true);
}

function onUninstallRequested() {
  if (busy) return;
  if (!installed) {
    $("remove-done").textContent = NOT_INSTALLED_NOTE;
    show($("remove-done"), true);
    noteSignedOut(NOT_INSTALLED_NOTE);
    announce(NOT_INSTALLED_NOTE);
    return;
  }
  removeDevice();
}

// Live output in view

// While an install or a removal streams, the page keeps the end of its log
// block in the window, as a terminal keeps its last line: it scrolls just
// enough, at most once a frame, after the page's layout has changed (the block
// growing, the spinner line coming, the window resized). Once the block has
// its full height new lines move nothing, so a flood costs no scrolling. A
// user who scrolls the page away from the log's end is left there until they
// scroll back to it. The focused control stays in view: where it and the log's
// end do not fit in the window together, the page stops at the control (the
// outcome is spoken all the same).
let followLog = true; // no scroll of the user's own has left the streaming log's end
let ownScroll = null; // where the page last scrolled itself to
let userScrollsUntil = -1; // the time stamp up to which scrolls are the user's own
const FOCUS_RING = 4; // the keyboard's ring: a 2 px outline 2 px outside the control

// The log that streams: the removal's while it runs, else the log block shown
// while the page is busy (as the shell benchmark's floods show one).
function streamingLog() {
  if (!busy) return null;
  const removal = $("remove-log");
  if (removal.getAttribute("aria-busy") === "true") return removal;
  return [$("log"), removal].find((el) => el.getClientRects().length > 0) || null;
}

// The part of a log block that shows its end: the block, or its last window's height.
function endOf(log) {
  const box = log.getBoundingClientRect();
  return { top: Math.max(box.top, box.bottom - document.documentElement.clientHeight), bottom: box.bottom };
}

// Scrolls the page just enough to bring top..bottom (in the window) into view,
// its top first where it is taller than the window, but never so far that the
// focused control leaves the window.
function bringIntoView(top, bottom) {
  const height = document.documentElement.clientHeight;
  let by = top < 0 || bottom - top > height ? top : Math.max(0, bottom - height);
  const focused = document.activeElement;
  if (focused && focused !== document.body && focused.getClientRects().length > 0) {
    const box = focused.getBoundingClientRect();
    const least = box.bottom + FOCUS_RING - height;
    const most = box.top - FOCUS_RING;
    if (least <= most) by = Math.min(Math.max(by, least), most);
  }
  if (Math.abs(by) < 1) return;
  window.scrollBy(0, by);
  ownScroll = window.scrollY;
}

function keepLogEnd() {
  const log = streamingLog();
  if (!log || !followLog) return;
  const end = endOf(log);
  bringIntoView(end.top, end.bottom);
}

// The status rows and their texts, to tell later which rows a status read changed.
function statusSeen() {
  const rows = [...document.querySelectorAll("#panel [role=row]")];
  return { rows, texts: rows.map((row) => row.textContent) };
}

// What a job leaves is brought into view: the given parts (a log by its end)
// and the status rows changed since `seen`. The next job's log is followed again.
function revealOutcome(seen, parts) {
  followLog = true;
  userScrollsUntil = -1;
  const changed = seen ? seen.rows.filter((row, i) => row.textContent !== seen.texts[i]) : [];
  const shown = [...changed, ...parts].filter((el) => el.getClientRects().length > 0);
  if (shown.length === 0) return;
  const boxes = shown.map((el) => (el.classList.contains("log") ? endOf(el) : el.getBoundingClientRect()));
  bringIntoView(Math.min(...boxes.map((b) => b.top)), Math.max(...boxes.map((b) => b.bottom)));
}

// Only the user's own scrolling (the wheel, a touch, the scrolling keys, the
// scroll bar) decides whether the log is followed: the scrolls of the page
// itself and of focus moving do not. A scroll is the user's in the half second
// after such an input (an animated scroll takes less), or while the scroll bar
// is held. It leaves the log followed only at the log's end, within a line
// (the log may have grown by one since).
const USER_SCROLL_MS = 500;
const SCROLL_KEYS = ["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "];
const userScrolled = (event) => {
  userScrollsUntil = Math.max(userScrollsUntil, event.timeStamp + USER_SCROLL_MS);
};
window.addEventListener("wheel", userScrolled, { passive: true, capture: true });
window.addEventListener("touchmove", userScrolled, { passive: true, capture: true });
// In a field only Page Up and Page Down scroll (the others move its caret), and
// Space presses a button.
window.addEventListener(
  "keydown",
  (event) => {
    const target = event.target;
    if (!SCROLL_KEYS.includes(event.key)) return;
    if (target instanceof HTMLInputElement && !event.key.startsWith("Page")) return;
    if (event.key === " " && target instanceof HTMLButtonElement) return;
    userScrolled(event);
  },
  true,
);
window.addEventListener(
  "pointerdown",
  (event) => {
    if (event.target === document.documentElement) userScrollsUntil = Infinity;
  },
  true,
);
window.addEventListener(
  "pointerup",
  (event) => {
    if (userScrollsUntil === Infinity) userScrollsUntil = event.timeStamp + USER_SCROLL_MS;
  },
  true,
);
window.addEventListener(
  "scroll",
  (event) => {
    if (event.timeStamp > userScrollsUntil || (ownScroll !== null && Math.abs(window.scrollY - ownScroll) < 1)) return;
    const log = streamingLog();
    if (!log) return;
    const end = endOf(log);
    const slack = parseFloat(getComputedStyle(log).lineHeight) || 0;
    followLog = end.top >= -slack && end.bottom <= document.documentElement.clientHeight + slack;
  },
  { passive: true },
);
window.addEventListener("resize", keepLogEnd);
// An observed layout costs WebKit's first paint of the page some 35 ms, so the
// page watches its layout only while a log streams.
let layoutWatch = null;
function watchLayout(on) {
  if (!on) {
    if (layoutWatch) layoutWatch.disconnect();
    return;
  }
  layoutWatch = layoutWatch || new ResizeObserver(keepLogEnd);
  layoutWatch.observe(document.querySelector("main"));
}

// Start of the page

$("signin").addEventListener("click", signIn);
pressEnterClicks($("email"), $("signin"));
pressEnterClicks($("password"), $("signin"));
listen("login_done", onLoginDone);

$("adddev").addEventListener("click", addDevice);
pressEnterClicks($("devname"), $("adddev"));
listenLines("install_log", onInstallLines);
listen("add_device_done", onAddDeviceDone);
$("copylog").addEventListener("click", copyLog);
$("reportbtn").addEventListener("click", reportProblem);

$("start").addEventListener("click", () => run(["agent_start"], $("start")));
$("stop").addEventListener("click", () => run(["agent_stop"], $("stop")));
$("restart").addEventListener("click", () => run(["agent_stop", "agent_start"], $("restart")));
$("signout").addEventListener("click", signOut);

$("remove").addEventListener("click", removeDevice);
listenLines("remove_log", onRemoveLines);
listen("remove_device_done", onRemoveDeviceDone);
listen("uninstall_requested", onUninstallRequested);

refresh();
// A tick waits while a read is still unanswered, so a slow read never has
// calls pile up behind it.
setInterval(() => {
  if (!busy && statusReads === 0) refresh();
}, POLL_MS);
