// The plugin editor shared by the effect and transformation pages: it builds
// the page, checks the script the way the server will use it (in a worker cut
// off from this page and the network), keeps unsaved code, and hands the code
// to the page around it.
"use strict";

// Globals a plugin may use while it is tested here. The signal helpers are
// stand-ins of the right shape: the real ones run on the server.
var PI = Math.PI;
function random(start, end) {
  if (start === undefined) return Math.random();
  if (end === undefined) return Math.random() * start;
  return start + Math.random() * (end - start);
}
function clamp(v, lo, hi) { return Math.max(lo, Math.min(hi, v)); }
function lerp(a, b, t) { return a + t * (b - a); }
function fft(input) {
  return { real: new Float32Array(input.length), imag: new Float32Array(input.length) };
}
function getMagnitudeSpectrum(input) { return new Float32Array(Math.floor(input.length / 2)); }
function getSawtoothWave(size) {
  var n = size === undefined ? 4096 : size;
  var wave = new Float32Array(n);
  for (var i = 0; i < n; i++) wave[i] = (2 * i) / n - 1;
  return wave;
}

var PLUGIN_GLOBALS_DTS = [
  "declare const PI: number;",
  "/** Uniform in [0, 1), [0, s) or [s, e). */",
  "declare function random(start?: number, end?: number): number;",
  "declare function clamp(v: number, lo: number, hi: number): number;",
  "declare function lerp(a: number, b: number, t: number): number;",
  "declare function fft(input: ArrayLike<number>): { real: Float32Array; imag: Float32Array };",
  "declare function getMagnitudeSpectrum(input: ArrayLike<number>): Float32Array;",
  "declare function getSawtoothWave(size?: number): Float32Array;",
].join("\n");

var PLUGIN_KINDS = {
  effect: {
    prefix: "Effect",
    label: "Effect",
    noun: "Effects",
    submitType: "submit",
    applyName: "applyParametersToFrame",
    applySignature: "applyParametersToFrame(frame, parameters)",
    fallback: "plays the input frame instead",
  },
  transformation: {
    prefix: "Transformation",
    label: "Transformation",
    noun: "Transformations",
    submitType: "submit_transformation",
    applyName: "applyTransformation",
    applySignature: "applyTransformation(frames, parameters)",
    fallback: "plays silence instead",
  },
};

// The built-ins of each kind as the engine lists them, [display name, key]:
// a plugin named like one of its kind is not submitted. Written as JSON, which
// a test compares with the engine's.
var BUILT_IN_PLUGINS = {
  "effect": [["Gain", "SlideableGain"], ["Filter", "SlideableFilterValues"], ["Phase Delay", "SlideablePhaseDelay"], ["Formant", "SlideableFormantShift"], ["Down Sample", "SlideableDownSampleChunkLength"], ["Bit Crusher", "SlideableBitCrusherResolution"], ["Skew", "SlideableTimeSkew"], ["Slew", "SlideableSlewRate"]],
  "transformation": [["Sum", "Sum"], ["FM", "FM"], ["Ring", "Ring"], ["Shape", "Shape"], ["Horterpolate", "Horterpolate"], ["Verterpolate", "Verterpolate"], ["Comparator", "Comparator"]]
};

// What the engine takes of a submitted plugin: entries in each list its probe
// gives, and UTF-8 bytes in its name and in each parameter name.
var PLUGIN_BOUNDS = {"listEntries": 256, "textBytes": 1024};

function pluginFunctionNames(kind) {
  var p = PLUGIN_KINDS[kind].prefix;
  return ["get" + p + "Name", "list" + p + "ParameterNames", "list" + p + "DefaultValues",
          "list" + p + "MinValues", "list" + p + "MaxValues", PLUGIN_KINDS[kind].applyName];
}

