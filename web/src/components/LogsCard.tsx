// The live log: the newest lines as they come, copy all, clear.

import { ClipboardCopy, Eraser } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { useApp } from "../context";
import { api } from "../lib/api";
import { copyLines, screenLine, type LogEntry } from "../lib/format";
import { browserTimers, documentVisibility, LogTail } from "../lib/loops";
import { Button, Card, cx } from "./ui";

const LEVEL_COLOURS: Record<string, string> = {
  debug: "text-zinc-500 dark:text-zinc-500",
  info: "text-zinc-800 dark:text-zinc-200",
  warn: "text-amber-700 dark:text-amber-400",
  error: "text-red-700 dark:text-red-400",
};

// Within this many pixels of the bottom, new lines keep the box scrolled to the end.
const STICK_PX = 80;

const tail = new LogTail((after, signal) => api.logs(after, true, signal), browserTimers, documentVisibility);

export function LogsCard() {
  const { t, fail } = useApp();
  const lines = useSyncExternalStore(
    (fn) => tail.subscribe(fn),
    () => tail.current(),
  );
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [copying, setCopying] = useState(false);
  const [clearing, setClearing] = useState(false);

  useEffect(() => {
    tail.start();
    return () => tail.stop();
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  const copyAll = async () => {
    setCopying(true);
    try {
      const { entries } = await api.logs(0, false);
      await navigator.clipboard.writeText(copyLines((entries ?? []) as LogEntry[]));
      toast.success(t.copied);
    } catch {
      toast.error(t.errorGeneric);
    } finally {
      setCopying(false);
    }
  };
  const clear = async () => {
    setClearing(true);
    try {
      await api.clearLogs();
      tail.clear();
      toast.success(t.logsCleared);
    } catch (err) {
      fail(err);
    } finally {
      setClearing(false);
    }
  };

  return (
    <Card
      labelId="logs-title"
      title={t.logsTitle}
      action={
        <>
          <Button small busy={copying} onClick={() => void copyAll()}>
            {!copying && <ClipboardCopy aria-hidden className="size-4" />}
            {t.copyLogs}
          </Button>
          <Button small busy={clearing} onClick={() => void clear()}>
            {!clearing && <Eraser aria-hidden className="size-4" />}
            {t.clearLogs}
          </Button>
        </>
      }
    >
      <div
        ref={box}
        data-testid="log-box"
        tabIndex={0}
        role="log"
        aria-labelledby="logs-title"
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
        }}
        className="h-72 overflow-auto rounded-xl bg-zinc-50 p-3 font-mono text-xs leading-relaxed ring-1 ring-zinc-200 ring-inset dark:bg-zinc-950 dark:ring-zinc-800"
      >
        {lines.length === 0 ? (
          <p className="font-sans text-sm text-zinc-500 dark:text-zinc-400">{t.noLogs}</p>
        ) : (
          lines.map((e) => (
            <div key={e.seq} className={cx("break-all whitespace-pre-wrap", LEVEL_COLOURS[e.level] ?? LEVEL_COLOURS.info)}>
              {screenLine(e)}
            </div>
          ))
        )}
      </div>
    </Card>
  );
}
