import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import {
  NOT_INSTALLED,
  REMOVE_QUESTION,
  SETTINGS,
  SIGNED_OUT,
  STOPPED,
  decodePng,
  edgeContrast,
  stageForFile,
  status,
  textContrast,
} from "./harness.mjs";

const INSTALLED = {
  value: status({ signed_in: true, installed: true, running: true, node_id: "nd-7f3a", console_url: SETTINGS.console }),
};

const MARKUP = '<img src=x onerror="window.__pwned = 1">';

const stage = await stageForFile();

// Loads the page afresh, runs the body, then checks that the page threw
// nothing and reached for nothing outside its own files.
async function withPage(options, body) {
  const view = await stage.open(options);
  try {
    await body(view);
    assert.deepEqual(view.errors, [], "the page threw");
    assert.deepEqual(view.outside, [], "the page loaded something from outside");
  } finally {
    view.close();
  }
}

async function startInstall(view, name = "desk") {
  await view.page.fill("#devname", name);
  await view.click("adddev");
}

async function emitLines(view, event, lines) {
  await view.page.evaluate(
    ([e, l]) => {
      for (const line of l) window.__fake.emit(e, line);
    },
    [event, lines],
  );
}

describe("first view and status", () => {
  test("shows only the header until the first status read answers", async () => {
    await withPage({ answers: { agent_status: { hold: true } } }, async (view) => {
      assert.equal(await view.page.title(), "velmora");
      assert.equal(await view.page.$eval("header.brand", (el) => el.textContent), "velmoraDESKTOP · M2");
      assert.equal(await view.visible("login"), false);
      assert.equal(await view.visible("panel"), false);

      await view.release("agent_status", SIGNED_OUT);
      await view.until("the sign-in card", () => !document.getElementById("login").classList.contains("hidden"));
      assert.equal(await view.visible("login"), true);
      assert.equal(await view.visible("panel"), false);
      assert.equal(await view.page.locator("#login .note").innerText(), `Connects to ${SETTINGS.host}.`);
    });
  });

  test("a failed status read changes nothing", async () => {
    await withPage({ answers: { agent_status: [NOT_INSTALLED, { error: "boom" }] } }, async (view) => {
      const before = await view.page.content();
      await view.page.clock.runFor(4000);
      assert.equal(await view.count("agent_status"), 2);
      assert.equal(await view.page.content(), before);
    });
  });

  const rows = [
    {
      what: "not installed, fields null",
      status: status({ signed_in: true }),
      installed: '<span class="pill off">Not installed</span>',
      running: '<span class="pill off">Stopped</span>',
      node: "—",
      console: "—",
      add: true,
      buttons: { start: false, stop: true, restart: true, remove: false },
    },
    {
      what: "installed and running",
      status: status({ signed_in: true, installed: true, running: true, node_id: "nd-1", console_url: "https://c.example" }),
      installed: '<span class="pill ok">Installed</span>',
      running: '<span class="pill ok">Running</span>',
      node: "nd-1",
      console: "https://c.example",
      add: false,
      buttons: { start: true, stop: false, restart: false, remove: false },
    },
    {
      what: "installed and stopped, fields empty",
      status: status({ signed_in: true, installed: true, node_id: "", console_url: "" }),
      installed: '<span class="pill ok">Installed</span>',
      running: '<span class="pill off">Stopped</span>',
      node: "—",
      console: "—",
      add: false,
      buttons: { start: false, stop: true, restart: false, remove: false },
    },
    {
      what: "outside text with markup",
      status: status({ signed_in: true, installed: true, node_id: MARKUP, console_url: MARKUP }),
      installed: '<span class="pill ok">Installed</span>',
      running: '<span class="pill off">Stopped</span>',
      node: MARKUP,
      console: MARKUP,
      add: false,
      buttons: { start: false, stop: true, restart: false, remove: false },
    },
  ];
  test("the panel shows each status read", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      for (const row of rows) {
        await view.answer("agent_status", { value: row.status });
        await view.page.clock.runFor(4000);
        assert.equal(await view.visible("panel"), true, row.what);
        assert.equal(await view.visible("login"), false, row.what);
        assert.equal(await view.html("installed"), row.installed, row.what);
        assert.equal(await view.html("running"), row.running, row.what);
        assert.equal(await view.text("node_id"), row.node, row.what);
        assert.equal(await view.text("console_url"), row.console, row.what);
        assert.equal(await view.page.locator("main img").count(), 0, row.what);
        assert.equal(await view.visible("add"), row.add, row.what);
        assert.equal(await view.visible("controls"), !row.add, row.what);
        assert.equal(await view.visible("add-hint"), row.add, row.what);
        assert.equal(await view.visible("installing"), false, row.what);
        for (const [id, disabled] of Object.entries(row.buttons)) {
          assert.equal(await view.disabled(id), disabled, `${row.what}: ${id} disabled`);
        }
      }
    });
  });
});