function buildEditorMarkup(kind) {
  var kindInfo = PLUGIN_KINDS[kind];
  var names = pluginFunctionNames(kind);
  var hint = "Required: " + names.slice(0, 5).map(function (n) { return n + "()"; }).join(", ") +
             ", " + kindInfo.applySignature;
  document.body.className = kind;
  document.body.innerHTML =
    '<div id="container"></div>' +
    '<div id="panel">' +
    '  <div id="controls">' +
    '    <button id="test-btn">Test</button>' +
    '    <span id="status-icon"></span>' +
    '    <button id="submit-btn" disabled>Submit</button>' +
    '    <button id="discard-btn" disabled>Discard changes</button>' +
    '    <span id="hint"></span>' +
    '  </div>' +
    '  <pre id="result-window">Ready to test...</pre>' +
    '</div>';
  document.getElementById("hint").textContent = hint;
}

// The test worker's own code, run as one closure before any plugin code. The
// port it answers on, the function it posts with and every built-in its
// checks use are taken here while they are still the browser's own, and none
// of them is a global: plugin code that wraps MessagePort.prototype.postMessage
// or a built-in, or reads the globals, finds nothing of the test's channel,
// and only these checks decide pass or fail. Strict, so that no plugin
// function reaches a caller in here either. "start" comes before the plugin's
// code runs, "frame" before its frame call; then "line"s and one "passed" or
// "failed".
function pluginTestHarness(scope, settings) {
  "use strict";
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var postOn = uncurry(MessagePort.prototype.postMessage);
  var toText = String;
  var stringify = JSON.stringify;
  var isArray = Array.isArray;
  var charCode = uncurry(String.prototype.charCodeAt);
  var sliceText = uncurry(String.prototype.slice);
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var Compile = Function;
  var Fail = Error;
  var typedArray = Object.getPrototypeOf(Float32Array.prototype);
  var typedName = uncurry(Object.getOwnPropertyDescriptor(typedArray, Symbol.toStringTag).get);
  var typedLength = uncurry(Object.getOwnPropertyDescriptor(typedArray, "length").get);
  var sawtooth = getSawtoothWave;
  var builtIns = settings.builtIns;
  var bounds = settings.bounds;
  var lineLength = settings.lineLength;

  function clip(text) {
    return text.length > lineLength ? sliceText(text, 0, lineLength) + "…" : text;
  }

  // The bytes of `text` in UTF-8, as the engine stores it.
  function utf8Bytes(text) {
    var bytes = 0;
    for (var i = 0; i < text.length; i++) {
      var c = charCode(text, i);
      if (c < 0x80) {
        bytes += 1;
      } else if (c < 0x800) {
        bytes += 2;
      } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (charCode(text, i + 1) & 0xfc00) === 0xdc00) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    }
    return bytes;
  }

  function checkText(what, text, where) {
    var bytes = utf8Bytes(text);
    if (bytes > bounds.textBytes)
      throw new Fail(what + " holds at most " + bounds.textBytes + " bytes, not " + bytes + where);
  }

  function checkCount(what, count) {
    if (count > bounds.listEntries)
      throw new Fail("A plugin's list of " + what + " holds at most " + bounds.listEntries + " entries, not " + count);
  }

  function isSpace(c) { return c === 32 || (c >= 9 && c <= 13); }
  function folded(c) { return c >= 65 && c <= 90 ? c + 32 : c; }

  // Equal but for the case of ASCII letters and the spaces around `name`, as
  // Submit compares.
  function sameName(name, builtIn) {
    var start = 0;
    var end = name.length;
    while (start < end && isSpace(charCode(name, start))) start++;
    while (end > start && isSpace(charCode(name, end - 1))) end--;
    if (end - start !== builtIn.length) return false;
    for (var i = 0; i < builtIn.length; i++)
      if (folded(charCode(name, start + i)) !== folded(charCode(builtIn, i))) return false;
    return true;
  }

  function refuseBuiltInName(kind, name) {
    var list = builtIns[kind];
    for (var i = 0; i < list.length; i++) {
      if (sameName(name, list[i][0]) || sameName(name, list[i][1]))
        throw new Fail("\"" + name + "\" is the name of the built-in " + kind + " " + list[i][0] +
                       ": a plugin by that name would be listed beside it. Choose another name.");
    }
  }

  // The length of a Float32Array or an array; -1 for anything else.
  function frameLength(value) {
    if (typedName(value) === "Float32Array") return typedLength(value);
    return isArray(value) ? value.length : -1;
  }

  // Runs the checks on `code`; `write(text)` shows one line and `beforeFrame()`
  // is called just before the frame call. Throws the first failure.
  function validatePlugin(kind, code, write, beforeFrame) {
    var kindInfo = PLUGIN_KINDS[kind];
    var names = pluginFunctionNames(kind);
    // Made while Float32Array is still the browser's own.
    var frames = [sawtooth(4096), sawtooth(4096)];
    var body = code + "\nreturn {";
    for (var n = 0; n < names.length; n++) body += (n ? ", " : "") + names[n] + ": " + names[n];
    var plugin = new Compile(body + "};")();
    var name = plugin[names[0]]();
    if (typeof name !== "string") throw new Fail(names[0] + " must return a string");
    write(kindInfo.label + " Name: " + name);
    checkText("A plugin's name", name, "");
    refuseBuiltInName(kind, name);
    var params = plugin[names[1]]();
    if (!isArray(params)) throw new Fail(names[1] + " must return an array");
    var count = params.length;
    if (count < 1)
      throw new Fail(kindInfo.noun + " must expose at least one parameter — every audio transformation has a degree, amount, or intensity that belongs in the Slideable system");
    checkCount("parameter names", count);
    write("Parameter Names: " + stringify(params));
    for (var k = 0; k < count; k++) {
      var entry = params[k];
      checkText("A plugin's parameter name", entry === null || entry === undefined ? "" : toText(entry),
                " (at " + k + ")");
    }
    var lists = [[names[2], "Default"], [names[3], "Min"], [names[4], "Max"]];
    var defaults = null;
    for (var i = 0; i < lists.length; i++) {
      var list = plugin[lists[i][0]]();
      if (!isArray(list)) throw new Fail(lists[i][0] + " must return an array");
      if (list.length !== count) throw new Fail(lists[i][1] + " values count must match parameter names count");
      write(lists[i][1] + " Values: " + stringify(list));
      if (i === 0) defaults = list;
    }
    if (kind === "effect") {
      beforeFrame();
      var length = frameLength(plugin[names[5]](frames[0], defaults));
      if (length < 0) throw new Fail("applyParametersToFrame must return a Float32Array or Array");
      if (length !== 4096) throw new Fail("applyParametersToFrame must return length 4096, got " + length);
    } else {
      write("Testing applyTransformation...");
      beforeFrame();
      if (frameLength(plugin[names[5]](frames, defaults)) !== 4096)
        throw new Fail("applyTransformation must return a Float32Array or Array of length 4096");
      write("  frame: OK");
    }
  }

  function textOf(e) {
    try {
      return clip(e && e.message !== undefined ? toText(e.message) : toText(e));
    } catch (_) {
      return "an exception that cannot be shown";
    }
  }

  function runTestJob(job, send) {
    send({ type: "start" });
    try {
      validatePlugin(job.kind, job.code,
        function (text) { send({ type: "line", text: clip(toText(text)) }); },
        function () { send({ type: "frame" }); });
    } catch (e) {
      send({ type: "failed", text: textOf(e) });
      return;
    }
    send({ type: "passed" });
  }

  // The worker is handed the port it answers on, and takes one job (the kind
  // and the code) from it.
  scope.onmessage = function (event) {
    scope.onmessage = null;
    var port = event.ports[0];
    if (!port) return;
    var send = function (message) { postOn(port, message); };
    port.onmessage = function (message) {
      port.onmessage = null;
      var job = message.data;
      if (!job || typeof job.code !== "string" || typeof job.kind !== "string" || !hasOwn(PLUGIN_KINDS, job.kind)) return;
      runTestJob(job, send);
    };
  };
}

