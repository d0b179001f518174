// The page's background loops: state polling, the log tail and the wait for a restart. Timers
// and page visibility are passed in, so tests drive them on simulated time.

import { appendLog, type LogEntry } from "./format";

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface Visibility {
  visible(): boolean;
  // Calls `fn` whenever visibility changes; returns the unsubscribe.
  onChange(fn: () => void): () => void;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (h) => window.clearTimeout(h as number),
};

export const documentVisibility: Visibility = {
  visible: () => document.visibilityState === "visible",
  onChange: (fn) => {
    document.addEventListener("visibilitychange", fn);
    return () => document.removeEventListener("visibilitychange", fn);
  },
};

export const STATE_INTERVAL_MS = 3000;

// Asks for the state at once and then 3 s after each attempt ends, only while the page is
// visible; a page that becomes visible asks at once instead of waiting out the pause. Returns
// the stop function.
export function pollState<S>(opts: {
  fetch: () => Promise<S>;
  onState: (s: S) => void;
  onError: (err: unknown) => void;
  timers: Timers;
  visibility: Visibility;
}): () => void {
  const { timers, visibility } = opts;
  let stopped = false;
  let inFlight = false;
  let timer: unknown = null;

  const schedule = () => {
    if (!stopped) timer = timers.setTimeout(attempt, STATE_INTERVAL_MS);
  };
  function attempt() {
    timer = null;
    if (stopped) return;
    if (!visibility.visible()) {
      schedule();
      return;
    }
    inFlight = true;
    opts.fetch().then(
      (s) => {
        inFlight = false;
        if (stopped) return;
        opts.onState(s);
        schedule();
      },
      (err) => {
        inFlight = false;
        if (stopped) return;
        opts.onError(err);
        schedule();
      },
    );
  }
  const unsubscribe = visibility.onChange(() => {
    if (stopped || !visibility.visible() || inFlight) return;
    if (timer !== null) timers.clearTimeout(timer);
    attempt();
  });
  attempt();
  return () => {
    stopped = true;
    unsubscribe();
    if (timer !== null) timers.clearTimeout(timer);
  };
}

export const LOG_MAX_LINES = 500;
export const LOG_NEXT_MS = 50;
export const LOG_RETRY_MS = 1000;

// The log lines the page shows, fed by a waiting request after the newest entry seen. An
// answer with entries is followed by the next request 50 ms later; a failure, an answer whose
// entries are not a list (the server's wait ended empty) or a hidden page waits 1 s.
export class LogTail {
  private lines: LogEntry[] = [];
  private lastSeq = 0;
  private stopped = true;
  private timer: unknown = null;
  private abort: AbortController | null = null;
  private listeners = new Set<(lines: readonly LogEntry[]) => void>();

  constructor(
    private readonly fetchLogs: (after: number, signal: AbortSignal) => Promise<{ entries: unknown }>,
    private readonly timers: Timers,
    private readonly visibility: Visibility,
  ) {}

  current(): readonly LogEntry[] {
    return this.lines;
  }

  subscribe(fn: (lines: readonly LogEntry[]) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.next();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.abort?.abort();
    this.abort = null;
  }

  // Empties the list and starts counting from the beginning again.
  // A request already waiting is dropped, so nothing from before the clearing comes back.
  clear(): void {
    this.lines = [];
    this.lastSeq = 0;
    this.emit();
    if (this.stopped) return;
    this.abort?.abort();
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.next();
  }

  private emit() {
    for (const fn of this.listeners) fn(this.lines);
  }

  private later(ms: number) {
    if (!this.stopped) this.timer = this.timers.setTimeout(() => this.next(), ms);
  }

  private next() {
    this.timer = null;
    if (this.stopped) return;
    if (!this.visibility.visible()) {
      this.later(LOG_RETRY_MS);
      return;
    }
    const abort = new AbortController();
    this.abort = abort;
    this.fetchLogs(this.lastSeq, abort.signal).then(
      (answer) => {
        if (this.stopped || abort.signal.aborted) return;
        const entries = answer?.entries;
        if (!Array.isArray(entries)) {
          this.later(LOG_RETRY_MS);
          return;
        }
        if (entries.length > 0) {
          this.lines = appendLog(this.lines, entries as LogEntry[], LOG_MAX_LINES);
          this.lastSeq = (entries[entries.length - 1] as LogEntry).seq;
          this.emit();
        }
        this.later(LOG_NEXT_MS);
      },
      () => {
        if (this.stopped || abort.signal.aborted) return;
        this.later(LOG_RETRY_MS);
      },
    );
  }
}

export const RESTART_FIRST_WAIT_MS = 1500;
export const RESTART_ATTEMPTS = 40;
export const RESTART_RETRY_MS = 700;

// After a restart was accepted: give the old process time to hand over, ask for the state until
// the new one answers (at most 40 times), then reload the page whatever happened.
export async function waitForRestart(opts: {
  fetchState: () => Promise<unknown>;
  sleep: (ms: number) => Promise<void>;
  reload: () => void;
}): Promise<void> {
  await opts.sleep(RESTART_FIRST_WAIT_MS);
  for (let i = 0; i < RESTART_ATTEMPTS; i++) {
    try {
      await opts.fetchState();
      break;
    } catch {
      await opts.sleep(RESTART_RETRY_MS);
    }
  }
  opts.reload();
}