describe("sign in", () => {
  const blanks = [
    { email: "   ", password: "secret" },
    { email: "ann@example.com", password: "" },
    { email: "", password: "" },
  ];
  test("asks for both fields and calls nothing when one is blank", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      for (const { email, password } of blanks) {
        await view.page.fill("#email", email);
        await view.page.fill("#password", password);
        await view.click("signin");
        assert.equal(await view.text("login-err"), "Enter your email and password.");
        assert.equal(await view.disabled("signin"), false);
        assert.equal(await view.text("signin"), "Sign in");
      }
      assert.deepEqual(await view.names(), ["agent_status"]);
    });
  });

  test("Enter signs in once, with the trimmed e-mail and the password as typed", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      await view.page.fill("#email", "  ann@example.com ");
      await view.page.fill("#password", " pass word ");
      await view.page.press("#password", "Enter");
      await view.page.press("#email", "Enter");
      assert.deepEqual(await view.calls("login"), [
        { name: "login", args: { consoleUrl: SETTINGS.console, email: "ann@example.com", password: " pass word " } },
      ]);
      assert.equal(await view.disabled("signin"), true);
      assert.equal(await view.text("signin"), "Signing in…");
      assert.equal(await view.text("login-err"), "");
    });
  });

  const failures = [
    { payload: { error: "Incorrect email or password", ok: false }, shown: "Incorrect email or password" },
    { payload: { ok: false }, shown: "sign in failed" },
    { payload: null, shown: "sign in failed" },
    { payload: { error: MARKUP, ok: false }, shown: MARKUP },
  ];
  test("a failed sign-in shows its text and gives the button back", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      await view.page.fill("#email", "ann@example.com");
      for (const { payload, shown } of failures) {
        await view.page.fill("#password", "secret");
        await view.click("signin");
        assert.equal(await view.disabled("signin"), true);
        // The password leaves the field with the call.
        assert.equal(await view.page.inputValue("#password"), "");
        await view.emit("login_done", payload);
        assert.equal(await view.text("login-err"), shown);
        assert.equal(await view.disabled("signin"), false);
        assert.equal(await view.text("signin"), "Sign in");
        assert.equal(await view.page.inputValue("#email"), "ann@example.com");
      }
      const logins = await view.page.evaluate(() => window.__fake.calls.filter((c) => c.name === "login"));
      assert.equal(logins.length, failures.length);
      assert.ok(logins.every((c) => c.args.password === "secret"));
      assert.equal(await view.page.locator("main img").count(), 0);
      assert.equal(await view.page.evaluate(() => window.__pwned), undefined);
      assert.equal(await view.count("agent_status"), 1);
    });
  });

  test("a successful sign-in shows the panel; signing out shows the card again", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      await view.page.fill("#email", "ann@example.com");
      await view.page.fill("#password", "secret");
      await view.click("signin");
      await view.answer("agent_status", NOT_INSTALLED);
      await view.emit("login_done", { ok: true });
      await view.until("the panel", () => !document.getElementById("panel").classList.contains("hidden"));
      assert.equal(await view.visible("login"), false);
      assert.equal(await view.disabled("signin"), false);
      assert.equal(await view.text("signin"), "Sign in");
      // Nobody can sign in again after a sign-out without the password.
      assert.equal(await view.page.inputValue("#password"), "");
      assert.equal(await view.page.inputValue("#email"), "ann@example.com");

      await view.answer("logout", { hold: true });
      await view.answer("agent_status", SIGNED_OUT);
      await view.click("signout");
      assert.deepEqual((await view.names()).slice(-1), ["logout"], "status is read only after logout answers");
      await view.release("logout", { value: null });
      await view.until("the sign-in card", () => !document.getElementById("login").classList.contains("hidden"));
      assert.deepEqual((await view.names()).slice(-2), ["logout", "agent_status"]);
      assert.equal(await view.visible("panel"), false);
    });
  });
});

describe("polling", () => {
  test("reads the status every 4000 ms, not while busy, and the tray waits too", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED, add_device: { hold: true } } }, async (view) => {
      assert.equal(await view.count("agent_status"), 1);
      await view.page.clock.runFor(3999);
      assert.equal(await view.count("agent_status"), 1);
      await view.page.clock.runFor(1);
      assert.equal(await view.count("agent_status"), 2);

      await startInstall(view);
      const reads = await view.count("agent_status"); // the add refreshes once at once
      assert.equal(reads, 3);
      await view.page.clock.runFor(12000);
      assert.equal(await view.count("agent_status"), reads);

      await view.emit("uninstall_requested", null);
      assert.equal(await view.visible("remove-done"), false);
      assert.deepEqual(view.dialogs.texts, []);

      await view.release("add_device", { value: null });
      await view.emit("add_device_done", { ok: true });
      assert.equal(await view.count("agent_status"), reads + 1);
      await view.page.clock.runFor(4000);
      assert.equal(await view.count("agent_status"), reads + 2);
      assert.equal(await view.count("remove_device"), 0);
    });
  });

  test("a tick is skipped while a status read is unanswered; reads after actions still run", async () => {
    await withPage({ answers: { agent_status: [SIGNED_OUT, { hold: true }, SIGNED_OUT] } }, async (view) => {
      await view.page.clock.runFor(4000);
      assert.equal(await view.count("agent_status"), 2, "the second read is held");
      await view.page.clock.runFor(60000);
      assert.equal(await view.count("agent_status"), 2, "no poll while it waits");

      await view.emit("login_done", { ok: true });
      assert.equal(await view.count("agent_status"), 3, "the sign-in's own read runs");
      await view.page.clock.runFor(8000);
      assert.equal(await view.count("agent_status"), 3, "still no poll");

      await view.release("agent_status", SIGNED_OUT);
      await view.page.clock.runFor(4000);
      assert.equal(await view.count("agent_status"), 4, "polling resumes");
      await view.page.clock.runFor(4000);
      assert.equal(await view.count("agent_status"), 5);
    });
  });
});

