// The page bridge: IPC plumbing for the hosted application's own client code, injected at
// document start into the top frame only. It lives under one internal name on the global
// object, non-enumerable, non-writable and non-configurable; the object itself is frozen.
// Calls go by the command scheme; when that fails as a transport, by the message channel,
// whose end (bridge_channel.js) lives in a script world of its own with the document's secret
// and talks to the bridge over a port that only the bridge holds. Events come the same way.
//
// With the opener's link interception on (LINKS), a new window that the page's script asks for
// (window.open, a click or form submission that script drives) of an http, https, mailto or tel
// URL goes to the desktop through the opener's open_url, so it needs no user gesture; what the
// user does (a real click) keeps the engine's road, so each request goes one way only.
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
  const LINKS = @LINKS@;

  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const describe = Object.getOwnPropertyDescriptor;
  const freeze = Object.freeze;
  const getPrototypeOf = Object.getPrototypeOf;
  // The accessor `name` of `o` or of the first of its prototypes that has one.
  const getter = (o, name) => {
    for (let p = o; p !== null; p = getPrototypeOf(p)) {
      const d = describe(p, name);
      if (d) return uncurry(d.get);
    }
    return null;
  };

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
  const then = uncurry(Promise.prototype.then);
  const randomValues = crypto.getRandomValues.bind(crypto);
  const slice = uncurry(String.prototype.slice);
  const indexOf = uncurry(String.prototype.indexOf);
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const removeListener = uncurry(EventTarget.prototype.removeEventListener);
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const EventCtor = Event;
  const preventDefault = uncurry(Event.prototype.preventDefault);
  const eventPorts = getter(MessageEvent.prototype, 'ports');
  const eventData = getter(MessageEvent.prototype, 'data');
  const portPost = uncurry(MessagePort.prototype.postMessage);
  const portStart = uncurry(MessagePort.prototype.start);
  const HEX = '0123456789abcdef';
  const PORT = 'orv-channel-port';
  const HERE = 'orv-bridge-here';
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

  // --- the port to the message channel's end ---------------------------------------------------

  let port = null;

  // What the channel's end sends: "r" with a call's id and answer, or "e" with an event.
  function fromChannel(e) {
    const d = eventData(e);
    if (typeof d !== 'string' || d.length < 1) return;
    if (d[0] === 'r' && d.length >= 33) {
      const id = slice(d, 1, 33);
      const resolve = mapGet(waiting, id);
      if (!resolve) return;
      mapDelete(waiting, id);
      resolve(slice(d, 33));
    } else if (d[0] === 'e') {
      const m = parse(slice(d, 1));
      deliver(m[0], m[1], m[2]);
    }
  }

  function takePort(e) {
    let p = null;
    try {
      p = eventPorts(e)[0];
    } catch (x) {
      return;
    }
    if (!p || port !== null) return;
    preventDefault(e);
    removeListener(window, PORT, takePort, true);
    port = p;
    addListener(p, 'message', fromChannel);
    portStart(p);
  }
  addListener(window, PORT, takePort, true);
  dispatch(window, new EventCtor(HERE));

  async function viaMessage(cmd, args, id) {
    if (port === null) throw 'the message channel is not available';
    const bytes = isBytes(args);
    const payload = bytes ? latin1(bytesOf(args)) : stringify(args === undefined ? {} : args);
    const answer = new PromiseCtor((resolve) => mapSet(waiting, id, resolve));
    portPost(port, id + (bytes ? 'b' : 'a') + cmd.length + ':' + cmd + payload);
    const reply = parse(await answer);
    if (reply.ok) return reply.value;
    throw reply.value;
  }

  async function invoke(cmd, args) {
    if (typeof cmd !== 'string') throw 'command name must be a string';
    const id = newId();
    try {
      return await viaScheme(cmd, args, id);
    } catch (e) {
      // A TypeError is a transport failure (the scheme unavailable, or the fetch cancelled by a
      // navigation): the message channel carries the same call, which the shell runs once.
      if (e !== null && typeof e === 'object' && getPrototypeOf(e) === TypeErrorProto) return await viaMessage(cmd, args, id);
      throw e;
    }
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

  // An event from the shell. Callbacks run later, each on its own, so one that throws stops
  // neither the others nor the events after it.
  function deliver(handlers, event, payload) {
    for (let i = 0; i < handlers.length; i++) {
      const entry = mapGet(handlerMap, handlers[i]);
      if (!entry) continue;
      const cb = entry.callback;
      const id = entry.id;
      later(function () { cb({ event: event, id: id, payload: payload }); }, 0);
    }
  }

  const bridge = freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo });
  defineProperty(window, NAME, record(['value', bridge, 'enumerable', false, 'writable', false, 'configurable', false]));

  if (LINKS) newWindowsByTheOpener();

  // --- new windows that script asks for --------------------------------------------------------

  // The engine asks for a new window that script opens only within about a second of a user
  // gesture, and cannot tell which frame asks; here, in the top frame of the page, the window
  // is known to be the page's own, so it is handed on whenever script asks.
  function newWindowsByTheOpener() {
    const doc = document;
    const URLCtor = URL;
    const StringCtor = String;
    const urlHref = getter(URL.prototype, 'href');
    const baseURI = getter(Node.prototype, 'baseURI');
    const documentURL = getter(Document.prototype, 'URL');
    const querySelector = uncurry(Document.prototype.querySelector);
    const byName = uncurry(Document.prototype.getElementsByName);
    const listLength = getter(NodeList.prototype, 'length');
    const listItem = uncurry(NodeList.prototype.item);
    const getAttribute = uncurry(Element.prototype.getAttribute);
    const hasAttribute = uncurry(Element.prototype.hasAttribute);
    const localName = getter(Element.prototype, 'localName');
    const isConnected = getter(Node.prototype, 'isConnected');
    const windowName = getter(window, 'name');
    const windowLength = getter(window, 'length');
    const toLower = uncurry(String.prototype.toLowerCase);
    const replaceAll = uncurry(String.prototype.replaceAll);
    const isTrusted = getter(new EventCtor('x'), 'isTrusted');
    const bubbles = getter(Event.prototype, 'bubbles');
    const defaultPrevented = getter(Event.prototype, 'defaultPrevented');
    const composedPath = uncurry(Event.prototype.composedPath);
    const submitter = getter(SubmitEvent.prototype, 'submitter');
    const FormDataCtor = FormData;
    const formDataForEach = uncurry(FormData.prototype.forEach);
    const Params = URLSearchParams;
    const paramsAppend = uncurry(URLSearchParams.prototype.append);
    const paramsText = uncurry(URLSearchParams.prototype.toString);
    const fileName = getter(File.prototype, 'name');
    const microtask = window.queueMicrotask.bind(window);
    const formProto = HTMLFormElement.prototype;
    const engineSubmit = formProto.submit;
    const engineRequestSubmit = formProto.requestSubmit;
    const engineOpen = window.open;
    const once = record(['once', true]);

    function handOn(url) {
      then(invoke('plugin:opener|open_url', record(['url', url])), undefined, () => {});
    }

    function schemeOf(url) {
      return slice(url, 0, indexOf(url, ':'));
    }

    // The URL's serialisation when it is one the desktop takes; otherwise null.
    function external(text, base) {
      let url;
      try {
        url = urlHref(new URLCtor(text, base));
      } catch (e) {
        return null;
      }
      const s = schemeOf(url);
      return s === 'http' || s === 'https' || s === 'mailto' || s === 'tel' ? url : null;
    }

    // Whether a frame in this document, or the document itself, goes by this name.
    function named(name) {
      if (windowName(window) === name) return true;
      const list = byName(doc, name);
      for (let i = 0; i < listLength(list); i++) {
        const n = localName(listItem(list, i));
        if (n === 'iframe' || n === 'frame' || n === 'object' || n === 'embed') return true;
      }
      const frames = (w, depth) => {
        let n = 0;
        try {
          n = windowLength(w);
        } catch (e) {
          return false;
        }
        for (let i = 0; i < n; i++) {
          const f = w[i];
          try {
            if (windowName(f) === name) return true;
          } catch (e) {}
          if (depth < 8 && frames(f, depth + 1)) return true;
        }
        return false;
      };
      return frames(window, 0);
    }

    // Whether a browsing-context name opens a new window: "_blank", or a name no frame has.
    function newWindow(target) {
      const t = toLower(target);
      if (t === '_self' || t === '_parent' || t === '_top') return false;
      return t === '_blank' || !named(target);
    }

    // A link's or form's target: its own attribute, else the document's base target.
    function targetOf(element, attribute) {
      if (element !== null && hasAttribute(element, attribute)) return getAttribute(element, attribute);
      return null;
    }
    function baseTarget() {
      const base = querySelector(doc, 'base[target]');
      return base === null ? '' : getAttribute(base, 'target');
    }

    function open(url, target, features) {
      const u = url === undefined ? '' : StringCtor(url);
      const t = target === undefined ? '_blank' : StringCtor(target);
      if (u !== '' && newWindow(t)) {
        const to = external(u, baseURI(doc));
        if (to !== null) {
          handOn(to);
          return null;
        }
      }
      return features === undefined ? apply(engineOpen, window, [u, t]) : apply(engineOpen, window, [u, t, features]);
    }

    // Where a link or area that script clicks leads, when that is a new window the desktop takes.
    function linkRequest(link) {
      const href = getAttribute(link, 'href');
      if (href === null || hasAttribute(link, 'download') || !isConnected(link)) return null;
      let target = getAttribute(link, 'target');
      if (target === null) target = baseTarget();
      if (target === '' || !newWindow(target)) return null;
      return external(href, baseURI(doc));
    }

    // The request a form submission would make, when it opens a new window the desktop takes:
    // GET, the action with the form's data as its query (spaces as %20 for mailto); POST, the
    // action itself (its body cannot go along).
    function formRequest(form, by) {
      try {
        if (!isConnected(form)) return null;
        let target = targetOf(by, 'formtarget');
        if (target === null) target = targetOf(form, 'target');
        if (target === null) target = baseTarget();
        if (target === '' || !newWindow(target)) return null;
        let method = targetOf(by, 'formmethod');
        if (method === null) method = targetOf(form, 'method');
        method = method === null ? 'get' : toLower(method);
        if (method === 'dialog') return null;
        let action = targetOf(by, 'formaction');
        if (action === null) action = targetOf(form, 'action');
        const url = external(action === null || action === '' ? documentURL(doc) : action, baseURI(doc));
        if (url === null || method === 'post' || schemeOf(url) === 'tel') return url;
        const params = new Params();
        formDataForEach(by === null ? new FormDataCtor(form) : new FormDataCtor(form, by), (value, key) => {
          paramsAppend(params, key, typeof value === 'string' ? value : fileName(value));
        });
        let query = paramsText(params);
        if (schemeOf(url) === 'mailto') query = replaceAll(query, '+', '%20');
        const hash = indexOf(url, '#');
        let head = hash < 0 ? url : slice(url, 0, hash);
        const q = indexOf(head, '?');
        if (q >= 0) head = slice(head, 0, q);
        return head + '?' + query + (hash < 0 ? '' : slice(url, hash));
      } catch (e) {
        return null;
      }
    }

    // The first element of a click's path that acts on it, when that is a link or an area.
    function clickedLink(e) {
      const path = composedPath(e);
      const n = bubbles(e) ? path.length : path.length > 0 ? 1 : 0;
      for (let i = 0; i < n; i++) {
        let name;
        try {
          name = localName(path[i]);
        } catch (x) {
          continue;  // the document, the window
        }
        if (name === 'a' || name === 'area') return path[i];
        if (name === 'button' || name === 'input' || name === 'label' || name === 'summary') return null;
      }
      return null;
    }

    // A submission that script starts: requestSubmit(), or a submit button that script clicks.
    let scripted = 0;
    let scriptedClick = false;

    // A click that script makes on a link to a new window: once the page has had its say (its
    // own preventDefault wins), the default is prevented and the URL handed on instead.
    addListener(window, 'click', function (e) {
      if (isTrusted(e)) return;
      if (!scriptedClick) {
        scriptedClick = true;
        microtask(() => { scriptedClick = false; });
      }
      const link = clickedLink(e);
      if (link === null) return;
      addListener(bubbles(e) ? window : composedPath(e)[0], 'click', function (ev) {
        if (ev !== e || defaultPrevented(ev)) return;
        const url = linkRequest(link);
        if (url === null) return;
        preventDefault(ev);
        handOn(url);
      }, once);
    }, true);

    addListener(window, 'submit', function (e) {
      if (scripted === 0 && !scriptedClick) return;  // the user's own submission: the engine's road
      const form = composedPath(e)[0];
      const by = submitter(e);
      addListener(window, 'submit', function (ev) {
        if (ev !== e || defaultPrevented(ev)) return;
        const url = formRequest(form, by);
        if (url === null) return;
        preventDefault(ev);
        handOn(url);
      }, once);
    }, true);

    function submit() {
      const url = formRequest(this, null);
      if (url === null) return apply(engineSubmit, this, arguments);
      handOn(url);
    }

    function requestSubmit() {
      scripted++;
      try {
        return apply(engineRequestSubmit, this, arguments);
      } finally {
        scripted--;
      }
    }

    const replace = (o, name, fn) => {
      const d = describe(o, name);
      defineProperty(o, name, record(['value', fn, 'writable', d ? d.writable : true,
                                      'enumerable', d ? d.enumerable : true, 'configurable', true]));
    };
    replace(window, 'open', open);
    replace(formProto, 'submit', submit);
    replace(formProto, 'requestSubmit', requestSubmit);
  }
})();
