// Whether the engine can be heard: it answers a note with "AUDIO_DEVICE_ERROR"
// and sends no performance report when it has no audio output device.
import { Store } from "./store";

export const NO_OUTPUT_NOTICE = "The engine has no audio output device: nothing can be heard";

// True once the page has learned there is no output; reports arriving clear it.
export const noOutputStore = new Store<boolean>(false);