describe("add this device", () => {
  test("needs a name and calls nothing without one", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      await view.page.fill("#devname", "   ");
      await view.page.press("#devname", "Enter");
      assert.equal(await view.text("add-err"), "Name this device first.");
      assert.deepEqual(await view.names(), ["agent_status"]);
      assert.equal(await view.visible("log"), false);
    });
  });

  test("Enter starts one install and shows its progress", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      await view.page.fill("#devname", "  Ann's desk ");
      await view.page.press("#devname", "Enter");
      await view.page.press("#devname", "Enter");
      assert.deepEqual(await view.calls("add_device"), [{ name: "add_device", args: { name: "Ann's desk" } }]);
      assert.equal(await view.disabled("adddev"), true);
      assert.equal(await view.text("adddev"), "Installing… (~a minute)");
      await view.until("the spinner line", () => !document.getElementById("installing").classList.contains("hidden"));
      assert.equal(await view.visible("add-hint"), false);
      assert.equal(await view.visible("log"), true);
      assert.equal(await view.visible("report"), false);
      assert.equal(
        await view.page.locator("#installing").innerText(),
        "Installing… the first run downloads the agent, so this can take a minute or two. You can leave this window open.",
      );
    });
  });

  test("a rejected add shows its text and gives the button back", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED, add_device: { error: MARKUP } } }, async (view) => {
      await startInstall(view);
      assert.equal(await view.text("add-err"), MARKUP);
      assert.equal(await view.page.locator("main img").count(), 0);
      assert.equal(await view.disabled("adddev"), false);
      assert.equal(await view.text("adddev"), "Add this device");
      // load, the add itself, and the rejection
      assert.equal(await view.count("agent_status"), 3);
      await view.page.clock.runFor(4000);
      assert.equal(await view.count("agent_status"), 4, "polling goes on");
      assert.equal(await view.visible("add-hint"), true);
    });
  });

  test("keeps the last 399 of 500 install lines, scrolled to the end", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      await startInstall(view);
      const lines = Array.from({ length: 500 }, (_, i) => `line ${i + 1} ${"·".repeat(i % 7)}`);
      await emitLines(view, "install_log", lines);
      assert.equal(await view.text("log"), lines.slice(101).join("\n") + "\n");
      const gap = await view.page.$eval("#log", (el) => el.scrollHeight - el.clientHeight - el.scrollTop);
      assert.ok(gap <= 1, `log scrolled to its end (gap ${gap})`);

      await view.emit("install_log", { not: "a line" });
      await view.emit("install_log", MARKUP);
      assert.ok((await view.text("log")).endsWith(`line 500 ${"·".repeat(499 % 7)}\n\n${MARKUP}\n`));
      assert.equal(await view.page.locator("main img").count(), 0);
    });
  });

  test("a long log shows the same rows as its text in one piece would", async () => {
    await withPage({ answers: { agent_status: INSTALLED } }, async (view) => {
      await view.page.evaluate(() => {
        // The part out of view is laid out here too, to be measured.
        const style = document.createElement("style");
        style.textContent = ".log > .far { content-visibility: visible !important; }";
        document.head.append(style);
      });
      await view.click("remove");
      // Empty lines everywhere, runs of them included, and a long one.
      const lines = Array.from({ length: 450 }, (_, i) =>
        i % 13 === 0 || (i >= 420 && i < 440 && i % 2 === 0) ? "" : `removing ${i} ${"x".repeat(i % 100 === 1 ? 300 : i % 30)}`);
      for (const cut of [450, 430, 440, 449]) {
        await view.page.evaluate(() => window.__fake.emit("remove_device_done", { ok: false }));
        await view.page.clock.runFor(700);
        await view.click("remove");
        await emitLines(view, "remove_log", lines.slice(0, cut));
        const [shown, single] = await view.page.$eval("#remove-log", (el) => {
          const copy = document.createElement("pre");
          copy.className = "log";
          copy.style.maxHeight = "none";
          copy.textContent = el.textContent;
          el.after(copy);
          const heights = [el.scrollHeight, copy.scrollHeight];
          copy.remove();
          return heights;
        });
        assert.equal(shown, single, `rows of ${cut} lines`);
        assert.equal(await view.text("remove-log"), lines.slice(0, cut).slice(-399).join("\n"));
      }
    });
  });

  test("a line longer than 16,384 characters shows its start and end, and is copied whole", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      await startInstall(view);
      const giant = "a😀".repeat(300000) + "z…‹1073741824 bytes cut›";
      await emitLines(view, "install_log", ["before", giant, "after"]);
      // Both cuts move off the middle of an emoji: the head one back, the tail one on.
      const shown = giant.slice(0, 16384 - 64 - 2) + "…" + giant.slice(-63);
      assert.equal(await view.text("log"), `before\n${shown}\nafter\n`);
      await view.emit("add_device_done", { ok: false });
      await view.click("copylog");
      await view.until("the clipboard", () => window.__fake.clipboard.length > 0);
      assert.deepEqual(await view.clipboard(), [`before\n${giant}\nafter\n`]);
    });
  });

  // Line by line, as the page is meant to treat each install_log payload.
  const installLog = (payloads) =>
    payloads.reduce((text, p) => (text + (typeof p === "string" ? p : "") + "\n").split("\n").slice(-400).join("\n"), "");

  test("a flood of install lines and its failed outcome in one delivery show the log line by line would", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      await startInstall(view);
      const payloads = Array.from({ length: 1200 }, (_, i) =>
        i % 97 === 0 ? "" : i % 89 === 0 ? `two\nlines ${i}` : i % 83 === 0 ? { not: "a line" } : `line ${i} ›…`);
      await view.page.evaluate((list) => {
        for (const p of list) window.__fake.emit("install_log", p);
        window.__fake.emit("add_device_done", { error: "install script exited with status 1", ok: false });
      }, payloads);
      assert.equal(await view.text("log"), installLog(payloads));
      assert.equal(await view.visible("log"), true);
      const gap = await view.page.$eval("#log", (el) => el.scrollHeight - el.clientHeight - el.scrollTop);
      assert.ok(gap <= 1, `log scrolled to its end (gap ${gap})`);
      await view.click("copylog");
      await view.until("the clipboard", () => window.__fake.clipboard.length > 0);
      assert.deepEqual(await view.clipboard(), [installLog(payloads)]);
    });
  });

  const outcomes = [
    { payload: { ok: true }, error: "", keep: false },
    { payload: null, error: "", keep: false },
    { payload: { error: "install script exited with status 1", ok: false }, error: "install script exited with status 1", keep: true },
    { payload: { ok: false }, error: "install failed", keep: true },
    { payload: { error: MARKUP, ok: false }, error: MARKUP, keep: true },
  ];
  test("the install's outcome: its error text, and the log kept only on failure", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      for (const { payload, error, keep } of outcomes) {
        const what = JSON.stringify(payload);
        await startInstall(view);
        await view.emit("install_log", "› preparing install…");
        await view.emit("add_device_done", payload);
        assert.equal(await view.text("add-err"), error, what);
        assert.equal(await view.visible("log"), keep, what);
        assert.equal(await view.visible("report"), keep, what);
        assert.equal(await view.disabled("adddev"), false, what);
        assert.equal(await view.text("adddev"), "Add this device", what);
        assert.equal(await view.visible("add-hint"), true, what);
        assert.equal(await view.visible("installing"), false, what);
        assert.equal(await view.page.locator("main img").count(), 0, what);
      }
    });
  });
});

