// The password every device must sign in with, if one is set.

import { ShieldCheck, ShieldOff } from "lucide-react";
import { useState } from "react";
import { useApp } from "../context";
import { api } from "../lib/api";
import { Badge, Button, Card, Confirm, FIELD } from "./ui";

export function SecurityCard() {
  const { t, state, mutate } = useApp();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  if (!state) return null;
  const isSet = state.settings.passwordSet;

  const save = async () => {
    if (password === "" || busy) return;
    setBusy(true);
    const ok = await mutate(() => api.setPassword(password), "passwordSaved");
    setBusy(false);
    if (ok) setPassword("");
  };
  const clear = async () => {
    setClearing(true);
    const ok = await mutate(() => api.setPassword(""), "passwordCleared");
    setClearing(false);
    if (ok) setConfirming(false);
  };

  return (
    <Card
      labelId="security-title"
      title={t.securityTitle}
      description={t.securityDesc}
      action={
        isSet ? (
          <Badge tone="green">
            <ShieldCheck aria-hidden className="size-3.5" />
            {t.passwordSetBadge}
          </Badge>
        ) : (
          <Badge tone="neutral">
            <ShieldOff aria-hidden className="size-3.5" />
            {t.passwordNotSetBadge}
          </Badge>
        )
      }
    >
      <form
        className="flex flex-col gap-2 sm:flex-row"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {/* password managers file a new password under a user name; the server has none */}
        <input type="text" autoComplete="username" value="Lumadora Server" readOnly hidden />
        <input
          type="password"
          autoComplete="new-password"
          aria-label={t.newPasswordPlaceholder}
          placeholder={t.newPasswordPlaceholder}
          className={FIELD + " sm:max-w-xs"}
          value={password}
          disabled={busy}
          onChange={(e) => setPassword(e.target.value)}
        />
        <div className="flex gap-2">
          <Button type="submit" variant="primary" busy={busy} disabled={password === ""}>
            {isSet ? t.changePassword : t.setPassword}
          </Button>
          {isSet && (
            <Button
              variant="ghost"
              className="text-red-700 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-950"
              onClick={() => setConfirming(true)}
            >
              {t.clearPassword}
            </Button>
          )}
        </div>
      </form>
      <Confirm
        open={confirming}
        onOpenChange={setConfirming}
        title={t.clearPasswordTitle}
        description={t.clearPasswordDesc}
        confirmLabel={t.clearPassword}
        cancelLabel={t.cancel}
        busy={clearing}
        onConfirm={() => void clear()}
      />
    </Card>
  );
}
