// The size of the cache and the button that empties it.

import { Trash2 } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { useApp } from "../context";
import { api } from "../lib/api";
import { formatBytes } from "../lib/format";
import { fill } from "../lib/lang";
import { Button, Card } from "./ui";

export function CacheCard() {
  const { t, state, refresh, fail } = useApp();
  const [busy, setBusy] = useState(false);
  if (!state) return null;
  const clear = async () => {
    setBusy(true);
    try {
      const { freedBytes } = await api.clearCache();
      toast.success(fill(t.cacheCleared, { amount: formatBytes(freedBytes) }));
      await refresh();
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card
      labelId="cache-title"
      title={t.cacheTitle}
      description={t.clearCacheDesc}
      action={
        <Button busy={busy} onClick={() => void clear()}>
          {!busy && <Trash2 aria-hidden className="size-4" />}
          {t.clearCache}
        </Button>
      }
    >
      <div className="flex items-baseline justify-between gap-4">
        <span className="text-sm text-zinc-600 dark:text-zinc-400">{t.cacheSize}</span>
        <span data-testid="cache-size" className="text-lg font-semibold tabular-nums">
          {formatBytes(state.status.cacheBytes)}
        </span>
      </div>
    </Card>
  );
}
