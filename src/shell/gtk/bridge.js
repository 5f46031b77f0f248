// The page bridge, placed into the page before its own script runs.
// invoke(name, args) -> Promise: resolves with the command's JSON result,
// rejects with its error text (a plain string).
// listen(name, handler): handler({event, payload}) once per later event.
// listenLines(name, handler): handler(text) with the string payloads of one
// or more later events in a row joined by line breaks (a payload that is not
// a string as an empty line): a log view takes a flood of lines in one call.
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
  const lineListeners = new Map();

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

  const register = (map, name, handler) => {
    const key = String(name);
    let handlers = map.get(key);
    if (!handlers) map.set(key, (handlers = []));
    handlers.push(handler);
    version++;
    const unlisten = () => {
      const at = handlers.indexOf(handler);
      if (at >= 0) handlers.splice(at, 1);
      version++;
    };
    return Promise.resolve(unlisten);
  };
  const listen = (name, handler) => register(listeners, name, handler);
  const listenLines = (name, handler) => register(lineListeners, name, handler);

  // A copy of the handlers of an event name as they are now, or null for none.
  const handlersOf = (map, event) => {
    const current = map.get(event);
    return current && current.length > 0 ? current.slice() : null;
  };

  // A throwing handler is reported and does not keep the event from the others.
  const report = (error) => {
    if (typeof reportError === "function") reportError(error);
    else console.error(error);
  };
  const call = (handler, value) => {
    try {
      handler(value);
    } catch (error) {
      report(error);
    }
  };

  // The native side hands over every queued event in one call, in runs of one
  // event name: [name, [payload, ...], name, null, ...]. A run of lines
  // (string payloads without a line break of their own) is null there, its
  // text, the lines joined by line breaks, the next of `lines`: it arrives as
  // one string however many lines it holds, which a line handler takes
  // whole; other payloads come as an array.
  // A run shares one copy of its name's handler lists, taken afresh whenever a
  // handler changes the listeners; so every event still reaches exactly the
  // handlers registered when it arrives. Line handlers take each event, or
  // the run of lines, before the event handlers.
  const deliverLines = (event, text) => {
    const lineHandlers = handlersOf(lineListeners, event);
    if (lineHandlers !== null) for (let h = 0; h < lineHandlers.length; h++) call(lineHandlers[h], text);
    let handlers = null;
    let seen = -1;
    for (let start = 0; start <= text.length; ) {
      if (seen !== version) {
        seen = version;
        handlers = handlersOf(listeners, event);
      }
      // Without a listener nothing can run until the run ends to add one.
      if (handlers === null) break;
      let end = text.indexOf("\n", start);
      if (end < 0) end = text.length;
      const payload = text.slice(start, end);
      start = end + 1;
      for (let h = 0; h < handlers.length; h++) call(handlers[h], { event, payload });
    }
  };
  const deliverValues = (event, payloads) => {
    let lineHandlers = null;
    let handlers = null;
    let seen = -1;
    for (let i = 0; i < payloads.length; i++) {
      if (seen !== version) {
        seen = version;
        lineHandlers = handlersOf(lineListeners, event);
        handlers = handlersOf(listeners, event);
      }
      if (lineHandlers === null && handlers === null) break;
      const payload = payloads[i];
      if (lineHandlers !== null) {
        const text = typeof payload === "string" ? payload : "";
        for (let h = 0; h < lineHandlers.length; h++) call(lineHandlers[h], text);
      }
      // The one path of a flood of small events: the handler called here, not through call().
      if (handlers === null) continue;
      for (let h = 0; h < handlers.length; h++) {
        try {
          handlers[h]({ event, payload });
        } catch (error) {
          report(error);
        }
      }
    }
  };
  const deliver = (batch, lines) => {
    let next = 0;
    for (let r = 0; r + 1 < batch.length; r += 2) {
      if (batch[r + 1] === null) deliverLines(batch[r], lines[next++]);
      else deliverValues(batch[r], batch[r + 1]);
    }
  };

  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, "__BRIDGE__", fixed(Object.freeze({ invoke, listen, listenLines })));
  Object.defineProperty(window, "__velmora_deliver", fixed(deliver));
})();
