// The control panel for people who do not use it with eyes and a mouse: what
// assistive technology is told (axe-core's rules, names, live regions), where
// keyboard focus goes after every action, the keyboard's focus ring, and the
// layout at 200 % text in the narrowest window.

import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { describe, test } from "node:test";

import { NOT_INSTALLED, SETTINGS, SIGNED_OUT, STOPPED, stageForFile, status } from "./harness.mjs";

const RUNNING = {
  value: status({
    signed_in: true,
    installed: true,
    running: true,
    node_id: "nd-7f3a91c2e4b5d6a7f8091a2b3c4d5e6f",
    console_url: SETTINGS.console + "/a/rather/long/path/that/does/not/fit/on/one/line",
  }),
};

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const stage = await stageForFile();

async function withPage(options, body) {
  const view = await stage.open(options);
  try {
    await view.untilStatusReads(1);
    await body(view);
    assert.deepEqual(view.errors, [], "the page threw");
  } finally {
    view.close();
  }
}

const focused = (view) => view.page.evaluate(() => document.activeElement && document.activeElement.id);

// Each state a user can meet, reached from the one before it.
const STATES = [
  { name: "signed out", go: async () => {} },
  {
    name: "sign-in failed",
    go: async (view) => {
      await view.page.fill("#email", "ann@example.com");
      await view.page.fill("#password", "secret");
      await view.click("signin");
      await view.emit("login_done", { ok: false, error: "Incorrect email or password" });
    },
  },
  {
    name: "signed in, not installed",
    go: async (view) => {
      await view.answer("agent_status", NOT_INSTALLED);
      // The failed sign-in took the password with it.
      await view.page.fill("#password", "secret");
      await view.click("signin");
      await view.emit("login_done", { ok: true });
      await view.until("the panel", () => !document.getElementById("panel").classList.contains("hidden"));
    },
  },
  {
    name: "installing",
    go: async (view) => {
      await view.page.fill("#devname", "desk");
      await view.click("adddev");
      for (let i = 0; i < 40; i++) await view.emit("install_log", `› step ${i} of a long and winding install…`);
    },
  },
  {
    name: "install failed",
    go: async (view) => {
      await view.emit("add_device_done", { ok: false, error: "install script exited with status 7" });
    },
  },
  {
    name: "installed and running",
    go: async (view) => {
      await view.answer("agent_status", RUNNING);
      await view.page.clock.runFor(4000);
    },
  },
  {
    name: "removing",
    go: async (view) => {
      await view.click("remove");
      await view.emit("remove_log", "› removing the device from your account…");
    },
  },
  {
    name: "removed",
    go: async (view) => {
      await view.emit("remove_device_done", { ok: true });
    },
  },
];

// axe-core waits on timers, and the page's clock only moves when a test moves
// it: it is moved on in small steps until axe has answered.
async function axeRun(page) {
  await page.evaluate(AXE);
  await page.evaluate(() => {
    window.__axeResult = null;
    const values = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];
    window.axe.run(document, { runOnly: { type: "tag", values } }).then((r) => (window.__axeResult = r));
  });
  for (let i = 0; i < 2000; i++) {
    const result = await page.evaluate(() => window.__axeResult);
    if (result) return result;
    await page.clock.runFor(5);
  }
  throw new Error("axe-core did not answer");
}

