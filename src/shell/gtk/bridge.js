// The page bridge, placed into the page before its own script runs.
// invoke(name, args) -> Promise: resolves with the command's JSON result,
// rejects with its error text (a plain string).
// listen(name, handler): handler({event, payload}) once per later event.
(() => {
  "use strict";
  if (window.__BRIDGE__) return;

  // The way to the native side, put on the window for this script alone:
  // taken now, and away from the page, so that nothing the page does later
  // can reroute the calls or make its own.
  const post = window.__velmora_post;
  delete window.__velmora_post;
  const parse = JSON.parse;
  const wellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);
  const isWellFormed = Function.prototype.call.bind(String.prototype.isWellFormed);
  const includes = Function.prototype.call.bind(String.prototype.includes);
  const { create, getOwnPropertyDescriptor, getPrototypeOf, keys } = Object;
  const ObjectPrototype = Object.prototype;
  const listeners = new Map();

  // The arguments travel as JSON text: JSON.stringify refuses a value it
  // cannot write (a cycle, nesting too deep) at once, and the native side
  // reads the text without recursing.
  const argsText = (name, args) => {
    if (args === undefined) return "null";
    try {
      const text = JSON.stringify(args);
      return text === undefined ? "null" : text;
    } catch (error) {
      const cause = error && typeof error.message === "string" ? error.message : String(error);
      throw `invalid args for command \`${name}\`: they cannot be written as JSON (${cause})`;
    }
  };

  // Arguments that are a plain object of well-formed strings (a sign-in's
  // among them) go as a copy of the object itself, and the native side
  // writes their JSON text where it can wipe it: text built here would be
  // one more copy of a password in the page's heap, never wiped. The copy
  // shares the strings and keeps the arguments as they were at the call.
  const stringFields = (args) => {
    if (args === null || typeof args !== "object" || getPrototypeOf(args) !== ObjectPrototype) return null;
    const fields = create(null);
    const names = keys(args);
    for (let i = 0; i < names.length; i++) {
      const key = names[i];
      const field = getOwnPropertyDescriptor(args, key);
      if (!field || !("value" in field) || typeof field.value !== "string") return null;
      // The native side reads the names as C strings: one holding a NUL goes as JSON text.
      if (!isWellFormed(key) || includes(key, "\0") || !isWellFormed(field.value)) return null;
      fields[key] = field.value;
    }
    return fields;
  };

  // A call posts its arguments' JSON text, a line break and the command's
  // name, or the name and the object of strings; the answer is {ok, value}
  // or {ok, error} as JSON text, or nothing when the native side did not
  // take the call. Calls leave one at a time, each once the one before is
  // answered, so the commands run in the order of the calls.
  const send = (call) =>
    new Promise((resolve, reject) => {
      if (typeof post !== "function") throw "the page bridge has no way to the application";
      post(call[0], call[1], (text) =>
        text === undefined ? reject("the application did not take the call") : resolve(text),
      );
    });
  let previous = Promise.resolve();
  const invoke = (name, args) => {
    const call = new Promise((resolve) => {
      // A lone surrogate becomes U+FFFD: on its way out as UTF-8 it would
      // otherwise end the text there, and a name could lose its tail.
      const key = wellFormed(String(name));
      const fields = stringFields(args);
      resolve(fields ? [key, fields] : [`${argsText(key, args)}\n${key}`, null]);
    });
    call.catch(() => {}); // its rejection is the answer's, handled there
    const answer = previous
      .then(() => call)
      .then(send)
      .then((text) => {
        const reply = parse(text);
        return reply.ok ? reply.value : Promise.reject(reply.error);
      });
    previous = answer.catch(() => {});
    return answer;
  };

  // Bumped on every change of the listeners, so a delivery knows when the
  // copy of a handler list it holds is out of date.
  let version = 0;

  const listen = (name, handler) => {
    const key = String(name);
    let handlers = listeners.get(key);
    if (!handlers) listeners.set(key, (handlers = []));
    handlers.push(handler);
    version++;
    const unlisten = () => {
      const at = handlers.indexOf(handler);
      if (at >= 0) handlers.splice(at, 1);
      version++;
    };
    return Promise.resolve(unlisten);
  };

  // The native side hands over every queued event in one call, in runs of one
  // event name: [name, [payload, ...], name, [payload, ...], ...]. A flood of
  // log lines is then one name and a long array of strings, which JSON.parse
  // reads fast and which leaves little behind to collect.
  // A throwing handler is reported and does not keep the event from the others.
  // A run shares one copy of its name's handler list, taken afresh whenever a
  // handler changes the listeners; so every event still reaches exactly the
  // handlers registered when it arrives.
  const deliver = (batch) => {
    for (let r = 0; r + 1 < batch.length; r += 2) {
      const event = batch[r];
      const payloads = batch[r + 1];
      let handlers = null;
      let seen = -1;
      for (let i = 0; i < payloads.length; i++) {
        if (seen !== version) {
          seen = version;
          const current = listeners.get(event);
          handlers = current && current.length > 0 ? current.slice() : null;
        }
        // Without a listener nothing can run until the run ends to add one.
        if (handlers === null) break;
        const payload = payloads[i];
        for (let h = 0; h < handlers.length; h++) {
          try {
            handlers[h]({ event, payload });
          } catch (error) {
            if (typeof reportError === "function") reportError(error);
            else console.error(error);
          }
        }
      }
    }
  };

  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, "__BRIDGE__", fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, "__velmora_deliver", fixed(deliver));
})();