describe("live output in view", () => {
  // The window's default and minimum sizes, 200 % text in the narrowest and
  // shortest window, and a view no taller than a log block.
  const SIZES = [
    { name: "440 x 660", width: 440, height: 660 },
    { name: "380 x 520", width: 380, height: 520 },
    { name: "200 % text at 380 x 520", width: 190, height: 260 },
    { name: "190 px high", width: 440, height: 190 },
  ];
  const RING = 4; // the keyboard's ring: a 2 px outline 2 px outside the control
  const step = (i) => `› step ${i} of 30: fetching, checking and unpacking part ${i} of the agent`;

  // The view's size and scroll, the focused element, each element's box, and
  // each log's last line (the text after its last line break, a final one
  // aside), kept within the part of the block that shows.
  const measure = (view, ids = [], logs = []) =>
    view.page.evaluate(([ids, logs]) => {
      const box = (r) => ({ top: r.top, bottom: r.bottom, left: r.left, right: r.right });
      const lastLine = (log) => {
        const walker = document.createTreeWalker(log, NodeFilter.SHOW_TEXT);
        let last = null;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (n.data.trim() !== "" && n.parentElement.checkVisibility()) last = n;
        }
        if (!last) return null;
        const text = last.data.replace(/\n$/, "");
        const range = document.createRange();
        range.setStart(last, text.lastIndexOf("\n") + 1);
        range.setEnd(last, text.length);
        const line = range.getBoundingClientRect();
        const shown = log.getBoundingClientRect();
        return {
          name: `the last line of ${log.id} (${range.toString().slice(0, 40)})`,
          whole: line.top >= shown.top - 0.5 && line.bottom <= shown.bottom + 0.5,
          ...box(line),
        };
      };
      const active = document.activeElement;
      return {
        view: [document.documentElement.clientWidth, document.documentElement.clientHeight],
        scrollY,
        focused: active && active !== document.body ? { name: `focused ${active.id}`, ...box(active.getBoundingClientRect()) } : null,
        wanted: [
          ...ids.map((id) => ({ name: id, ...box(document.getElementById(id).getBoundingClientRect()) })),
          ...logs.map((id) => lastLine(document.getElementById(id))),
        ],
      };
    }, [ids, logs]);

  const outside = (b, [width, height]) =>
    b.top >= -0.5 && b.bottom <= height + 0.5 && b.left >= -0.5 && b.right <= width + 0.5 && b.bottom > b.top
      ? null
      : `${b.name} at ${Math.round(b.top)}..${Math.round(b.bottom)}`;

  // What lies outside the view, or null. The focused control is in view too;
  // where it and the rest cannot be in view together, it wins, and lies at the
  // edge of the view toward the rest.
  function away(seen) {
    const height = seen.view[1];
    let wanted = seen.wanted.filter((b) => b !== null && b.whole !== false);
    const found = seen.wanted.filter((b) => b === null || b.whole === false).map((b) => (b === null ? "a log shows no line" : `${b.name} cut by the block`));
    const focused = seen.focused;
    if (focused) {
      if (outside(focused, seen.view)) found.push(outside(focused, seen.view));
      const top = Math.min(focused.top - RING, ...wanted.map((b) => b.top));
      const bottom = Math.max(focused.bottom + RING, ...wanted.map((b) => b.bottom));
      if (bottom - top > height) {
        const below = Math.min(...wanted.map((b) => b.top)) > focused.top;
        const edge = below ? focused.top - RING : height - focused.bottom - RING;
        if (Math.abs(edge) > 1) found.push(`${focused.name} ${Math.round(edge)} px short of the edge, the rest out of view`);
        wanted = [];
      }
    }
    for (const b of wanted) if (outside(b, seen.view)) found.push(outside(b, seen.view));
    return found.length === 0 ? null : `${found.join("; ")} (view ${seen.view.join(" x ")}, scrolled to ${seen.scrollY})`;
  }

  // In view once the page has drawn (within a couple of seconds).
  async function inView(view, what, ids, logs) {
    const deadline = Date.now() + 2000;
    for (;;) {
      const problem = away(await measure(view, ids, logs));
      if (problem === null) return;
      if (Date.now() > deadline) assert.fail(`${what}: ${problem}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async function streams(view, event, log, what) {
    for (let i = 1; i <= 30; i++) {
      await view.emit(event, step(i));
      if (i % 6 === 0) await inView(view, `${what}, after line ${i}`, [], [log]);
    }
  }

  const RUNNING = status({ signed_in: true, installed: true, running: true, node_id: "nd-7f3a", console_url: SETTINGS.console });

  test("the newest line of an install or a removal and each outcome stay in view at every size", async () => {
    for (const { name, width, height } of SIZES) {
      await stage.page.setViewportSize({ width, height });
      try {
        await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
          // From the keyboard: focus stays in the Name field while the install runs.
          await view.untilStatusReads(1);
          await view.page.focus("#devname");
          await view.page.keyboard.type("doomed desk");
          await view.page.keyboard.press("Enter");
          await streams(view, "install_log", "log", `${name}, a failing install`);
          await view.emit("install_log", "error: no room in the pool");
          await view.emit("add_device_done", { ok: false, error: "the installer exited with an error — see the log above" });
          await inView(view, `${name}, the failed install`, ["add-err", "copylog", "reportbtn"], ["log"]);

          // With the pointer, then a click on the page's background: no control has the focus.
          await view.page.fill("#devname", "desk");
          await view.click("adddev");
          await view.page.mouse.click(2, 2);
          await streams(view, "install_log", "log", `${name}, an install`);
          await view.answer("agent_status", { value: { ...RUNNING, running: false } });
          await view.emit("add_device_done", { ok: true });
          const rows = await view.page.$$eval("#panel [role=row]", (all) => all.map((row, i) => (row.id = `row-${i}`)));
          await inView(view, `${name}, the install done`, [rows[0], rows[2], rows[3], "controls"], []);

          // Start, from the keyboard: the Status row says Running.
          await view.until("Start focused", () => document.activeElement.id === "start");
          await view.page.keyboard.press("Enter");
          await view.answer("agent_status", { value: RUNNING });
          await view.page.clock.runFor(700);
          await view.until("Running", () => document.getElementById("running").textContent === "Running");
          await inView(view, `${name}, the agent started`, [rows[1], "controls"], []);

          await view.click("remove");
          await streams(view, "remove_log", "remove-log", `${name}, a removal`);
          await view.answer("agent_status", NOT_INSTALLED);
          await view.emit("remove_device_done", { ok: true });
          await view.page.clock.runFor(700);
          await view.until("the add card", () => document.getElementById("add").checkVisibility());
          await inView(view, `${name}, the removal done`, ["remove-done"], []);
        });
      } finally {
        await stage.page.setViewportSize({ width: 440, height: 660 });
      }
    }
  });

  // Each way a user scrolls: the mouse wheel, and the page keys from the Name
  // field, where the keyboard leaves focus during an install.
  const SCROLLS = [
    {
      what: "the wheel",
      up: async (page) => {
        await page.mouse.move(190, 200);
        await page.mouse.wheel(0, -150);
      },
      down: (page) => page.mouse.wheel(0, 2000),
    },
    {
      what: "Page Up and Page Down",
      up: (page) => page.keyboard.press("PageUp"),
      down: async (page) => {
        for (let i = 0; i < 4; i++) await page.keyboard.press("PageDown");
      },
    },
  ];
  test("a page the user scrolled up stays there until they scroll back to the log's end", async () => {
    await stage.page.setViewportSize({ width: 380, height: 520 });
    try {
      for (const { what, up, down } of SCROLLS) {
        await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
          const { page } = view;
          await view.untilStatusReads(1);
          await page.focus("#devname");
          await page.keyboard.type("desk");
          await page.keyboard.press("Enter");
          for (let i = 1; i <= 12; i++) await view.emit("install_log", step(i));
          await inView(view, `${what}: before the user scrolls`, [], ["log"]);
          const before = await page.evaluate(() => window.scrollY);
          await up(page);
          await view.until(`${what}: the page scrolled up`, (y) => window.scrollY < y, before);
          await new Promise((resolve) => setTimeout(resolve, 200));
          const put = await page.evaluate(() => window.scrollY);
          for (let i = 13; i <= 24; i++) await view.emit("install_log", step(i));
          await new Promise((resolve) => setTimeout(resolve, 200));
          assert.equal(await page.evaluate(() => window.scrollY), put, `${what}: the page moved after the user scrolled it up`);
          assert.notEqual(away(await measure(view, [], ["log"])), null, `${what}: the log's end is in view after scrolling up`);
          await down(page);
          await new Promise((resolve) => setTimeout(resolve, 200));
          for (let i = 25; i <= 30; i++) {
            await view.emit("install_log", step(i));
            await inView(view, `${what}: scrolled back down, after line ${i}`, [], ["log"]);
          }
        });
      }
    } finally {
      await stage.page.setViewportSize({ width: 440, height: 660 });
    }
  });
});

