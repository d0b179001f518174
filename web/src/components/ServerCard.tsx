// The server card: restart, where the app finds the server, its name, uptime and version.

import { Check, Copy, Pencil, RotateCw } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { toast } from "sonner";
import { useApp } from "../context";
import { api } from "../lib/api";
import { formatUptime, parsePort } from "../lib/format";
import { fill } from "../lib/lang";
import { waitForRestart } from "../lib/loops";
import { Button, Card, FIELD, IconButton } from "./ui";

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Restarting hands the ports to a new copy of the server; the page reloads once it answers.
export async function restartAndReload(start: () => Promise<unknown>): Promise<void> {
  await start();
  await waitForRestart({ fetchState: api.state, sleep, reload: () => window.location.reload() });
}

function CopyButton({ text, label }: { text: string; label: string }) {
  const { t, fail } = useApp();
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const id = setTimeout(() => setDone(false), 1500);
    return () => clearTimeout(id);
  }, [done]);
  return (
    <IconButton
      label={done ? t.copied : `${t.copy}: ${label}`}
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text);
          setDone(true);
        } catch (err) {
          fail(err);
        }
      }}
    >
      {done ? <Check aria-hidden className="size-4 text-emerald-600" /> : <Copy aria-hidden className="size-4" />}
    </IconButton>
  );
}


function PortEditor({ configured, onDone }: { configured: number; onDone: () => void }) {
  const { t, mutate } = useApp();
  const [text, setText] = useState(String(configured));
  const [busy, setBusy] = useState(false);
  const finished = useRef(false);
  // Enter keeps the field open on a bad value so it can be corrected; leaving the field gives
  // up and shows the stored port again.
  const commit = async (leaving: boolean) => {
    if (finished.current) return;
    const port = parsePort(text);
    if (port === null) {
      toast.error(t.portInvalid);
      if (leaving) {
        finished.current = true;
        onDone();
      }
      return;
    }
    finished.current = true;
    if (port !== configured) {
      setBusy(true);
      await mutate(() => api.patchSettings({ mediaPort: port }));
      setBusy(false);
    }
    onDone();
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void commit(false);
    } else if (e.key === "Escape") {
      e.preventDefault();
      finished.current = true;
      onDone();
    }
  };
  return (
    <input
      autoFocus
      aria-label={t.portLabel}
      inputMode="numeric"
      className={FIELD + " w-28 font-mono tabular-nums"}
      value={text}
      disabled={busy}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={onKey}
      onBlur={() => void commit(true)}
    />
  );
}

function NameField({ name }: { name: string }) {
  const { mutate } = useApp();
  const [text, setText] = useState(name);
  const [focused, setFocused] = useState(false);
  useEffect(() => {
    if (!focused) setText(name);
  }, [name, focused]);
  const commit = () => {
    const trimmed = text.trim();
    if (trimmed !== "" && trimmed !== name) {
      void mutate(() => api.patchSettings({ serverName: trimmed }));
    } else {
      setText(name);
    }
  };
  return (
    <input
      id="server-name"
      aria-describedby="server-name-desc"
      className={FIELD + " sm:max-w-xs"}
      value={text}
      onFocus={() => setFocused(true)}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        setFocused(false);
        commit();
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          e.currentTarget.blur();
        } else if (e.key === "Escape") {
          e.preventDefault();
          setText(name);
          setFocused(false);
          // leave the field without committing: the text is the stored name again
          requestAnimationFrame(() => (document.activeElement as HTMLElement | null)?.blur());
        }
      }}
    />
  );
}

function Row({ label, children, id }: { label: string; children: React.ReactNode; id?: string }) {
  return (
    <div className="grid grid-cols-1 gap-1 py-3 sm:grid-cols-[10rem_1fr] sm:items-center sm:gap-4">
      <dt id={id} className="text-sm text-zinc-600 dark:text-zinc-400">
        {label}
      </dt>
      <dd className="min-w-0 text-sm">{children}</dd>
    </div>
  );
}

