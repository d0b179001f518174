// Start at login, automatic updates and the update row; store builds leave both to the store.

import { Download, RefreshCw } from "lucide-react";
import { useState } from "react";
import { useApp } from "../context";
import { api } from "../lib/api";
import { errorText } from "../lib/errors";
import { restartAndReload } from "./ServerCard";
import { Button, Card, cx, Switch } from "./ui";

type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "available"; latest: string }
  | { kind: "restarting"; latest: string }
  | { kind: "failed"; text: string; latest?: string };

function UpdateRow({ version }: { version: string }) {
  const { t } = useApp();
  const [u, setU] = useState<UpdateState>({ kind: "idle" });

  const check = async () => {
    setU({ kind: "checking" });
    try {
      const info = await api.checkUpdate();
      setU(info.available ? { kind: "available", latest: info.latest } : { kind: "upToDate" });
    } catch {
      setU({ kind: "failed", text: t.updateFailed });
    }
  };
  // A refused install says why and offers the update again.
  const install = async (latest: string) => {
    setU({ kind: "restarting", latest });
    try {
      await restartAndReload(api.applyUpdate);
    } catch (err) {
      setU({ kind: "failed", text: errorText(err, t), latest });
    }
  };

  let line: string | null = null;
  if (u.kind === "upToDate") line = t.updateUpToDate;
  if (u.kind === "available") line = `${t.updateAvailable} v${u.latest}`;
  if (u.kind === "restarting") line = t.updateRestarting;
  if (u.kind === "failed") line = u.text;
  const offer = u.kind === "available" || u.kind === "restarting" || (u.kind === "failed" && u.latest !== undefined);

  return (
    <div className="flex flex-col gap-3 py-4 sm:flex-row sm:items-center sm:justify-between">
      <div className="min-w-0">
        <div id="update-title" className="text-sm font-medium">
          {t.updateCheck} · v{version}
        </div>
        <p
          role="status"
          data-testid="update-line"
          className={cx(
            "mt-0.5 min-h-5 text-sm",
            u.kind === "failed" ? "text-red-700 dark:text-red-400" : "text-zinc-600 dark:text-zinc-400",
          )}
        >
          {line}
        </p>
      </div>
      {offer ? (
        <Button
          variant="primary"
          busy={u.kind === "restarting"}
          onClick={() => {
            if ((u.kind === "available" || u.kind === "failed") && u.latest !== undefined) void install(u.latest);
          }}
        >
          {u.kind !== "restarting" && <Download aria-hidden className="size-4" />}
          {t.updateNow}
        </Button>
      ) : (
        <Button busy={u.kind === "checking"} onClick={() => void check()}>
          {u.kind !== "checking" && <RefreshCw aria-hidden className="size-4" />}
          {t.updateCheck}
        </Button>
      )}
    </div>
  );
}

function SettingSwitch(props: { id: string; label: string; description?: string; member: "startAtLogin" | "autoUpdate" }) {
  const { state, mutate } = useApp();
  // The value asked for while its request runs; the switch is disabled meanwhile.
  const [pending, setPending] = useState<boolean | null>(null);
  if (!state) return null;
  const value = pending ?? state.settings[props.member];
  const flip = async (checked: boolean) => {
    setPending(checked);
    await mutate(() => api.patchSettings({ [props.member]: checked }));
    setPending(null);
  };
  return (
    <div className="flex items-center justify-between gap-4 py-4">
      <div className="min-w-0">
        <div id={props.id} className="text-sm font-medium">
          {props.label}
        </div>
        {props.description && (
          <p id={props.id + "-desc"} className="mt-0.5 text-sm text-zinc-600 dark:text-zinc-400">
            {props.description}
          </p>
        )}
      </div>
      <Switch
        checked={value}
        disabled={pending !== null}
        onChange={(c) => void flip(c)}
        labelId={props.id}
        descriptionId={props.description ? props.id + "-desc" : undefined}
      />
    </div>
  );
}

export function GeneralCard() {
  const { t, state } = useApp();
  if (!state) return null;
  if (state.status.flavor === "store") {
    return (
      <Card labelId="general-title" title={t.generalTitle}>
        <p data-testid="store-managed" className="text-sm text-zinc-600 dark:text-zinc-400">
          {t.storeManaged} · v{state.status.version}
        </p>
      </Card>
    );
  }
  return (
    <Card labelId="general-title" title={t.generalTitle}>
      <div className="-my-4 divide-y divide-zinc-200 dark:divide-zinc-800">
        <SettingSwitch id="start-at-login" label={t.startAtLogin} member="startAtLogin" />
        <SettingSwitch id="auto-update" label={t.autoUpdate} description={t.autoUpdateDesc} member="autoUpdate" />
        <UpdateRow version={state.status.version} />
      </div>
    </Card>
  );
}