// Every line a test shows is cut to this length, in the worker and again here.
var MAX_LINE_LENGTH = 2000;

// The plugin's globals, then the harness in a closure of its own.
var TEST_WORKER_SOURCE = [
  '"use strict";',
  "var PI = Math.PI;",
  random, clamp, lerp, fft, getMagnitudeSpectrum, getSawtoothWave,
  "(function () {",
  "var PLUGIN_KINDS = " + JSON.stringify(PLUGIN_KINDS) + ";",
  pluginFunctionNames,
  "(" + pluginTestHarness + ")(self, " + JSON.stringify({
    builtIns: BUILT_IN_PLUGINS, bounds: PLUGIN_BOUNDS, lineLength: MAX_LINE_LENGTH,
  }) + ");",
  "})();",
].map(String).join("\n");

// The frame the test runs in: sandboxed without the same origin, so no page or
// storage of this server is within its reach, and barred from every connection
// by its policy, which its worker inherits. It makes the worker from the
// source its parent sends and hands it the port that came with it.
var TEST_FRAME_PAGE =
  "<!DOCTYPE html><html><head>" +
  "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; connect-src 'none'; " +
  "script-src 'unsafe-inline' 'unsafe-eval' blob:; worker-src blob:; base-uri 'none'; form-action 'none'\">" +
  "</head><body><script>" +
  "window.addEventListener('message', function (event) {" +
  "  var source = event.data && event.data.source;" +
  "  if (event.source !== window.parent || typeof source !== 'string' || !event.ports[0]) return;" +
  "  var worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));" +
  "  worker.postMessage(null, [event.ports[0]]);" +
  "}, { once: true });" +
  "</script></body></html>";