describe("copy and report", () => {
  const pad = (n) => String(n).padStart(2, "0");
  const numbered = (count, width = 0) =>
    Array.from({ length: count }, (_, i) => `L${pad(i + 1)} ` + "x".repeat(width));
  const long = numbered(30, 96); // 100 units a line
  const cases = [
    { what: "a short log, characters that need encoding", lines: ["one", "two ü & ? = # % + /"], tail: "one\ntwo ü & ? = # % + /\n" },
    { what: "24 lines, all of them", lines: numbered(24), tail: numbered(24).join("\n") + "\n" },
    { what: "30 lines, the last 24", lines: numbered(30), tail: numbered(30).slice(6).join("\n") + "\n" },
    { what: "over 1500 units, the first 1500 of the tail", lines: long, tail: long.slice(6, 20).join("\n") + "\n" + long[20].slice(0, 86) },
    { what: "a pair split at the cut loses its first half", lines: ["x".repeat(1499) + "😀 end"], tail: "x".repeat(1499) },
    { what: "a pair just inside the cut stays", lines: ["x".repeat(1498) + "😀 end"], tail: "x".repeat(1498) + "😀" },
  ];

  test("Report a problem mails the tail of the log, encoded once", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      for (const { what, lines, tail } of cases) {
        await startInstall(view);
        await emitLines(view, "install_log", lines);
        await view.emit("add_device_done", { error: "install failed (exit status 1)", ok: false });
        await view.click("reportbtn");

        const [last] = (await view.calls("open_url")).slice(-1);
        const text = `velmora desktop install failed.\n\n--- log tail ---\n${tail}\n`;
        const prefix = `mailto:${SETTINGS.mail}?subject=velmora%20install%20failed&body=`;
        assert.equal(last.args.url, prefix + encodeURIComponent(text), what);
        assert.equal(decodeURIComponent(last.args.url.slice(prefix.length)), text, what);
      }
      assert.equal(await view.count("open_url"), cases.length);
    });
  });

  test("Copy log puts the whole kept log on the clipboard", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      await startInstall(view);
      await emitLines(view, "install_log", numbered(30));
      await view.emit("add_device_done", { ok: false });
      await view.click("copylog");
      await view.until("the clipboard", () => window.__fake.clipboard.length > 0);
      assert.deepEqual(await view.clipboard(), [numbered(30).join("\n") + "\n"]);
    });
  });

  test("Copy log without a clipboard does nothing", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED }, clipboard: false }, async (view) => {
      await startInstall(view);
      await view.emit("install_log", "a line");
      await view.emit("add_device_done", { ok: false });
      await view.click("copylog");
      assert.equal(await view.text("log"), "a line\n");
    });
  });
});

describe("start, stop, restart", () => {
  test("restart stops at a failed stop and reads the status 700 ms after", async () => {
    await withPage({ answers: { agent_status: INSTALLED, agent_stop: { hold: true } } }, async (view) => {
      await view.click("restart");
      // Busy, they stay focusable and say they are unavailable.
      for (const id of ["start", "stop", "restart"]) {
        assert.equal(await view.page.getAttribute(`#${id}`, "aria-disabled"), "true", `${id} unavailable`);
      }
      assert.equal(await view.disabled("remove"), false);
      assert.deepEqual(await view.names(), ["agent_status", "agent_status", "agent_stop"]);

      await view.release("agent_stop", { error: "agent isn't running" });
      await view.page.clock.runFor(699);
      assert.deepEqual(await view.names(), ["agent_status", "agent_status", "agent_stop"]);
      await view.page.clock.runFor(1);
      assert.deepEqual(await view.names(), ["agent_status", "agent_status", "agent_stop", "agent_status"]);
      assert.equal(await view.disabled("restart"), false);
      assert.equal(await view.text("remove-log"), "", "the failure is not shown");
    });
  });

  const runs = [
    { button: "restart", status: INSTALLED, commands: ["agent_stop", "agent_start"] },
    { button: "stop", status: INSTALLED, commands: ["agent_stop"] },
    { button: "start", status: STOPPED, commands: ["agent_start"] },
  ];
  test("each button runs its commands in order, then reads the status 700 ms later", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      for (const { button, status: answer, commands } of runs) {
        await view.answer("agent_status", answer);
        await view.page.clock.runFor(4000);
        const before = (await view.calls()).length;
        const since = async () => (await view.calls()).slice(before);
        await view.click(button);
        assert.deepEqual(await since(), [{ name: "agent_status" }, ...commands.map((name) => ({ name }))], button);
        await view.page.clock.runFor(700);
        assert.deepEqual((await since()).map((c) => c.name), ["agent_status", ...commands, "agent_status"], button);
      }
    });
  });
});

