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
void call(insertLog, { message: "client started" });
