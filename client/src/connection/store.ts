// A value that views follow: set it, and every subscribed view renders again.
import { useEffect, useState } from "preact/hooks";

export class Store<T> {
  private listeners = new Set<(value: T) => void>();
  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(value: T): void {
    this.value = value;
    for (const listener of [...this.listeners]) listener(value);
  }

  update(change: (value: T) => T): void {
    this.set(change(this.value));
  }

  subscribe(listener: (value: T) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export function useStore<T>(store: Store<T>): T {
  const [value, setValue] = useState(store.get());
  useEffect(() => {
    setValue(store.get());
    return store.subscribe(setValue);
  }, [store]);
  return value;
}

// A store kept in this tab's sessionStorage under `key`, so a view switch or
// a reload of the tab forgets nothing; `read` checks what was stored and
// answers null for anything it does not take.
export function tabStore<T>(key: string, initial: T, read: (saved: unknown) => T | null): Store<T> {
  let start = initial;
  try {
    const raw = sessionStorage.getItem(key);
    if (raw !== null) start = read(JSON.parse(raw)) ?? initial;
  } catch {
    // Unreadable or no storage: start afresh.
  }
  const store = new Store<T>(start);
  store.subscribe((value) => {
    try {
      sessionStorage.setItem(key, JSON.stringify(value));
    } catch {
      // No storage: the value still lasts while the page does.
    }
  });
  return store;
}

// A store the tabs of this browser share: kept in each tab's sessionStorage
// under `key` (a reload forgets nothing) and told to the other tabs, where
// the later change wins. A new tab (or a reloaded one) asks the others what
// they hold. `read` turns whatever is stored or told into a value, field by
// field: a bad entry reads as nothing set.
export function sharedStore<T>(key: string, read: (saved: unknown) => T): Store<T> {
  // When the value last changed, here or in another tab.
  let changedAt = 0;
  let start = read(undefined);
  try {
    const saved = JSON.parse(sessionStorage.getItem(key) ?? "null") as { value?: unknown; changedAt?: unknown } | null;
    if (saved && typeof saved.changedAt === "number") {
      changedAt = saved.changedAt;
      start = read(saved.value);
    }
  } catch {
    // Unreadable or no storage: start afresh.
  }
  const store = new Store<T>(start);
  const tabs = typeof BroadcastChannel === "function" ? new BroadcastChannel(key) : null;
  let told = false;
  store.subscribe((value) => {
    if (!told) changedAt = Date.now();
    try {
      sessionStorage.setItem(key, JSON.stringify({ value, changedAt }));
    } catch {
      // No storage: the value still lasts while the page does.
    }
    if (!told) tabs?.postMessage({ value, changedAt });
  });
  if (tabs) {
    tabs.onmessage = (event: MessageEvent) => {
      const data = event.data as { ask?: boolean; value?: unknown; changedAt?: unknown } | null;
      if (data?.ask) return tabs.postMessage({ value: store.get(), changedAt });
      if (typeof data?.changedAt !== "number" || data.changedAt <= changedAt) return;
      changedAt = data.changedAt;
      told = true;
      try {
        store.set(read(data.value));
      } finally {
        told = false;
      }
    };
    tabs.postMessage({ ask: true });
  }
  return store;
}
