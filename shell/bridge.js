// The page bridge: IPC plumbing for the hosted application's own client code, injected at
// document start into the top frame only. It lives under one internal name on the global
// object, non-enumerable, non-writable and non-configurable; the object itself is frozen.
// Calls go by the command scheme; when that fails as a transport, by the message channel,
// whose end (bridge_channel.js) lives in a script world of its own with the document's secret.
//
// Everything the bridge calls is taken now, before page script runs, and called so that no
// later change to a prototype or a global reaches it: methods are bound to `call` (no lookup
// when called), and the objects it builds have no prototype (no inherited setter or getter
// sees what is put in them).
(function () {
  'use strict';
  if (window !== window.top) return;
  const NAME = '__orvBridge';
  if (Object.prototype.hasOwnProperty.call(window, NAME)) return;

  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const getPrototypeOf = Object.getPrototypeOf;
  const getter = (proto, name) => uncurry(Object.getOwnPropertyDescriptor(proto, name).get);

  const fetchFn = window.fetch.bind(window);
  const responseText = uncurry(Response.prototype.text);
  const responseOk = getter(Response.prototype, 'ok');
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const fromCharCode = String.fromCharCode;
  const apply = uncurry(Function.prototype.apply);
  const later = window.setTimeout.bind(window);
  const TypeErrorProto = TypeError.prototype;
  const U8 = Uint8Array;
  const isView = ArrayBuffer.isView;
  const bufferLength = getter(ArrayBuffer.prototype, 'byteLength');
  const TypedArrayProto = getPrototypeOf(Uint8Array.prototype);
  const viewBuffer = getter(TypedArrayProto, 'buffer');
  const viewOffset = getter(TypedArrayProto, 'byteOffset');
  const viewLength = getter(TypedArrayProto, 'byteLength');
  const dataViewBuffer = getter(DataView.prototype, 'buffer');
  const dataViewOffset = getter(DataView.prototype, 'byteOffset');
  const dataViewLength = getter(DataView.prototype, 'byteLength');
  const subarray = uncurry(TypedArrayProto.subarray);
  const u8Length = viewLength;
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const mapForEach = uncurry(Map.prototype.forEach);
  const PromiseCtor = Promise;
  const activation = navigator.userActivation;
  const isActive = activation ? getter(getPrototypeOf(activation), 'isActive') : null;
  const randomValues = crypto.getRandomValues.bind(crypto);
  const slice = uncurry(String.prototype.slice);
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const CustomEventCtor = CustomEvent;
  const eventDetail = getter(CustomEvent.prototype, 'detail');
  const HEX = '0123456789abcdef';
  const REQUEST = 'orv-ipc-request';
  const REPLY = 'orv-ipc-reply';
  const handlerMap = new Map();
  let nextHandler = 1;
  // Message-channel calls waiting for their answer, by id.
  const waiting = new Map();

  // An object with these own properties and no prototype.
  function record(pairs) {
    const o = create(null);
    for (let i = 0; i + 1 < pairs.length; i += 2) o[pairs[i]] = pairs[i + 1];
    return o;
  }

  function isArrayBuffer(v) {
    try {
      bufferLength(v);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The bytes of an ArrayBuffer, typed array or DataView, as a Uint8Array over the same memory.
  function bytesOf(v) {
    if (isArrayBuffer(v)) return new U8(v);
    try {
      return new U8(viewBuffer(v), viewOffset(v), viewLength(v));
    } catch (e) {
      return new U8(dataViewBuffer(v), dataViewOffset(v), dataViewLength(v));
    }
  }

  // One character per byte (codes 0 to 255), the message channel's form of a bytes payload.
  function latin1(u8) {
    let s = '';
    const n = u8Length(u8);
    for (let i = 0; i < n; i += 8192) s += apply(fromCharCode, null, subarray(u8, i, i + 8192 < n ? i + 8192 : n));
    return s;
  }

  function isBytes(v) {
    return isView(v) || isArrayBuffer(v);
  }

  // Names one call on both roads, so the shell runs a retried call once.
  function newId() {
    const b = new U8(16);
    randomValues(b);
    let s = '';
    for (let i = 0; i < 16; i++) s += HEX[b[i] >> 4] + HEX[b[i] & 15];
    return s;
  }

  async function viaScheme(cmd, args, id) {
    const bytes = isBytes(args);
    const init = record(['method', 'POST', 'headers', record(['Content-Type', 'text/plain']),
                         'body', bytes ? args : stringify(args === undefined ? {} : args)]);
    const res = await fetchFn('ipc://localhost/' + encode(cmd) + '?id=' + id + (bytes ? '&payload=bytes' : ''), init);
    const text = await responseText(res);
    const value = text.length ? parse(text) : null;
    if (responseOk(res)) return value;
    throw value;
  }

  addListener(window, REPLY, function (e) {
    let d;
    try {
      d = eventDetail(e);
    } catch (x) {
      return;
    }
    if (typeof d !== 'string' || d.length < 32) return;
    const id = slice(d, 0, 32);
    const resolve = mapGet(waiting, id);
    if (!resolve) return;
    mapDelete(waiting, id);
    resolve(slice(d, 32));
  });

  async function viaMessage(cmd, args, id) {
    const bytes = isBytes(args);
    const payload = bytes ? latin1(bytesOf(args)) : stringify(args === undefined ? {} : args);
    const answer = new PromiseCtor((resolve) => mapSet(waiting, id, resolve));
    const request = id + (bytes ? 'b' : 'a') + cmd.length + ':' + cmd + payload;
    dispatch(window, new CustomEventCtor(REQUEST, record(['detail', request])));
    const reply = parse(await answer);
    if (reply.ok) return reply.value;
    throw reply.value;
  }

  // Workaround, the user gesture across a fetch: WebKitGTK (2.50) carries a click's user
  // gesture across an awaited fetch only into a timer callback, so a window that the page opens
  // after awaiting a command's answer would count as opened without a gesture, and be refused.
  // While the page has a user activation, the answer is handed over from a timer turn. When
  // `await fetch(url); window.open(other)` in a click handler opens the window by itself, this
  // can go.
  function gestureTurn() {
    if (isActive && !isActive(activation)) return null;
    return new PromiseCtor((resolve) => later(resolve, 0));
  }

  async function invoke(cmd, args) {
    if (typeof cmd !== 'string') throw 'command name must be a string';
    const id = newId();
    let value;
    try {
      value = await viaScheme(cmd, args, id);
    } catch (e) {
      // A TypeError is a transport failure (the scheme unavailable, or the fetch cancelled by a
      // navigation): the message channel carries the same call, which the shell runs once.
      if (e !== null && typeof e === 'object' && getPrototypeOf(e) === TypeErrorProto) return await viaMessage(cmd, args, id);
      await gestureTurn();
      throw e;
    }
    await gestureTurn();
    return value;
  }

  async function listen(event, callback) {
    if (typeof callback !== 'function') throw 'callback must be a function';
    const handler = nextHandler++;
    mapSet(handlerMap, handler, record(['callback', callback, 'id', undefined, 'event', event]));
    try {
      const id = await invoke('plugin:event|listen', { event: event, handler: handler });
      mapSet(handlerMap, handler, record(['callback', callback, 'id', id, 'event', event]));
      return id;
    } catch (e) {
      mapDelete(handlerMap, handler);
      throw e;
    }
  }

  async function unlisten(event, id) {
    mapForEach(handlerMap, (entry, h) => {
      if (entry.id === id && entry.event === event) mapDelete(handlerMap, h);
    });
    return await invoke('plugin:event|unlisten', { event: event, eventId: id });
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
    for (let i = 0; i < handlers.length; i++) {
      const entry = mapGet(handlerMap, handlers[i]);
      if (!entry) continue;
      const cb = entry.callback;
      const id = entry.id;
      later(function () { cb({ event: event, id: id, payload: payload }); }, 0);
    }
    return true;
  }

  const bridge = freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo, deliver: deliver });
  defineProperty(window, NAME, record(['value', bridge, 'enumerable', false, 'writable', false, 'configurable', false]));
})();