describe("remove device", () => {
  test("asks first and does nothing when declined", async () => {
    await withPage({ answers: { agent_status: INSTALLED } }, async (view) => {
      view.dialogs.accept = false;
      await view.click("remove");
      assert.deepEqual(view.dialogs.texts, [REMOVE_QUESTION]);
      assert.equal(await view.count("remove_device"), 0);
      assert.equal(await view.visible("remove-log"), false);
      await view.page.clock.runFor(4000);
      assert.equal(await view.count("agent_status"), 2, "not busy");
    });
  });

  const outcomes = [
    { what: "failed with a text", lines: ["› asking the console…", "  (no answer)"], payload: { error: "could not reach the console: timeout", ok: false },
      log: "› asking the console…\n  (no answer)\n✗ could not reach the console: timeout" },
    { what: "failed without a text, empty log", lines: [], payload: { ok: false }, log: "\n✗ removal failed" },
    { what: "failed with markup", lines: [MARKUP], payload: { error: MARKUP, ok: false }, log: `${MARKUP}\n✗ ${MARKUP}` },
    { what: "succeeded", lines: ["› uninstalling…"], payload: { ok: true }, log: "› uninstalling…", done: true },
  ];
  // In this order: each removal starts where the one before left the log.
  test("the removal's log and outcome lines", async () => {
    await withPage({ answers: { agent_status: INSTALLED } }, async (view) => {
      for (const { what, lines, payload, log, done = false } of outcomes) {
        await view.page.evaluate(() => window.__fake.calls.splice(0));
        await view.click("remove");
        assert.deepEqual(await view.names(), ["remove_device"], what);
        assert.equal(await view.visible("remove-log"), true, what);
        assert.equal(await view.text("remove-log"), "", what);
        await view.page.clock.runFor(4000);
        assert.deepEqual(await view.names(), ["remove_device"], `${what}: no polling while removing`);

        await emitLines(view, "remove_log", lines);
        await view.emit("remove_device_done", payload);
        assert.equal(await view.text("remove-log"), log, what);
        assert.equal(await view.page.locator("main img").count(), 0, what);
        assert.equal(await view.visible("remove-done"), done, what);
        assert.equal(await view.visible("controls"), !done, what);
        if (done) assert.equal(await view.text("remove-done"), "Device removed. You can quit and delete the app.");

        await view.page.clock.runFor(699);
        assert.equal(await view.count("agent_status"), 0, what);
        await view.page.clock.runFor(1);
        assert.equal(await view.count("agent_status"), 1, what);
      }
      assert.deepEqual(view.dialogs.texts, outcomes.map(() => REMOVE_QUESTION));
    });
  });

  test("removal lines and the outcome in one delivery show the log line by line would", async () => {
    await withPage({ answers: { agent_status: INSTALLED } }, async (view) => {
      await view.click("remove");
      const lines = ["", "", "› uninstalling…", "", "  (no answer)", MARKUP];
      await view.page.evaluate((list) => {
        for (const line of list) window.__fake.emit("remove_log", line);
        window.__fake.emit("remove_device_done", { ok: false });
      }, lines);
      const log = lines.reduce((text, line) => (text === "" ? line : text + "\n" + line), "");
      assert.equal(await view.text("remove-log"), log + "\n✗ removal failed");
      assert.equal(await view.page.locator("main img").count(), 0);
    });
  });

  test("keeps the last 399 of 1,000 removal lines with the outcome, written once per delivery", async () => {
    await withPage({ answers: { agent_status: INSTALLED } }, async (view) => {
      for (const [payload, last] of [[{ error: "uninstall script exited with status 1", ok: false },
        ["✗ uninstall script exited with status 1"]], [{ ok: true }, []]]) {
        await view.click("remove");
        const lines = Array.from({ length: 1000 }, (_, i) => `removing ${i + 1} ${"·".repeat(i % 5)}`);
        const writes = await view.page.evaluate((list) => {
          const log = document.getElementById("remove-log");
          const observer = new MutationObserver(() => {});
          observer.observe(log, { childList: true, characterData: true, subtree: true });
          for (const line of list.slice(0, 999)) window.__fake.emit("remove_log", line);
          return new Promise((resolve) => queueMicrotask(() => {
            const targets = observer.takeRecords().map((record) => record.target);
            observer.disconnect();
            resolve({ records: targets.length, nodes: new Set(targets).size });
          }));
        }, lines);
        assert.ok(writes.records > 0 && writes.records === writes.nodes, `one delivery, each node written once: ${JSON.stringify(writes)}`);
        await view.emit("remove_log", lines[999]);
        await view.emit("remove_device_done", payload);
        const shown = [...lines, ...last].slice(-399);
        assert.equal(await view.text("remove-log"), shown.join("\n"), JSON.stringify(payload));
        const gap = await view.page.$eval("#remove-log", (el) => el.scrollHeight - el.clientHeight - el.scrollTop);
        assert.ok(gap <= 1, `removal log scrolled to its end (gap ${gap})`);
        await view.page.clock.runFor(700);
      }
    });
  });

  const busyWith = [
    { what: "a removal", answers: {}, start: async (view) => {
      await view.click("remove");
      await emitLines(view, "remove_log", ["› first run"]);
    } },
    { what: "a restart", answers: { agent_stop: { hold: true } }, start: (view) => view.click("restart") },
  ];
  test("a click on Remove device while busy is ignored", async () => {
    for (const { what, answers, start } of busyWith) {
      await withPage({ answers: { agent_status: INSTALLED, ...answers } }, async (view) => {
        await start(view);
        const calls = (await view.calls()).length;
        const dialogs = view.dialogs.texts.length;
        const log = await view.text("remove-log");
        await view.click("remove");
        assert.equal(view.dialogs.texts.length, dialogs, `${what}: no second question`);
        assert.deepEqual((await view.calls()).slice(calls), [], `${what}: nothing called`);
        assert.equal(await view.text("remove-log"), log, `${what}: the log stays`);
      });
    }
  });

  test("the tray's request asks like the button does", async () => {
    await withPage({ answers: { agent_status: INSTALLED } }, async (view) => {
      await view.emit("uninstall_requested", null);
      await view.until("the confirmation", () => window.__fake.calls.some((c) => c.name === "remove_device"));
      assert.deepEqual(view.dialogs.texts, [REMOVE_QUESTION]);
      // a second request while the removal runs is ignored
      await view.emit("uninstall_requested", null);
      assert.deepEqual(view.dialogs.texts, [REMOVE_QUESTION]);
      assert.equal(await view.count("remove_device"), 1);
    });
  });

  // Every start is signed out: the tray's request goes by the agent home all the same.
  test("signed out, the tray's request asks when the agent is installed, else says it is not", async () => {
    const rows = [
      { what: "installed", answer: { value: status({ installed: true, running: true, node_id: "nd-7f3a" }) }, asks: true },
      { what: "not installed", answer: SIGNED_OUT, asks: false },
    ];
    for (const { what, answer, asks } of rows) {
      await withPage({ answers: { agent_status: answer } }, async (view) => {
        await view.until("the sign-in card", () => !document.getElementById("login").classList.contains("hidden"));
        await view.emit("uninstall_requested", null);
        assert.deepEqual(view.dialogs.texts, asks ? [REMOVE_QUESTION] : [], what);
        assert.equal(await view.count("remove_device"), asks ? 1 : 0, what);
        assert.equal(await view.visible("login-note"), true, what);
        assert.equal(await view.text("login-note"), asks ? "Removing this device…" : "velmora isn't installed on this device — nothing to uninstall.", what);
        if (!asks) return;
        // The panel stays hidden: the sign-in card tells how the removal ends.
        await view.emit("remove_device_done", { ok: false, error: "the uninstaller exited with an error — see the log above" });
        assert.equal(await view.text("login-note"), "✗ the uninstaller exited with an error — see the log above", what);
        await view.emit("uninstall_requested", null);
        await view.emit("remove_device_done", { ok: true });
        assert.equal(await view.text("login-note"), "Device removed. You can quit and delete the app.", what);
        assert.equal(await view.visible("panel"), false, what);
      });
    }
  });

  test("the tray's request with nothing installed only says so", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      await view.emit("uninstall_requested", null);
      assert.equal(await view.visible("remove-done"), true);
      assert.equal(await view.text("remove-done"), "velmora isn't installed on this device — nothing to uninstall.");
      assert.deepEqual(view.dialogs.texts, []);
      assert.equal(await view.count("remove_device"), 0);
    });
  });
});

