// The message channel's end: injected at document start into the top frame only, in a script
// world of its own, where the channel's handler lives. Page script (and every frame's) runs in
// the page's world, which has no handler and cannot reach this one: only this script holds the
// document's secret, which the shell puts into TOKEN before it injects it. The page's bridge
// hands a call over as one text in an event on the window and gets the answer the same way.
(function () {
  'use strict';
  if (window !== window.top) return;
  const TOKEN = '@TOKEN@';
  const REQUEST = 'orv-ipc-request';
  const REPLY = 'orv-ipc-reply';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvIpc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);

  function answer(id, text) {
    window.dispatchEvent(new CustomEvent(REPLY, { detail: id + text }));
  }

  // id (32 hex digits), "a" for a JSON text of arguments or "b" for bytes (one character per
  // byte), the command's length, ":", the command, the payload.
  window.addEventListener(REQUEST, function (e) {
    const d = e.detail;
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
  });
})();