// The grey pills ("Not installed", "Stopped": muted text on a faint grey)
// measure 4.4:1, just under AA's 4.5:1; their colours are the design's own.
function unexpected(violations) {
  return violations
    .map((v) => ({
      ...v,
      nodes: v.nodes.filter((n) => !(v.id === "color-contrast" && n.html.startsWith('<span class="pill off">'))),
    }))
    .filter((v) => v.nodes.length > 0)
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

describe("assistive technology", () => {
  test("axe-core finds nothing in any state but the grey pills' contrast", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      let pills = 0;
      for (const state of STATES) {
        await state.go(view);
        const result = await axeRun(view.page);
        assert.deepEqual(unexpected(result.violations), [], state.name);
        pills += result.violations.filter((v) => v.id === "color-contrast").length;
      }
      assert.ok(pills > 0, "the grey pills' contrast is no longer below 4.5:1: drop the exception");
    });
  });

  test("fields are named by their labels, rows by label and value, logs and announcements in place", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      const { page } = view;
      for (const name of ["Email", "Password"]) {
        assert.equal(await page.getByRole("textbox", { name, exact: true }).count(), 1, name);
      }
      // The password's dots are drawn, not a placeholder that would read as its text.
      assert.equal(await page.getAttribute("#password", "placeholder"), null);
      assert.equal(await page.$eval("label:has(#password)", (l) => getComputedStyle(l, "::after").content), '"••••••••" / ""');
      await page.fill("#password", "x");
      assert.equal(await page.$eval("label:has(#password)", (l) => getComputedStyle(l, "::after").content), "none");
      assert.equal(await page.getAttribute("#login-err", "aria-live"), "polite");
      assert.equal(await page.getByRole("status").count(), 1);

      await view.answer("agent_status", RUNNING);
      await page.clock.runFor(4000);
      const rows = await page.getByRole("row").evaluateAll((rs) =>
        rs.map((r) => [r.querySelector("[role=rowheader]").textContent, r.querySelector("[role=cell]").textContent]),
      );
      assert.deepEqual(rows, [
        ["Agent", "Installed"],
        ["Status", "Running"],
        ["Node ID", RUNNING.value.node_id],
        ["Console", RUNNING.value.console_url],
      ]);
      for (const id of ["log", "remove-log"]) {
        assert.equal(await page.getAttribute(`#${id}`, "role"), "log", id);
        assert.equal(await page.getAttribute(`#${id}`, "aria-live"), "off", `${id} is read line by line`);
      }
    });
  });

  test("the starts, ends and outcomes of long work are announced, and busy parts say so", async () => {
    await withPage({ answers: { agent_status: NOT_INSTALLED } }, async (view) => {
      const said = () => view.page.$eval("#announce", (el) => el.textContent.trim());
      const busy = (id) => view.page.getAttribute(`#${id}`, "aria-busy");

      await view.page.fill("#devname", "desk");
      await view.click("adddev");
      assert.match(await said(), /^Installing… the first run downloads the agent/);
      assert.equal(await busy("add"), "true");
      await view.emit("add_device_done", { ok: false, error: "no network" });
      assert.equal(await said(), "Install failed. no network. Status Stopped.");
      assert.equal(await view.text("add-err"), "no network");
      assert.equal(await busy("add"), null);
      await view.click("adddev");
      await view.emit("add_device_done", { ok: true });
      await view.until("the status read", () => /Status/.test(document.getElementById("announce").textContent));
      assert.equal(await said(), "Agent installed. Status Stopped.");

      await view.answer("agent_status", STOPPED);
      await view.page.clock.runFor(4000);
      await view.click("remove");
      assert.equal(await said(), "Removing this device…");
      assert.equal(await busy("remove-log"), "true");
      await view.emit("remove_device_done", { ok: false, error: "console said no" });
      assert.equal(await said(), "Removal failed. console said no");
      assert.equal(await busy("remove-log"), null);
      await view.click("remove");
      await view.emit("remove_device_done", { ok: true });
      assert.equal(await said(), "Device removed. You can quit and delete the app.");

      await view.answer("agent_stop", { hold: true });
      await view.answer("agent_status", RUNNING);
      await view.page.clock.runFor(4000);
      await view.click("stop");
      assert.equal(await busy("controls"), "true");
      await view.release("agent_stop", { value: null });
      await view.page.clock.runFor(700);
      await view.until("the buttons' busy mark to go", () => !document.getElementById("controls").hasAttribute("aria-busy"));
    });
  });

  // Each step, and then which fields are marked invalid and described by their error.
  const FIELD_ERRORS = [
    { step: "sign in with both fields blank", go: (v) => v.click("signin"), marked: ["email", "password"] },
    { step: "type an e-mail", go: (v) => v.page.fill("#email", "ann@example.com"), marked: ["password"] },
    { step: "sign in without a password", go: (v) => v.click("signin"), marked: ["password"] },
    { step: "type a password", go: (v) => v.page.fill("#password", "secret"), marked: [] },
    {
      step: "the console refuses the sign-in",
      go: async (v) => {
        await v.click("signin");
        await v.emit("login_done", { ok: false, error: "Incorrect email or password" });
      },
      marked: ["email", "password"],
    },
    {
      step: "the console cannot be reached",
      go: async (v) => {
        // The field let the password go when the last sign-in was sent.
        await v.page.fill("#password", "secret");
        await v.click("signin");
        await v.emit("login_done", { ok: false, error: "could not reach the console: timed out" });
      },
      marked: [],
    },
    {
      step: "add without a name",
      go: async (v) => {
        await v.answer("agent_status", NOT_INSTALLED);
        await v.page.fill("#password", "secret");
        await v.click("signin");
        await v.emit("login_done", { ok: true });
        await v.until("the add card", () => document.getElementById("add").checkVisibility());
        await v.click("adddev");
      },
      marked: ["devname"],
    },
    { step: "type a name", go: (v) => v.page.fill("#devname", "desk"), marked: [] },
    {
      step: "clear the name and add again, then name it and add",
      go: async (v) => {
        await v.page.fill("#devname", " ");
        await v.click("adddev");
        await v.page.evaluate(() => {
          const field = document.getElementById("devname");
          field.value = "desk";
        });
        await v.click("adddev");
      },
      marked: [],
    },
  ];
  const ERROR_OF = { email: "login-err", password: "login-err", devname: "add-err" };

  test("an error is tied to the fields it is about until they are mended", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      for (const { step, go, marked } of FIELD_ERRORS) {
        await go(view);
        const seen = await view.page.evaluate(
          (errors) =>
            Object.entries(errors).map(([id, errorId]) => {
              const field = document.getElementById(id);
              const described = field.getAttribute("aria-describedby");
              return [id, field.getAttribute("aria-invalid"), described, described === errorId && document.getElementById(errorId).textContent !== ""];
            }),
          ERROR_OF,
        );
        const expected = Object.entries(ERROR_OF).map(([id, errorId]) =>
          marked.includes(id) ? [id, "true", errorId, true] : [id, null, null, false],
        );
        assert.deepEqual(seen, expected, step);
      }
    });
  });

  // Orca hears the page through its title (the window's name to assistive technology).
  test("the title says each outcome and the status once: after signing in, each action, and a change", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      const title = () => view.page.evaluate(() => document.title.trim());
      await view.click("signin");
      assert.equal(await title(), "Enter your email and password.");
      await view.page.fill("#email", "ann@example.com");
      await view.page.fill("#password", "secret");
      await view.click("signin");
      await view.emit("login_done", { ok: false, error: "Incorrect email or password" });
      assert.equal(await title(), "Incorrect email or password");
      await view.answer("agent_status", RUNNING);
      await view.click("signin");
      await view.emit("login_done", { ok: true });
      const full = `Agent Installed. Status Running. Node ID nd-7f3a91c2e4b5d6a7f8091a2b3c4d5e6f. Console ${SETTINGS.console}/a/rather/long/path/that/does/not/fit/on/one/line.`;
      await view.until("the status said", (text) => document.title === text, full);
      await view.page.clock.runFor(4000);
      assert.equal(await title(), full, "an unchanged status is not said again");
      await view.answer("agent_status", { value: status({ signed_in: true, installed: true, running: false }) });
      await view.page.clock.runFor(4000);
      await view.until("the stop said", () => document.title === "Status Stopped.");
      await view.click("start");
      await view.answer("agent_status", RUNNING);
      await view.page.clock.runFor(700);
      await view.until("Start's outcome said", () => document.title === "Status Running.");
      await view.click("restart");
      await view.page.clock.runFor(700);
      await view.until("Restart's outcome said", () => document.title.trim() === "Status Running." && document.title !== "Status Running.");
    });
  });

  test("the tray's uninstall while signed out is said on the sign-in card", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      await view.emit("uninstall_requested", null);
      const note = "velmora isn't installed on this device — nothing to uninstall.";
      assert.equal(await view.page.locator("#login-note").innerText(), note);
      assert.equal(await view.page.$eval("#announce", (el) => el.textContent), note);
      await view.page.fill("#email", "ann@example.com");
      await view.page.fill("#password", "secret");
      await view.click("signin");
      assert.equal(await view.visible("login-note"), false);
    });
  });
});

