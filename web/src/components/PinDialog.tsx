// Sets, changes or removes a folder's PIN.

import { useEffect, useState } from "react";
import { useApp } from "../context";
import { api, type Folder } from "../lib/api";
import { pinDigits } from "../lib/format";
import { fill } from "../lib/lang";
import { Button, FIELD, Modal } from "./ui";

// The oldest client app that asks for folder PINs; older ones hide protected folders.
const PIN_MIN_CLIENT_VERSION = "1.0.6";

export function PinDialog({ folder, onClose }: { folder: Folder | null; onClose: () => void }) {
  const { t, mutate } = useApp();
  const [pin, setPin] = useState("");
  const [busy, setBusy] = useState<"save" | "clear" | null>(null);
  // The folder stays on screen while the dialog closes.
  const [shown, setShown] = useState<Folder | null>(folder);
  useEffect(() => {
    if (folder) {
      setShown(folder);
      setPin("");
    }
  }, [folder]);

  const send = async (value: string) => {
    if (!shown) return;
    setBusy(value === "" ? "clear" : "save");
    const ok = await mutate(
      () => api.setFolderPIN(shown.id, value),
      value === "" ? "folderPINCleared" : "folderPINSaved",
    );
    setBusy(null);
    if (ok) {
      setPin("");
      onClose();
    }
  };

  const paragraphs = fill(t.folderPINDescription, { name: shown?.name ?? "", version: PIN_MIN_CLIENT_VERSION }).split(
    /\n\s*\n/,
  );
  return (
    <Modal
      closeLabel={t.close}
      open={folder !== null}
      onClose={onClose}
      locked={busy !== null}
      title={shown?.pinSet ? t.changeFolderPIN : t.setFolderPIN}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (pin.length >= 4 && busy === null) void send(pin);
        }}
      >
        <div className="mt-2 space-y-2 text-sm text-zinc-600 dark:text-zinc-400">
          {paragraphs.map((p, i) => (
            <p key={i}>{p}</p>
          ))}
        </div>
        <label htmlFor="folder-pin" className="mt-5 block text-sm font-medium">
          {t.folderPIN}
        </label>
        <input
          id="folder-pin"
          type="password"
          inputMode="numeric"
          autoComplete="off"
          aria-describedby="folder-pin-hint"
          className={FIELD + " mt-1.5 font-mono tracking-[0.3em]"}
          value={pin}
          disabled={busy !== null}
          onChange={(e) => setPin(pinDigits(e.target.value))}
        />
        <p id="folder-pin-hint" className="mt-1.5 text-xs text-zinc-500 dark:text-zinc-400">
          {t.folderPINHint}
        </p>
        <div className="mt-6 flex flex-wrap items-center justify-end gap-2">
          {shown?.pinSet && (
            <Button
              variant="ghost"
              className="mr-auto text-red-700 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-950"
              busy={busy === "clear"}
              disabled={busy !== null}
              onClick={() => void send("")}
            >
              {t.clearFolderPIN}
            </Button>
          )}
          <Button disabled={busy !== null} onClick={onClose}>
            {t.cancel}
          </Button>
          <Button type="submit" variant="primary" busy={busy === "save"} disabled={pin.length < 4 || busy !== null}>
            {shown?.pinSet ? t.changeFolderPIN : t.setFolderPIN}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
