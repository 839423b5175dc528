// Whether the engine can be heard: with no audio output device it sends no
// performance report, and a note it answers "AUDIO_DEVICE_ERROR" while no
// reports arrive says so at once.
import { Store } from "./store";

export const NO_OUTPUT_NOTICE = "The engine has no audio output device: nothing can be heard";

// True once the page has learned there is no output; reports arriving clear it.
export const noOutputStore = new Store<boolean>(false);
// False until the page has learned either way (a first report, or none for a
// while): a new page does not claim a note is heard before it knows.
export const outputKnownStore = new Store<boolean>(false);
const known = () => {
  if (!outputKnownStore.get()) outputKnownStore.set(true);
};

// Whether performance reports are arriving: while they are, the engine has an
// output, whatever a note's answer says (it answers every note
// "AUDIO_DEVICE_ERROR", output or not).
let reporting = false;

export function reportsArriving(on: boolean): void {
  reporting = on;
  known();
  if (on && noOutputStore.get()) noOutputStore.set(false);
  if (!on) noOutputStore.set(true);
}

export function answeredNoDevice(): void {
  if (reporting) return;
  noOutputStore.set(true);
  known();
}
