// Sizes, durations and log lines as the page shows them.

import type { Lang } from "./lang";

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

// "0 B" for anything that is not a finite, non-negative number; whole bytes below 1 KB, one
// decimal above ("1.5 KB", "3.0 GB").
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "0 B";
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

const JA_UNITS = { day: "日", hour: "時間", minute: "分", second: "秒" } as const;
type Unit = keyof typeof JA_UNITS;

function unitPart(value: number, unit: Unit, lang: Lang): string {
  if (lang === "ja") return `${value}${JA_UNITS[unit]}`;
  return new Intl.NumberFormat(lang, { style: "unit", unit, unitDisplay: "narrow" }).format(value);
}

// Whole seconds as days, hours, minutes and seconds: days and hours when there are any, minutes
// below a day once there are hours or minutes, seconds only under a minute.
export function formatUptime(totalSeconds: number, lang: Lang): string {
  const s = Number.isFinite(totalSeconds) && totalSeconds > 0 ? Math.floor(totalSeconds) : 0;
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  const parts: string[] = [];
  if (days > 0) parts.push(unitPart(days, "day", lang));
  if (hours > 0) parts.push(unitPart(hours, "hour", lang));
  if (days === 0 && (minutes > 0 || hours > 0)) parts.push(unitPart(minutes, "minute", lang));
  if (days === 0 && hours === 0 && minutes === 0) parts.push(unitPart(seconds, "second", lang));
  return parts.join(" ");
}

// One entry of the server's log.
export interface LogEntry {
  seq: number;
  ts: string;
  level: string;
  msg: string;
}

const two = (n: number) => String(n).padStart(2, "0");

// The entry as the log box shows it: local "HH:MM:SS.mmm [level] message". A time the browser
// cannot read is shown as it came.
export function screenLine(e: LogEntry): string {
  const d = new Date(e.ts);
  const time = Number.isNaN(d.getTime())
    ? e.ts
    : `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(
        d.getMilliseconds(),
      ).padStart(3, "0")}`;
  return `${time} [${e.level}] ${e.msg}`;
}

const RFC3339 = /^(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;

// The entry's time for copying: its own text with exactly three digits of fraction and its zone
// kept; a time of another shape is written in UTC with milliseconds when it can be read, and
// left as it is otherwise.
export function copyTime(ts: string): string {
  const m = RFC3339.exec(ts);
  if (m) return `${m[1]}.${(m[2] ?? "").slice(0, 3).padEnd(3, "0")}${m[3]}`;
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? ts : d.toISOString();
}

export function copyLines(entries: readonly LogEntry[]): string {
  return entries.map((e) => `${copyTime(e.ts)} [${e.level}] ${e.msg}`).join("\n");
}

// The log box's lines after `incoming` arrived: oldest first, at most `max`.
export function appendLog(lines: readonly LogEntry[], incoming: readonly LogEntry[], max = 500): LogEntry[] {
  const all = lines.concat(incoming);
  return all.length > max ? all.slice(all.length - max) : all;
}

// A port typed by the user, or null when it is not a whole number from 1 to 65535.
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

// What the PIN field keeps of typed text: digits only, at most eight.
export function pinDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 8);
}
