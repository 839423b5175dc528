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
