// The message channel's end: injected at document start into the top frame only, in a script
// world of its own, where the channel's handler lives. Page script (and every frame's) runs in
// the page's world, which has no handler and cannot reach this one: only this script holds the
// document's secret, which the shell puts into TOKEN before it injects it.
//
// The bridge and this script talk over a MessageChannel whose other end is handed to the bridge
// during document start, before any page script runs, so no page listener ever sees a call, an
// answer or an event. The two document-start scripts live in different worlds and the engine
// runs them in either order: this end offers its port in a cancelable event, and the bridge,
// when it is there already, takes it and cancels the event; otherwise this end waits for the
// bridge's one "here" event and offers the port then. Either way it is handed over once, and
// neither side listens any more.
(function () {
  'use strict';
  if (window !== window.top) return;
  const TOKEN = '@TOKEN@';
  const PORT = 'orv-channel-port';
  const HERE = 'orv-bridge-here';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvIpc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const channel = new MessageChannel();
  const port = channel.port1;

  // To the bridge: "r", the call's id and its answer; "e" and the JSON text of an event.
  function answer(id, text) {
    port.postMessage('r' + id + text);
  }

  // From the bridge: id (32 hex digits), "a" for a JSON text of arguments or "b" for bytes (one
  // character per byte), the command's length, ":", the command, the payload.
  port.onmessage = function (e) {
    const d = e.data;
    if (typeof d !== 'string' || d.length < 35) return;
    const id = d.slice(0, 32);
    const kind = d[32];
    const colon = d.indexOf(':', 33);
    const n = colon > 33 ? Number(d.slice(33, colon)) : NaN;
    if (!(n >= 0) || colon + 1 + n > d.length) return;
    const m = Object.create(null);
    m.token = TOKEN;
    m.id = id;
    m.cmd = d.slice(colon + 1, colon + 1 + n);
    m[kind === 'b' ? 'bytes' : 'args'] = d.slice(colon + 1 + n);
    post(m).then((text) => answer(id, String(text)),
                 (err) => answer(id, JSON.stringify({ ok: false, value: String(err) })));
  };

  // Called by the shell in this world; returns a plain value.
  function deliver(handlers, event, payload) {
    port.postMessage('e' + JSON.stringify([handlers, event, payload]));
    return true;
  }
  Object.defineProperty(window, '__orvChannel', { value: Object.freeze({ deliver: deliver }) });

  // Whether the bridge took the port.
  function offer() {
    return !window.dispatchEvent(new MessageEvent(PORT, { cancelable: true, ports: [channel.port2] }));
  }
  if (!offer()) {
    const here = function () {
      window.removeEventListener(HERE, here, true);
      offer();
    };
    window.addEventListener(HERE, here, true);
  }
})();
