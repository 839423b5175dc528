import { render } from "preact";
import "./app.css";
import { App } from "./App";
import { startLive } from "./connection/live";
import { call } from "./connection/request";
import { insertLog } from "./messages/log";
import { installComputerKeyboard } from "./play/player";

startLive();
installComputerKeyboard();
render(<App />, document.getElementById("app")!);
// The header as rendered: lets a test that cannot read the DOM (the native
// window) see which page came up.
const title = document.querySelector(".top-bar h1")?.textContent ?? "";
void call(insertLog, { message: `client started, showing "${title}"` });
