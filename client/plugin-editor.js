// The plugin editor shared by the effect and transformation pages: it builds
// the page, checks the script the way the server will use it, and hands it to
// the page around it.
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
  },
  transformation: {
    prefix: "Transformation",
    label: "Transformation",
    noun: "Transformations",
    submitType: "submit_transformation",
    applyName: "applyTransformation",
    applySignature: "applyTransformation(frames, parameters)",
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
    '    <span id="hint"></span>' +
    '  </div>' +
    '  <pre id="result-window">Ready to test...</pre>' +
    '</div>';
  document.getElementById("hint").textContent = hint;
}

// Runs the checks on `code`; `write(text, cls)` shows one line. Throws the
// first failure.
function validatePlugin(kind, code, write) {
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
    var out = plugin[names[5]](getSawtoothWave(4096), defaults);
    if (!(out instanceof Float32Array) && !Array.isArray(out))
      throw new Error("applyParametersToFrame must return a Float32Array or Array");
    if (out.length !== 4096) throw new Error("applyParametersToFrame must return length 4096, got " + out.length);
  } else {
    write("Testing applyTransformation...");
    var result = plugin[names[5]]([getSawtoothWave(4096), getSawtoothWave(4096)], defaults);
    if (!(result instanceof Float32Array || Array.isArray(result)) || result.length !== 4096)
      throw new Error("applyTransformation must return a Float32Array or Array of length 4096");
    write("  frame: OK");
  }
}

// The checks above run in this page; the engine runs a plugin with no page at all.
var RAN_HERE_NOTE =
  "Ran in this browser. The engine runs plugins without a page (no document, no window): " +
  "a plugin that reads them passes here and falls back to its input frame in the engine.";

function startPluginEditor(kind, initialCode) {
  buildEditorMarkup(kind);
  var kindInfo = PLUGIN_KINDS[kind];
  var resultWindow = document.getElementById("result-window");
  var statusIcon = document.getElementById("status-icon");
  var testButton = document.getElementById("test-btn");
  var submitButton = document.getElementById("submit-btn");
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

  require.config({ paths: { vs: "/monaco/vs" } });
  require(["vs/editor/editor.main"], function () {
    monaco.languages.typescript.javascriptDefaults.addExtraLib(PLUGIN_GLOBALS_DTS, "globals.d.ts");
    var editor = monaco.editor.create(document.getElementById("container"), {
      value: initialCode,
      language: "javascript",
      theme: "vs-dark",
      automaticLayout: true,
    });
    window.pluginEditor = editor;  // lets a test driver read the text
    editor.onDidChangeModelContent(function () {
      tellParent({ type: "code_change", code: editor.getValue() });
      setStatus("");
      submitButton.disabled = true;
    });
    testButton.addEventListener("click", function () {
      resultWindow.textContent = "";
      write("Running validation tests...");
      try {
        validatePlugin(kind, editor.getValue(), write);
        write(RAN_HERE_NOTE, "note");
        write("All Tests Passed!", "success");
        setStatus("✓", "success");
        submitButton.disabled = false;
      } catch (e) {
        write("Validation Error: " + (e && e.message !== undefined ? e.message : String(e)), "failure");
        setStatus("✗", "failure");
        submitButton.disabled = true;
      }
    });
    submitButton.addEventListener("click", function () {
      tellParent({ type: kindInfo.submitType, code: editor.getValue() });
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
