// A WebSocket to one of the engine's channels that comes back by itself: after
// a close it tries again with a growing pause, and reports where it stands.

export type ChannelStatus = "connecting" | "live" | "reconnecting";

export const FIRST_RETRY_MS = 250;
export const LONGEST_RETRY_MS = 4000;

export interface ChannelHandlers {
  onText(text: string): void;
  onStatus(status: ChannelStatus): void;
}

export function channelUrl(path: string): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}${path}`;
}

export class ReconnectingSocket {
  private socket: WebSocket | null = null;
  private retryMs = FIRST_RETRY_MS;
  private timer: number | undefined;
  private stopped = false;

  constructor(
    private readonly path: string,
    private readonly handlers: ChannelHandlers,
  ) {}

  start(): void {
    this.stopped = false;
    this.handlers.onStatus("connecting");
    this.open();
  }

  stop(): void {
    this.stopped = true;
    window.clearTimeout(this.timer);
    this.socket?.close();
    this.socket = null;
  }

  private open(): void {
    const socket = new WebSocket(channelUrl(this.path));
    this.socket = socket;
    socket.onopen = () => {
      this.retryMs = FIRST_RETRY_MS;
      this.handlers.onStatus("live");
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") this.handlers.onText(event.data);
    };
    // An error is always followed by a close; the close decides.
    socket.onclose = () => {
      if (this.socket !== socket || this.stopped) return;
      this.socket = null;
      this.handlers.onStatus("reconnecting");
      this.timer = window.setTimeout(() => this.open(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, LONGEST_RETRY_MS);
    };
  }
}
