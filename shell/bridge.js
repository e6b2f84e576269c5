// The page bridge: IPC plumbing for the hosted application's own client code, injected at
// document start into the top frame only. It lives under one internal name on the global
// object, non-enumerable, non-writable and non-configurable; the object itself is frozen.
// The shell puts a secret of this run into TOKEN before it injects the script.
(function () {
  'use strict';
  if (window !== window.top) return;
  const NAME = '__orvBridge';
  if (Object.prototype.hasOwnProperty.call(window, NAME)) return;

  // Taken now, before page script runs, so the page cannot intercept the road.
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const isView = ArrayBuffer.isView;
  const PromiseCtor = Promise;
  const TOKEN = '@TOKEN@';
  const handlerMap = new Map();
  let nextHandler = 1;
  const messages = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvIpc;
  const post = messages ? messages.postMessage.bind(messages) : null;

  function isBytes(v) {
    return v instanceof ArrayBuffer || isView(v);
  }

  async function viaScheme(cmd, args) {
    const bytes = isBytes(args);
    const res = await fetchFn('ipc://localhost/' + encode(cmd) + (bytes ? '?payload=bytes' : ''), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: bytes ? args : stringify(args === undefined ? {} : args),
    });
    const text = await res.text();
    const value = text.length ? parse(text) : null;
    if (res.ok) return value;
    throw value;
  }

  async function viaMessage(cmd, args) {
    const msg = { token: TOKEN, cmd: cmd };
    if (isBytes(args)) {
      const u8 = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg.bytes = Array.from(u8);
    } else {
      msg.args = stringify(args === undefined ? {} : args);
    }
    const reply = parse(await post(msg));
    if (reply.ok) return reply.value;
    throw reply.value;
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return PromiseCtor.reject('command name must be a string');
    return viaScheme(cmd, args).catch(function (e) {
      // A TypeError is a transport failure (scheme unavailable): try the message channel.
      if (e instanceof TypeError && post) return viaMessage(cmd, args);
      throw e;
    });
  }

  async function listen(event, callback) {
    if (typeof callback !== 'function') throw 'callback must be a function';
    const handler = nextHandler++;
    handlerMap.set(handler, callback);
    try {
      const id = await invoke('plugin:event|listen', { event: event, handler: handler });
      handlerMap.set(handler, { callback: callback, id: id, event: event });
      return id;
    } catch (e) {
      handlerMap.delete(handler);
      throw e;
    }
  }

  async function unlisten(event, id) {
    for (const [h, entry] of handlerMap) {
      if (entry && entry.id === id && entry.event === event) handlerMap.delete(h);
    }
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
  }

  // Called by the shell; returns a plain value. Callbacks run later, each on its own, so one
  // that throws neither stops the others nor the shell's call.
  function deliver(handlers, event, payload) {
    for (const h of handlers) {
      const entry = handlerMap.get(h);
      if (!entry) continue;
      const cb = typeof entry === 'function' ? entry : entry.callback;
      const id = typeof entry === 'function' ? undefined : entry.id;
      setTimeout(function () { cb({ event: event, id: id, payload: payload }); }, 0);
    }
    return true;
  }

  const bridge = Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo, deliver: deliver });
  Object.defineProperty(window, NAME, { value: bridge, enumerable: false, writable: false, configurable: false });
})();
