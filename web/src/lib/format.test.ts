import { beforeAll, describe, expect, it } from "vitest";
import { appendLog, copyLines, copyTime, formatBytes, formatUptime, parsePort, pinDigits, screenLine } from "./format";

beforeAll(() => {
  // Screen lines are local time; a zone away from UTC shows that they are.
  process.env.TZ = "Asia/Tokyo";
});

describe("formatBytes", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [-1, "0 B"],
    [NaN, "0 B"],
    [Infinity, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1.5 * 1024 ** 3, "1.5 GB"],
    [1024 ** 4 * 2, "2.0 TB"],
    [1024 ** 5, "1024.0 TB"],
  ];
  for (const [n, want] of cases) {
    it(`${n} -> ${want}`, () => expect(formatBytes(n)).toBe(want));
  }
});

describe("formatUptime", () => {
  const day = 86400;
  const cases: { secs: number; en: string; ja: string }[] = [
    { secs: day + 3600 + 60, en: "1d 1h", ja: "1日 1時間" },
    { secs: 3600, en: "1h 0m", ja: "1時間 0分" },
    { secs: 59, en: "59s", ja: "59秒" },
    { secs: 0, en: "0s", ja: "0秒" },
    { secs: -5, en: "0s", ja: "0秒" },
    { secs: 61, en: "1m", ja: "1分" },
    { secs: 2 * day + 59, en: "2d", ja: "2日" },
    { secs: 3 * 3600 + 5 * 60 + 9, en: "3h 5m", ja: "3時間 5分" },
    { secs: 90.9, en: "1m", ja: "1分" },
  ];
  for (const c of cases) {
    it(`${c.secs} s`, () => {
      expect(formatUptime(c.secs, "en")).toBe(c.en);
      expect(formatUptime(c.secs, "ja")).toBe(c.ja);
    });
  }
  it("uses the language's own units", () => {
    expect(formatUptime(day + 3600, "ko")).toBe("1일 1시간");
    expect(formatUptime(59, "zh-Hans")).toBe("59秒");
  });
});

describe("log lines", () => {
  const entry = { seq: 7, ts: "2026-12-18T00:05:03.123456789Z", level: "warn", msg: "disk is slow [cause=io]" };

  it("shows local time with milliseconds on screen", () => {
    expect(screenLine(entry)).toBe("09:05:03.123 [warn] disk is slow [cause=io]");
  });

  it("shows an unreadable time as it came", () => {
    expect(screenLine({ ...entry, ts: "yesterday" })).toBe("yesterday [warn] disk is slow [cause=io]");
  });

  const times: [string, string][] = [
    ["2026-12-18T09:05:03.123456789+09:00", "2026-12-18T09:05:03.123+09:00"],
    ["2026-12-18T09:05:03+09:00", "2026-12-18T09:05:03.000+09:00"],
    ["2026-12-18T00:05:03.5Z", "2026-12-18T00:05:03.500Z"],
    ["2026-12-18T00:05:03.120-05:30", "2026-12-18T00:05:03.120-05:30"],
    ["Fri, 18 Dec 2026 00:05:03 GMT", "2026-12-18T00:05:03.000Z"],
    ["not a time", "not a time"],
  ];
  for (const [ts, want] of times) {
    it(`copies ${ts}`, () => expect(copyTime(ts)).toBe(want));
  }

  it("joins copied lines with line feeds", () => {
    expect(copyLines([entry, { ...entry, seq: 8, level: "info", msg: "ok" }])).toBe(
      "2026-12-18T00:05:03.123Z [warn] disk is slow [cause=io]\n2026-12-18T00:05:03.123Z [info] ok",
    );
  });

  it("keeps the newest 500 lines", () => {
    const mk = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) => ({ seq: from + i, ts: entry.ts, level: "info", msg: "m" }));
    const lines = appendLog(mk(1, 450), mk(451, 150));
    expect(lines).toHaveLength(500);
    expect(lines[0].seq).toBe(101);
    expect(lines[499].seq).toBe(600);
    expect(appendLog(mk(1, 3), mk(4, 2)).map((e) => e.seq)).toEqual([1, 2, 3, 4, 5]);
  });
});

describe("parsePort", () => {
  const cases: [string, number | null][] = [
    ["9777", 9777],
    [" 8080 ", 8080],
    ["1", 1],
    ["65535", 65535],
    ["0", null],
    ["65536", null],
    ["80.5", null],
    ["80.0", null],
    ["1e3", null],
    ["-1", null],
    ["", null],
    ["port", null],
  ];
  for (const [text, want] of cases) {
    it(JSON.stringify(text), () => expect(parsePort(text)).toBe(want));
  }
});

it("keeps only the first eight digits of a PIN", () => {
  expect(pinDigits("12a3-4")).toBe("1234");
  expect(pinDigits("1234567890")).toBe("12345678");
  expect(pinDigits("１２３４")).toBe("");
});