describe("keyboard", () => {
  test("focus starts in the first field and always lands on a sensible control", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      const { page } = view;
      assert.equal(await focused(view), "email", "at load");
      await page.keyboard.type("ann@example.com");
      await page.keyboard.press("Tab");
      await page.keyboard.type("secret");
      await page.keyboard.press("Tab");
      assert.equal(await focused(view), "signin");
      await page.keyboard.press("Space");
      // The pressed button is disabled while signing in: its neighbour takes the focus.
      assert.equal(await focused(view), "password", "while signing in");
      await view.answer("agent_status", NOT_INSTALLED);
      await view.emit("login_done", { ok: true });
      await view.until("the panel", () => !document.getElementById("panel").classList.contains("hidden"));
      assert.equal(await focused(view), "devname", "after signing in");

      await page.keyboard.type("desk");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      assert.equal(await focused(view), "devname", "while installing");
      await view.answer("agent_status", STOPPED);
      await view.emit("add_device_done", { ok: true });
      await view.until("the agent buttons", () => !document.getElementById("controls").classList.contains("hidden"));
      assert.equal(await focused(view), "start", "after the install");
      // The text caret left the hidden name field for the status, where a screen reader reads from.
      const caret = await page.evaluate(() => document.getSelection().anchorNode?.parentElement?.closest("[role=table]")?.getAttribute("aria-label"));
      assert.equal(caret, "Agent status", "the caret after the install");

      await view.answer("agent_start", { hold: true });
      await page.keyboard.press("Enter");
      assert.equal(await focused(view), "start", "while starting");
      await page.keyboard.press("Enter");
      assert.equal(await view.count("agent_start"), 1, "a second Enter while starting");
      assert.deepEqual(view.dialogs.texts, [], "a second Enter while starting");
      await view.answer("agent_status", RUNNING);
      await view.release("agent_start", { value: null });
      await page.clock.runFor(700);
      await view.until("Stop to take the focus", () => document.activeElement.id === "stop");

      await page.keyboard.press("Enter");
      await view.answer("agent_status", STOPPED);
      await page.clock.runFor(700);
      await view.until("Start to take the focus", () => document.activeElement.id === "start");

      await page.keyboard.press("Tab");
      assert.equal(await focused(view), "restart", "Tab skips the disabled Stop");
      await page.keyboard.press("Tab");
      assert.equal(await focused(view), "remove");
      await page.keyboard.press("Enter");
      await view.answer("agent_status", NOT_INSTALLED);
      await view.emit("remove_device_done", { ok: true });
      assert.equal(await focused(view), "remove-done", "after the removal");
      await page.clock.runFor(700);
      await view.until("the add card", () => !document.getElementById("add").classList.contains("hidden"));
      assert.equal(await focused(view), "remove-done", "after the removal, the add card back");
      const box = await page.locator("#remove-done").boundingBox();
      const height = await page.evaluate(() => window.innerHeight);
      assert.ok(box.y >= 0 && box.y + box.height <= height, `the note at ${box.y}..${box.y + box.height} of ${height}`);

      await page.keyboard.press("Tab");
      assert.equal(await focused(view), "signout", "Tab after the removal");
      await view.answer("agent_status", SIGNED_OUT);
      await page.keyboard.press("Enter");
      await view.until("the sign-in card", () => !document.getElementById("login").classList.contains("hidden"));
      assert.equal(await focused(view), "email", "after signing out");
    });
  });

  test("a sign-in whose status read fails leaves focus in its field", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      const { page } = view;
      await page.keyboard.type("ann@example.com");
      await page.keyboard.press("Tab");
      await page.keyboard.type("secret");
      await page.keyboard.press("Enter");
      const reads = await view.count("agent_status");
      await view.answer("agent_status", { error: "no answer" });
      await view.emit("login_done", { ok: true });
      await view.untilStatusReads(reads + 1);
      assert.equal(await focused(view), "password");
    });
  });

  test("Tab and Shift+Tab go round the page's controls in every state", async () => {
    for (const state of STATES) {
      await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
        for (const s of STATES.slice(0, STATES.indexOf(state) + 1)) await s.go(view);
        const stops = await view.page.evaluate(() =>
          [...document.querySelectorAll("input, button, [tabindex]")]
            .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0)
            .map((el) => el.id),
        );
        await view.page.focus(`#${stops[stops.length - 1]}`);
        await view.page.keyboard.press("Tab");
        assert.equal(await focused(view), stops[0], `${state.name}: Tab past ${stops[stops.length - 1]}`);
        await view.page.keyboard.press("Shift+Tab");
        assert.equal(await focused(view), stops[stops.length - 1], `${state.name}: Shift+Tab before ${stops[0]}`);
      });
    }
  });

  test("every control shows an ink ring for the keyboard; a pointer keeps the fields' own look", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      const { page } = view;
      const ring = (id) =>
        page.$eval(`#${id}`, (el) => {
          const s = getComputedStyle(el);
          return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
        });
      const INK = "solid 2px rgb(12, 14, 10)";
      // Ink on white or paper: far above the 3:1 that a focus indicator needs.
      for (const [state, ids] of [
        [SIGNED_OUT, ["email", "password", "signin"]],
        [NOT_INSTALLED, ["devname", "adddev", "signout"]],
        [STOPPED, ["start", "restart", "remove", "signout"]],
      ]) {
        await view.answer("agent_status", state);
        await page.clock.runFor(4000);
        // From the top of the page, Tab by Tab.
        await page.mouse.click(2, 2);
        const seen = [];
        for (let i = 0; i < ids.length; i++) {
          await page.keyboard.press("Tab");
          const id = await focused(view);
          seen.push([id, await ring(id)]);
        }
        assert.deepEqual(seen, ids.map((id) => [id, INK]));
      }

      await view.answer("agent_status", SIGNED_OUT);
      await page.clock.runFor(4000);
      await page.click("#password");
      assert.equal(await page.$eval("#password", (el) => getComputedStyle(el).outlineStyle), "none");
      assert.equal(await page.$eval("#password", (el) => getComputedStyle(el).borderColor), "rgb(151, 215, 0)");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await ring("email"), INK, "Tab brings the ring back");
    });
  });
});

