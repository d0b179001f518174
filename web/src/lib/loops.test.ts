import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LogTail, pollState, waitForRestart, type Timers, type Visibility } from "./loops";

const timers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

function fakeVisibility(visible = true) {
  const listeners = new Set<() => void>();
  const v: Visibility & { set(visible: boolean): void } = {
    visible: () => visible,
    onChange: (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    set(next) {
      visible = next;
      for (const fn of listeners) fn();
    },
  };
  return v;
}

// A request the test answers when it wants to.
function pending<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("pollState", () => {
  it("asks at once, then 3 s after each attempt ends", async () => {
    const fetch = vi.fn(async () => "s");
    const onState = vi.fn();
    const stop = pollState({ fetch, onState, onError: vi.fn(), timers, visibility: fakeVisibility() });
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2999);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(onState).toHaveBeenCalledWith("s");
    stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it("waits for a slow answer before counting the pause", async () => {
    const answers = [pending<string>(), pending<string>()];
    let n = 0;
    const fetch = vi.fn(() => answers[n++].promise);
    const onError = vi.fn();
    const stop = pollState({ fetch, onState: vi.fn(), onError, timers, visibility: fakeVisibility() });
    await vi.advanceTimersByTimeAsync(10000);
    expect(fetch).toHaveBeenCalledTimes(1);
    answers[0].reject(new Error("down"));
    await vi.advanceTimersByTimeAsync(0);
    expect(onError).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetch).toHaveBeenCalledTimes(2);
    stop();
  });

  it("asks nothing while hidden and asks at once on becoming visible", async () => {
    const vis = fakeVisibility(false);
    const fetch = vi.fn(async () => "s");
    const stop = pollState({ fetch, onState: vi.fn(), onError: vi.fn(), timers, visibility: vis });
    await vi.advanceTimersByTimeAsync(30000);
    expect(fetch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    vis.set(true);
    expect(fetch).toHaveBeenCalledTimes(1);
    // the attempt that was pending is gone: the next one is 3 s after this one
    await vi.advanceTimersByTimeAsync(2999);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(2);
    stop();
  });
});

describe("LogTail", () => {
  const entry = (seq: number) => ({ seq, ts: "2026-12-18T00:00:00Z", level: "info", msg: `m${seq}` });

  it("follows the newest entry and pauses after empty waits and failures", async () => {
    const afters: number[] = [];
    const script: (() => Promise<{ entries: unknown }>)[] = [
      async () => ({ entries: [entry(1), entry(2)] }),
      async () => ({ entries: null }),
      async () => {
        throw new Error("down");
      },
      async () => ({ entries: [entry(3)] }),
    ];
    const tail = new LogTail(
      async (after) => {
        afters.push(after);
        const next = script.shift();
        return next ? next() : new Promise(() => {});
      },
      timers,
      fakeVisibility(),
    );
    tail.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(tail.current().map((e) => e.seq)).toEqual([1, 2]);
    await vi.advanceTimersByTimeAsync(50);
    expect(afters).toEqual([0, 2]);
    // null entries: a second's pause
    await vi.advanceTimersByTimeAsync(999);
    expect(afters).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(afters).toEqual([0, 2, 2]);
    // a failure: another second
    await vi.advanceTimersByTimeAsync(1000);
    expect(afters).toEqual([0, 2, 2, 2]);
    expect(tail.current().map((e) => e.seq)).toEqual([1, 2, 3]);
    tail.stop();
  });

  it("makes no request while hidden", async () => {
    const vis = fakeVisibility(false);
    const fetch = vi.fn(async () => ({ entries: [] }));
    const tail = new LogTail(fetch, timers, vis);
    tail.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch).not.toHaveBeenCalled();
    vis.set(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetch).toHaveBeenCalled();
    tail.stop();
  });

  it("starts again from the beginning after clearing, dropping a waiting answer", async () => {
    const waits: { after: number; answer: ReturnType<typeof pending<{ entries: unknown }>> }[] = [];
    const tail = new LogTail(
      (after) => {
        const answer = pending<{ entries: unknown }>();
        waits.push({ after, answer });
        return answer.promise;
      },
      timers,
      fakeVisibility(),
    );
    tail.start();
    waits[0].answer.resolve({ entries: [entry(40)] });
    await vi.advanceTimersByTimeAsync(50);
    expect(waits[1].after).toBe(40);
    tail.clear();
    expect(tail.current()).toEqual([]);
    expect(waits[2].after).toBe(0);
    // the wait from before the clearing answers late: it is ignored
    waits[1].answer.resolve({ entries: [entry(41)] });
    await vi.advanceTimersByTimeAsync(0);
    expect(tail.current()).toEqual([]);
    waits[2].answer.resolve({ entries: [entry(42)] });
    await vi.advanceTimersByTimeAsync(0);
    expect(tail.current().map((e) => e.seq)).toEqual([42]);
    tail.stop();
  });
});

describe("waitForRestart", () => {
  it("stops asking at the first answer and reloads", async () => {
    const slept: number[] = [];
    let calls = 0;
    const reload = vi.fn();
    await waitForRestart({
      fetchState: async () => {
        if (++calls < 3) throw new Error("down");
      },
      sleep: async (ms) => {
        slept.push(ms);
      },
      reload,
    });
    expect(calls).toBe(3);
    expect(slept).toEqual([1500, 700, 700]);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("reloads after 40 failed attempts", async () => {
    let calls = 0;
    const reload = vi.fn();
    await waitForRestart({
      fetchState: async () => {
        calls++;
        throw new Error("down");
      },
      sleep: async () => {},
      reload,
    });
    expect(calls).toBe(40);
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