// The test's time, bounded as the engine bounds a plugin (JsEngine's
// PLUGIN_TIME_LIMIT and FRAME_TIME_LIMIT): its code and list functions
// together, then its one frame call. The worker's start gets a time of its
// own: no plugin code runs before it.
var TEST_LIMITS = { startMs: 15000, probeMs: 2000, frameMs: 250 };
// The harness sends about a dozen messages. A test that sends many more is
// not the harness speaking: it is ended before its output could hold the page.
var MAX_TEST_MESSAGES = 64;

// A frame with its worker, and the port to the worker; a job posted on the
// port waits there until the worker is up. A frame with no origin starts a
// process of its own, so the next one is made ready as soon as one is used.
function makeTestRunner() {
  var frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.className = "test-frame";
  frame.title = "Plugin test";
  frame.srcdoc = TEST_FRAME_PAGE;
  var channel = new MessageChannel();
  frame.addEventListener("load", function () {
    frame.contentWindow.postMessage({ source: TEST_WORKER_SOURCE }, "*", [channel.port2]);
  }, { once: true });
  document.body.appendChild(frame);
  return { frame: frame, port: channel.port1 };
}

var spareTestRunner = null;
function prepareTestRunner() {
  if (spareTestRunner === null) spareTestRunner = makeTestRunner();
}