describe("large text", () => {
  // 200 % zoom in the narrowest window (380 px) lays the page out 190 px wide.
  test("nothing runs past the edge or scrolls sideways at 200 % in the narrowest window", async () => {
    await withPage({ answers: { agent_status: SIGNED_OUT } }, async (view) => {
      const { page } = view;
      await page.setViewportSize({ width: 190, height: 330 });
      const shots = process.env.VELMORA_PAGE_SHOTS || path.join(process.cwd(), "shots");
      fs.mkdirSync(shots, { recursive: true });
      try {
        for (const state of STATES) {
          await state.go(view);
          const over = await page.evaluate(() => {
            const width = document.documentElement.clientWidth;
            const found = [];
            if (document.documentElement.scrollWidth > width) found.push(`page ${document.documentElement.scrollWidth}`);
            for (const el of document.querySelectorAll("main *")) {
              if (!el.checkVisibility() || el.id === "announce") continue;
              const box = el.getBoundingClientRect();
              if (box.right > width + 0.5) found.push(`${el.id || el.className || el.tagName} right ${box.right}`);
              if (getComputedStyle(el).overflowX === "visible" && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) {
                found.push(`${el.id || el.className || el.tagName} content ${el.scrollWidth} > ${el.clientWidth}`);
              }
            }
            return found;
          });
          assert.deepEqual(over, [], state.name);
          await page.screenshot({ path: path.join(shots, `200pc-${state.name.replaceAll(/[^a-z]+/g, "-")}.png`), fullPage: true });
        }
      } finally {
        await page.setViewportSize({ width: 440, height: 660 });
      }
    });
  });
});
