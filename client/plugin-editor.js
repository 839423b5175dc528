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

// Runs the checks on `code`; `write(text, cls)` shows one line and `beforeFrame()`
// is called just before the frame call. Throws the first failure.
function validatePlugin(kind, code, write, beforeFrame) {
  var kindInfo = PLUGIN_KINDS[kind];
  var names = pluginFunctionNames(kind);
  var plugin = new Function(code + "\nreturn {" + names.map(function (n) { return n + ": " + n; }).join(", ") + "};")();
  var name = plugin[names[0]]();
  if (typeof name !== "string") throw new Error(names[0] + " must return a string");
  write(kindInfo.label + " Name: " + name);
  var params = plugin[names[1]]();
  if (!Array.isArray(params)) throw new Error(names[1] + " must return an array");
  if (params.length < 1)
    throw new Error(kindInfo.noun + " must expose at least one parameter — every audio transformation has a degree, amount, or intensity that belongs in the Slideable system");
  write("Parameter Names: " + JSON.stringify(params));
  var lists = [[names[2], "Default"], [names[3], "Min"], [names[4], "Max"]];
  var values = [];
  lists.forEach(function (item) {
    var list = plugin[item[0]]();
    if (!Array.isArray(list)) throw new Error(item[0] + " must return an array");
    if (list.length !== params.length) throw new Error(item[1] + " values count must match parameter names count");
    write(item[1] + " Values: " + JSON.stringify(list));
    values.push(list);
  });
  var defaults = values[0];
  if (kind === "effect") {
    beforeFrame();
    var out = plugin[names[5]](getSawtoothWave(4096), defaults);
    if (!(out instanceof Float32Array) && !Array.isArray(out))
      throw new Error("applyParametersToFrame must return a Float32Array or Array");
    if (out.length !== 4096) throw new Error("applyParametersToFrame must return length 4096, got " + out.length);
  } else {
    write("Testing applyTransformation...");
    beforeFrame();
    var result = plugin[names[5]]([getSawtoothWave(4096), getSawtoothWave(4096)], defaults);
    if (!(result instanceof Float32Array || Array.isArray(result)) || result.length !== 4096)
      throw new Error("applyTransformation must return a Float32Array or Array of length 4096");
    write("  frame: OK");
  }
}

// The test worker's own code: it is handed the port it answers on, and takes
// one job (the kind and the code) from it. The plugin's code cannot reach the
// port. "start" comes before the plugin's code runs, "frame" before its frame
// call; then "line"s and one "passed" or "failed".
function pluginTestWorker(scope) {
  scope.onmessage = function (event) {
    scope.onmessage = null;
    var port = event.ports[0];
    if (!port) return;
    port.onmessage = function (message) {
      port.onmessage = null;
      var job = message.data;
      if (!job || typeof job.code !== "string" || !Object.prototype.hasOwnProperty.call(PLUGIN_KINDS, job.kind))
        return;
      runTestJob(job, function (answer) { port.postMessage(answer); });
    };
  };
}

function runTestJob(job, send) {
  var textOf = function (e) {
    try {
      return e && e.message !== undefined ? String(e.message) : String(e);
    } catch (_) {
      return "an exception that cannot be shown";
    }
  };
  send({ type: "start" });
  try {
    validatePlugin(job.kind, job.code,
      function (text) { send({ type: "line", text: String(text) }); },
      function () { send({ type: "frame" }); });
    send({ type: "passed" });
  } catch (e) {
    send({ type: "failed", text: textOf(e) });
  }
}

var TEST_WORKER_SOURCE = [
  '"use strict";',
  "var PI = Math.PI;",
  "var PLUGIN_KINDS = " + JSON.stringify(PLUGIN_KINDS) + ";",
  random, clamp, lerp, fft, getMagnitudeSpectrum, getSawtoothWave, pluginFunctionNames, validatePlugin,
  runTestJob, pluginTestWorker,
  "pluginTestWorker(self);",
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
var MAX_LINE_LENGTH = 2000;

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
  var write = function (text, cls) {
    var line = document.createElement("div");
    line.textContent = text;
    if (cls) line.className = cls;
    resultWindow.appendChild(line);
    resultWindow.scrollTop = resultWindow.scrollHeight;
  };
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
        write("This browser's storage refuses the unsaved code: it is lost when the editor closes.", "failure");
      }
    };
    if (draft !== null && draft !== initialCode) {
      resultWindow.textContent = "";
      write("Your unsaved changes are back. Discard changes returns to the saved code.", "note");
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
      resultWindow.textContent = "";
      write("Running validation tests...");
      setStatus("…");
      submitButton.disabled = true;
      testButton.disabled = true;
      tested = code;
      runPluginTest(kind, code, write, function (outcome) {
        testButton.disabled = false;
        var current = tested === code;
        if (outcome.passed) {
          write(RAN_HERE_NOTE, "note");
          write("All Tests Passed!", "success");
        } else if (outcome.stopped) {
          write("Test stopped: " + outcome.stopped, "failure");
        } else {
          write("Validation Error: " + outcome.failure, "failure");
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