export function ServerCard() {
  const { t, lang, state } = useApp();
  const [restarting, setRestarting] = useState(false);
  const [editing, setEditing] = useState(false);
  if (!state) return null;
  const { status, settings } = state;
  const address = status.lanIPs[0] ?? "—";
  const portInUse = status.mediaPort !== 0 ? status.mediaPort : settings.mediaPort;
  const others = status.lanIPs.slice(1);
  const restart = async () => {
    setRestarting(true);
    try {
      await restartAndReload(api.restart);
    } catch {
      setRestarting(false);
      toast.error(t.errorGeneric);
    }
  };
  return (
    <Card
      labelId="server-title"
      title={t.serverTitle}
      action={
        <Button onClick={restart} busy={restarting}>
          {!restarting && <RotateCw aria-hidden className="size-4" />}
          {restarting ? t.serverRestarting : t.restartServer}
        </Button>
      }
    >
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
        <div className="rounded-xl bg-zinc-50 p-4 ring-1 ring-zinc-200 ring-inset dark:bg-zinc-950/60 dark:ring-zinc-800">
          <div className="text-xs font-medium tracking-wide text-zinc-500 uppercase dark:text-zinc-400">{t.addressLabel}</div>
          <div className="mt-1 flex items-center justify-between gap-2">
            <span data-testid="address" className="truncate font-mono text-lg font-semibold tabular-nums">
              {address}
            </span>
            {status.lanIPs.length > 0 && <CopyButton text={address} label={t.addressLabel} />}
          </div>
        </div>
        <div className="rounded-xl bg-zinc-50 p-4 ring-1 ring-zinc-200 ring-inset dark:bg-zinc-950/60 dark:ring-zinc-800">
          <div className="text-xs font-medium tracking-wide text-zinc-500 uppercase dark:text-zinc-400">{t.portLabel}</div>
          <div className="mt-1 flex min-h-8 items-center justify-between gap-2">
            {editing ? (
              <PortEditor configured={settings.mediaPort} onDone={() => setEditing(false)} />
            ) : (
              <span data-testid="port" className="font-mono text-lg font-semibold tabular-nums">
                {portInUse}
              </span>
            )}
            {!editing && (
              <span className="flex items-center">
                <CopyButton text={String(portInUse)} label={t.portLabel} />
                <IconButton label={t.editPort} onClick={() => setEditing(true)}>
                  <Pencil aria-hidden className="size-4" />
                </IconButton>
              </span>
            )}
          </div>
        </div>
      </div>
      <p data-testid="port-hint" className="mt-3 text-sm text-zinc-600 dark:text-zinc-400">
        {portInUse === settings.mediaPort
          ? t.ipHint
          : fill(t.portTakenHint, { wanted: settings.mediaPort, used: portInUse })}
      </p>
      <dl className="mt-2 divide-y divide-zinc-200 dark:divide-zinc-800">
        <div className="grid grid-cols-1 gap-1.5 py-3 sm:grid-cols-[10rem_1fr] sm:items-start sm:gap-4">
          <dt className="pt-2 text-sm text-zinc-600 dark:text-zinc-400">
            <label htmlFor="server-name">{t.serverName}</label>
          </dt>
          <dd className="min-w-0">
            <NameField name={settings.serverName} />
            <p id="server-name-desc" className="mt-1.5 text-xs text-zinc-500 dark:text-zinc-400">
              {t.serverNameDesc}
            </p>
          </dd>
        </div>
        <Row label={t.otherIPs}>
          <span className="font-mono whitespace-pre-wrap tabular-nums">{others.length > 0 ? others.join("  ") : "—"}</span>
        </Row>
        {status.running && (
          <Row label={t.uptime}>
            <span data-testid="uptime" className="tabular-nums">
              {formatUptime(status.uptimeSec, lang)}
            </span>
          </Row>
        )}
        <Row label={t.version}>
          <span className="tabular-nums">{status.version}</span>
        </Row>
      </dl>
    </Card>
  );
}
