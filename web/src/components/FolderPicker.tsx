// Browses the server's disk for a folder to share.

import { ArrowUp, ChevronRight, Folder as FolderIcon, HardDrive, House } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../context";
import { api, type DirListing } from "../lib/api";
import { errorText } from "../lib/errors";
import { Button, Modal, Spinner } from "./ui";

export function FolderPicker({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t, mutate } = useApp();
  const [listing, setListing] = useState<DirListing | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [adding, setAdding] = useState(false);
  // Only the newest listing counts when the user clicks faster than the disk answers.
  const generation = useRef(0);

  const list = useCallback(async (path?: string) => {
    const mine = ++generation.current;
    setLoading(true);
    setError(null);
    try {
      const l = await api.listDirs(path);
      if (mine === generation.current) setListing(l);
    } catch (err) {
      if (mine === generation.current) {
        setError(err);
        // the path being tried is still shown, so Up and Share refer to it
        setListing({ path: path ?? "", parent: "", dirs: [] });
      }
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (open) {
      setListing(null);
      void list();
    }
  }, [open, list]);

  const path = listing?.path ?? "";
  const atRoots = path === "";
  const up = () => void list(listing?.parent ? listing.parent : undefined);
  const share = async () => {
    setAdding(true);
    const ok = await mutate(() => api.addFolder(path), "folderAdded");
    setAdding(false);
    if (ok) onClose();
  };

  return (
    <Modal open={open} onClose={onClose} locked={adding} title={t.pickerTitle} closeLabel={t.close} wide>
      <div className="mt-4 flex items-center gap-2">
        <Button small onClick={up} disabled={atRoots || loading} aria-label={t.pickerUp}>
          <ArrowUp aria-hidden className="size-4" />
          <span className="hidden sm:inline">{t.pickerUp}</span>
        </Button>
        <div
          data-testid="picker-path"
          title={path}
          className="min-w-0 flex-1 truncate rounded-lg bg-zinc-100 px-3 py-1.5 text-left font-mono text-sm text-zinc-700 [direction:rtl] dark:bg-zinc-800 dark:text-zinc-300"
        >
          <bdi>{atRoots ? t.pickerRoots : path}</bdi>
        </div>
      </div>
      <div className="mt-3 h-72 overflow-y-auto rounded-xl border border-zinc-200 dark:border-zinc-800">
        {loading ? (
          <Spinner label={t.loading} className="h-full" />
        ) : error !== null ? (
          <p role="alert" className="p-4 text-sm text-red-700 dark:text-red-400">
            {errorText(error, t)}
          </p>
        ) : listing && listing.dirs.length === 0 ? (
          <p className="p-4 text-sm text-zinc-500 dark:text-zinc-400">{t.pickerEmpty}</p>
        ) : (
          <ul className="divide-y divide-zinc-100 dark:divide-zinc-800">
            {listing?.dirs.map((d) => (
              <li key={d.path}>
                <button
                  type="button"
                  onClick={() => void list(d.path)}
                  className="flex w-full items-center gap-3 px-3 py-2 text-left text-sm hover:bg-zinc-50 focus-visible:bg-zinc-50 dark:hover:bg-zinc-800/60 dark:focus-visible:bg-zinc-800/60"
                >
                  {atRoots ? (
                    d.path === "/" || d.path.startsWith("/Volumes/") ? (
                      <HardDrive aria-hidden className="size-4 shrink-0 text-zinc-500" />
                    ) : (
                      <House aria-hidden className="size-4 shrink-0 text-zinc-500" />
                    )
                  ) : (
                    <FolderIcon aria-hidden className="size-4 shrink-0 text-accent-600 dark:text-accent-400" />
                  )}
                  <span className="min-w-0 flex-1 truncate">{d.name}</span>
                  <ChevronRight aria-hidden className="size-4 shrink-0 text-zinc-400" />
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div className="mt-5 flex justify-end gap-2">
        <Button disabled={adding} onClick={onClose}>
          {t.cancel}
        </Button>
        <Button variant="primary" busy={adding} disabled={atRoots || loading || adding} onClick={() => void share()}>
          {t.pickerSelect}
        </Button>
      </div>
    </Modal>
  );
}