describe("look", () => {
  const shots = process.env.VELMORA_PAGE_SHOTS || path.join(process.cwd(), "shots");

  const styles = [
    { view: SIGNED_OUT, selector: "body", style: { backgroundColor: "rgb(250, 250, 246)", color: "rgb(12, 14, 10)", fontSize: "14px" } },
    { view: SIGNED_OUT, selector: ".brand .dot", style: { backgroundColor: "rgb(201, 255, 62)", width: "10px", borderRadius: "50%" } },
    { view: SIGNED_OUT, selector: "#login", style: { paddingTop: "18px", marginTop: "14px", borderTopLeftRadius: "16px" } },
    { view: SIGNED_OUT, selector: "#signin", style: { marginTop: "4px", backgroundColor: "rgb(12, 14, 10)", color: "rgb(250, 250, 246)" } },
    { view: SIGNED_OUT, selector: "#login-err", style: { color: "rgb(192, 57, 43)", fontSize: "12.5px", minHeight: "1px" } },
    { view: INSTALLED, selector: "#installed .pill", style: { backgroundColor: "rgb(201, 255, 62)", fontSize: "12px", display: "inline-block" } },
    { view: INSTALLED, selector: "#node_id", style: { fontWeight: "500", fontSize: "12px", textAlign: "right" } },
    { view: INSTALLED, selector: "#controls", style: { display: "flex", marginTop: "14px", columnGap: "8px" } },
    { view: INSTALLED, selector: "#remove", style: { backgroundColor: "rgb(255, 255, 255)", fontSize: "13px", flexGrow: "1" } },
    { view: INSTALLED, selector: "#add", style: { display: "none" } },
    { view: INSTALLED, selector: "#remove-log", style: { display: "none", maxHeight: "190px", whiteSpace: "pre-wrap", backgroundColor: "rgb(12, 14, 10)" } },
    { view: INSTALLED, selector: "#signout", style: { backgroundColor: "rgba(0, 0, 0, 0)", color: "rgb(107, 110, 99)", fontSize: "13px" } },
  ];

  test("the signed-out and the signed-in views look as designed", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      for (const [name, answer] of [["signed-out", SIGNED_OUT], ["signed-in-installed", INSTALLED]]) {
        await view.answer("agent_status", answer);
        await view.page.clock.runFor(4000);
        for (const { selector, style } of styles.filter((s) => s.view === answer)) {
          const seen = await view.page.$eval(
            selector,
            (el, keys) => Object.fromEntries(keys.map((k) => [k, getComputedStyle(el)[k]])),
            Object.keys(style),
          );
          assert.deepEqual(seen, style, selector);
        }
        fs.mkdirSync(shots, { recursive: true });
        await view.page.screenshot({ path: path.join(shots, `${name}.png`) });
      }
    });
  });
});