// Runs the checks on `code` in a frame and worker of their own; `write(text)`
// shows a line, `done(outcome)` gets { passed } or { failure } or { stopped },
// once. The frame (and with it the worker) goes when the test ends or runs
// out of time.
function runPluginTest(kind, code, write, done) {
  var kindInfo = PLUGIN_KINDS[kind];
  prepareTestRunner();
  var runner = spareTestRunner;
  spareTestRunner = null;
  var port = runner.port;
  var timer = null;
  var ended = false;
  var started = false;
  var inFrame = false;
  var messages = 0;
  var end = function (outcome) {
    if (ended) return;
    ended = true;
    clearTimeout(timer);
    port.onmessage = null;
    port.close();
    runner.frame.remove();
    prepareTestRunner();
    done(outcome);
  };
  var stopAfter = function (ms, why) {
    clearTimeout(timer);
    timer = setTimeout(function () { end({ stopped: why }); }, ms);
  };
  port.onmessage = function (event) {
    if (++messages > MAX_TEST_MESSAGES) {
      end({ stopped: "it sent more than " + MAX_TEST_MESSAGES + " messages, more than a test of a plugin writes." });
      return;
    }
    var m = event.data;
    if (!m || typeof m !== "object" || typeof m.type !== "string") return;
    if (m.type === "start" && !started) {
      started = true;
      stopAfter(TEST_LIMITS.probeMs, "the code and its list functions ran past " + TEST_LIMITS.probeMs +
        " ms, the engine's limit for reading a plugin; the engine refuses such a plugin.");
    } else if (m.type === "frame" && started && !inFrame) {
      inFrame = true;
      stopAfter(TEST_LIMITS.frameMs, kindInfo.applyName + " ran past " + TEST_LIMITS.frameMs +
        " ms, the engine's limit for one frame call; the engine stops such a call and " + kindInfo.fallback + ".");
    } else if (m.type === "line" && started && typeof m.text === "string") {
      write(m.text.length > MAX_LINE_LENGTH ? m.text.slice(0, MAX_LINE_LENGTH) + "…" : m.text);
    } else if (m.type === "passed" && started) {
      end({ passed: true });
    } else if (m.type === "failed" && started && typeof m.text === "string") {
      end({ failure: m.text.slice(0, MAX_LINE_LENGTH) });
    }
  };
  stopAfter(TEST_LIMITS.startMs, "the test's worker did not start.");
  port.postMessage({ kind: kind, code: code });
}

// The checks run in a worker; the engine runs a plugin with no page either.
var RAN_HERE_NOTE =
  "Ran in this browser, in a worker cut off from the page and the network. " +
  "The engine runs plugins without a page (no document, no window) too; " +
  "fft and getMagnitudeSpectrum are stand-ins here: the real ones run in the engine.";

// Unsaved code is kept in the browser's storage, one entry per editor page
// (a new plugin of a kind, or a stored plugin), so closing the editor or
// reloading loses nothing; the entry goes once the code is saved or the
// change discarded.
function draftKey(kind) {
  var id = new URLSearchParams(window.location.search).get("pluginId");
  return "vantro.pluginDraft." + kind + (id === null ? ".new" : ".plugin." + id);
}

function readDraft(key) {
  try {
    var kept = JSON.parse(localStorage.getItem(key) || "null");
    return kept && typeof kept.code === "string" ? kept.code : null;
  } catch (_) {
    return null;
  }
}

// False when the browser's storage refuses.
function keepDraft(key, code) {
  try {
    if (code === null) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify({ code: code }));
    return true;
  } catch (_) {
    return false;
  }
}

// The lines of the result window. A test's lines are shown at the next
// animation frame, all that came since at once and with one scroll, so that
// however fast they come they cost the page one layout a frame.
function resultLines(resultWindow) {
  var pending = null;
  var flush = function () {
    if (pending === null) return;
    var lines = pending;
    pending = null;
    resultWindow.appendChild(lines);
    resultWindow.scrollTop = resultWindow.scrollHeight;
  };
  var later = function (text, cls) {
    if (pending === null) {
      pending = document.createDocumentFragment();
      requestAnimationFrame(flush);
    }
    var line = document.createElement("div");
    line.textContent = text;
    if (cls) line.className = cls;
    pending.appendChild(line);
  };
  return {
    later: later,
    // After the lines still waiting.
    now: function (text, cls) {
      later(text, cls);
      flush();
    },
    clear: function () {
      pending = null;
      resultWindow.textContent = "";
    },
  };
}

function startPluginEditor(kind, initialCode) {
  buildEditorMarkup(kind);
  prepareTestRunner();
  var kindInfo = PLUGIN_KINDS[kind];
  var resultWindow = document.getElementById("result-window");
  var statusIcon = document.getElementById("status-icon");
  var testButton = document.getElementById("test-btn");
  var submitButton = document.getElementById("submit-btn");
  var discardButton = document.getElementById("discard-btn");
  // Only a page of this server may receive the code.
  var tellParent = function (message) { window.parent.postMessage(message, window.location.origin); };
  var lines = resultLines(resultWindow);
  var setStatus = function (mark, cls) {
    statusIcon.textContent = mark;
    statusIcon.className = cls || "";
  };
  var key = draftKey(kind);
  // The code as last saved: what a draft differs from.
  var saved = initialCode;
  var draft = readDraft(key);
  var storageRefused = false;

  require.config({ paths: { vs: "/monaco/vs" } });
  require(["vs/editor/editor.main"], function () {
    monaco.languages.typescript.javascriptDefaults.addExtraLib(PLUGIN_GLOBALS_DTS, "globals.d.ts");
    var editor = monaco.editor.create(document.getElementById("container"), {
      value: draft !== null ? draft : initialCode,
      language: "javascript",
      theme: "vs-dark",
      automaticLayout: true,
    });
    window.pluginEditor = editor;  // lets a test driver read the text
    var showKept = function () {
      var code = editor.getValue();
      discardButton.disabled = code === saved;
      if (!keepDraft(key, code === saved ? null : code) && !storageRefused) {
        storageRefused = true;
        lines.now("This browser's storage refuses the unsaved code: it is lost when the editor closes.", "failure");
      }
    };
    if (draft !== null && draft !== initialCode) {
      lines.clear();
      lines.now("Your unsaved changes are back. Discard changes returns to the saved code.", "note");
    }
    showKept();
    // A test's answer counts for the code it ran on, as long as it is shown.
    var tested = null;
    editor.onDidChangeModelContent(function () {
      tellParent({ type: "code_change", code: editor.getValue() });
      setStatus("");
      submitButton.disabled = true;
      tested = null;
      showKept();
    });
    testButton.addEventListener("click", function () {
      var code = editor.getValue();
      lines.clear();
      lines.now("Running validation tests...");
      setStatus("…");
      submitButton.disabled = true;
      testButton.disabled = true;
      tested = code;
      runPluginTest(kind, code, lines.later, function (outcome) {
        testButton.disabled = false;
        var current = tested === code;
        if (outcome.passed) {
          lines.later(RAN_HERE_NOTE, "note");
          lines.now("All Tests Passed!", "success");
        } else if (outcome.stopped) {
          lines.now("Test stopped: " + outcome.stopped, "failure");
        } else {
          lines.now("Validation Error: " + outcome.failure, "failure");
        }
        if (!current) return;
        setStatus(outcome.passed ? "✓" : "✗", outcome.passed ? "success" : "failure");
        submitButton.disabled = !outcome.passed;
      });
    });
    submitButton.addEventListener("click", function () {
      tellParent({ type: kindInfo.submitType, code: editor.getValue() });
    });
    // Undoable, as any edit.
    discardButton.addEventListener("click", function () {
      editor.pushUndoStop();
      editor.executeEdits("discard", [{ range: editor.getModel().getFullModelRange(), text: saved }]);
      editor.pushUndoStop();
      editor.focus();
    });
    // The page around says which code it saved: that code is no draft any more.
    window.addEventListener("message", function (event) {
      var m = event.data;
      if (event.source !== window.parent || event.origin !== window.location.origin) return;
      if (!m || m.type !== "saved" || typeof m.code !== "string") return;
      saved = m.code;
      showKept();
    });
    // The editor takes Escape for itself; when none of its own uses for it applies,
    // it closes the editor as it does outside the text.
    editor.addCommand(monaco.KeyCode.Escape, function () { tellParent({ type: "close" }); },
      "!suggestWidgetVisible && !findWidgetVisible && !parameterHintsVisible && !inSnippetMode && " +
      "!editorHasMultipleSelections && !inlineSuggestionVisible");
  });
  // Keys typed here never reach the page around the editor, so Escape is passed on.
  window.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && !event.defaultPrevented) tellParent({ type: "close" });
  });
}