describe("appearance", () => {
  const shots = process.env.VELMORA_PAGE_SHOTS || path.join(process.cwd(), "shots");

  // The desktop's settings as WebKitGTK reports them, and what the page must
  // meet under each, measured from its pixels: text, placeholders and the
  // edges of fields and outlined buttons. The light look's own colours are
  // pinned by the look test above.
  const SETTINGS_SEEN = [
    { name: "light", media: { colorScheme: "light", contrast: "no-preference" }, text: null, hint: 4.5, edge: 3 },
    { name: "dark", media: { colorScheme: "dark", contrast: "no-preference" }, text: 4.5, hint: 4.5, edge: 3 },
    { name: "high-contrast", media: { colorScheme: "light", contrast: "more" }, text: 7, hint: 7, edge: 3 },
    { name: "high-contrast-dark", media: { colorScheme: "dark", contrast: "more" }, text: 7, hint: 7, edge: 3 },
  ];

  // Each view, reached from the one before, with what is measured in it.
  const VIEWS = [
    {
      name: "signed-out",
      go: async (view) => {
        await view.click("signin");
      },
      text: ["#login-h", "#email-label", "#password-label", "#signin", "#login-err", "#login .note", ".brand .tag"],
      hint: ["#email", "#password"],
      edge: ["#email", "#password"],
    },
    {
      name: "add",
      go: async (view) => {
        await view.answer("agent_status", NOT_INSTALLED);
        await view.page.fill("#email", "ann@example.com");
        await view.page.fill("#password", "secret");
        await view.click("signin");
        await view.emit("login_done", { ok: true });
        await view.until("the add card", () => document.getElementById("add").checkVisibility());
        await view.click("adddev");
      },
      text: ["#add-h", "#devname-label", "#adddev", "#add-hint", "#add-err", "#signout"],
      hint: ["#devname"],
      edge: ["#devname"],
    },
    {
      name: "installing",
      go: async (view) => {
        await view.page.fill("#devname", "desk");
        await view.click("adddev");
        await view.emit("install_log", "› fetching the agent");
      },
      text: ["#installing", "#log"],
      hint: [],
      edge: [],
    },
    {
      name: "installed",
      go: async (view) => {
        await view.emit("add_device_done", { ok: true });
        await view.answer("agent_status", STOPPED);
        await view.page.clock.runFor(4000);
        await view.until("the agent buttons", () => document.getElementById("controls").checkVisibility());
      },
      text: [".row:nth-child(1) .label", "#installed .pill", "#running .pill", "#node_id", "#start", "#restart", "#remove"],
      hint: [],
      edge: ["#start", "#restart", "#remove"],
    },
  ];

  async function boxOf(page, selector, inset) {
    const box = await page.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    const x = Math.ceil(box.x + inset.x);
    const y = Math.ceil(box.y + inset.y);
    return { x, y, width: Math.floor(box.x + box.width - inset.x) - x, height: Math.floor(box.y + box.height - inset.y) - y };
  }

  test("each setting's palette meets its contrast in every view, and differs from the light look", async () => {
    const light = {};
    try {
      for (const setting of SETTINGS_SEEN) {
        await stage.page.emulateMedia(setting.media);
        await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
          const { page } = view;
          for (const v of VIEWS) {
            await v.go(view);
            await page.evaluate(() => document.activeElement && document.activeElement.blur());
            await page.mouse.move(0, 0);
            const shot = await page.screenshot({ path: path.join(shots, `look-${setting.name}-${v.name}.png`) });
            const image = decodePng(shot);
            const where = `${setting.name}, ${v.name}`;
            if (setting.name === "light") light[v.name] = image;
            else {
              let differ = 0;
              for (let y = 0; y < image.height; y++) {
                for (let x = 0; x < image.width; x++) {
                  if (image.at(x, y).join() !== light[v.name].at(x, y).join()) differ++;
                }
              }
              assert.ok(differ > 0.3 * image.width * image.height, `${where}: only ${differ} pixels differ from light`);
            }
            const low = [];
            if (setting.text !== null) {
              for (const selector of v.text) {
                // Buttons: their middle, away from the rounded ends.
                const button = await page.$eval(selector, (el) => el.tagName === "BUTTON");
                const box = await boxOf(page, selector, button ? { x: 40, y: 3 } : { x: 0, y: 0 });
                const seen = textContrast(image, box);
                if (seen < setting.text) low.push(`text ${selector} ${seen.toFixed(2)}`);
              }
            }
            for (const selector of v.hint) {
              // Inside the edge, clear of the rounded corners.
              const seen = textContrast(image, await boxOf(page, selector, { x: 10, y: 3 }));
              if (seen < setting.hint) low.push(`placeholder ${selector} ${seen.toFixed(2)}`);
            }
            for (const selector of v.edge) {
              const seen = edgeContrast(image, await boxOf(page, selector, { x: 0, y: 0 }));
              if (seen < setting.edge) low.push(`edge ${selector} ${seen.toFixed(2)}`);
            }
            assert.deepEqual(low, [], where);
          }
          // One placeholder colour for the three fields (the password's is drawn by its label).
          const hints = await page.evaluate(() => [
            getComputedStyle(document.getElementById("devname"), "::placeholder").color,
            getComputedStyle(document.getElementById("email"), "::placeholder").color,
            getComputedStyle(document.getElementById("password").parentElement, "::after").color,
          ]);
          assert.equal(new Set(hints).size, 1, `${setting.name}: placeholder colours ${hints}`);
        });
      }
    } finally {
      await stage.page.emulateMedia({ colorScheme: null, contrast: null });
    }
  });

  test("the spinner turns, and stands still when the desktop asks for no motion", async () => {
    try {
      for (const [reducedMotion, still] of [["no-preference", false], ["reduce", true]]) {
        await stage.page.emulateMedia({ reducedMotion });
        await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
          await view.untilStatusReads(1);
          await startInstall(view);
          const clip = await view.page.$eval("#installing .spin", (el) => {
            const r = el.getBoundingClientRect();
            return { x: r.x - 2, y: r.y - 2, width: r.width + 4, height: r.height + 4 };
          });
          const first = await view.page.screenshot({ clip });
          await new Promise((resolve) => setTimeout(resolve, 250));
          const second = await view.page.screenshot({ clip });
          assert.equal(first.equals(second), still, `${reducedMotion}: the spinner ${still ? "moved" : "stood still"}`);
        });
      }
    } finally {
      await stage.page.emulateMedia({ reducedMotion: null });
    }
  });
});
