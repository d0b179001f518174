// The shared folders: reorder by dragging (pointer or keyboard), PINs, removal, and adding
// through the folder picker.

import {
  closestCenter,
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import {
  arrayMove,
  SortableContext,
  sortableKeyboardCoordinates,
  useSortable,
  verticalListSortingStrategy,
} from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { FolderOpen, FolderPlus, GripVertical, KeyRound, Lock, Trash2, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useApp } from "../context";
import { api, type Folder } from "../lib/api";
import { fill } from "../lib/lang";
import { FolderPicker } from "./FolderPicker";
import { PinDialog } from "./PinDialog";
import { Badge, Button, Card, Confirm, cx, IconButton } from "./ui";

function FolderRow(props: { folder: Folder; onPIN: () => void; onRemove: () => void }) {
  const { t } = useApp();
  const f = props.folder;
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id: f.id,
  });
  return (
    <li
      ref={setNodeRef}
      data-testid="folder-row"
      data-folder-id={f.id}
      style={{ transform: CSS.Translate.toString(transform), transition }}
      className={cx(
        "flex items-center gap-2 rounded-xl border border-zinc-200 bg-white py-2.5 pr-2 pl-1 dark:border-zinc-800 dark:bg-zinc-900",
        isDragging && "relative z-10 shadow-lg ring-2 ring-accent-500/40",
      )}
    >
      <button
        ref={setActivatorNodeRef}
        type="button"
        aria-label={`${t.reorder}: ${f.name}`}
        className="flex size-8 shrink-0 cursor-grab touch-none items-center justify-center rounded-lg text-zinc-400 hover:bg-zinc-100 hover:text-zinc-700 active:cursor-grabbing dark:text-zinc-500 dark:hover:bg-zinc-800 dark:hover:text-zinc-200"
        {...attributes}
        {...listeners}
      >
        <GripVertical aria-hidden className="size-4" />
      </button>
      {f.exists ? (
        <FolderOpen aria-hidden className="size-5 shrink-0 text-accent-600 dark:text-accent-400" />
      ) : (
        <TriangleAlert aria-hidden className="size-5 shrink-0 text-amber-600 dark:text-amber-400" />
      )}
      <div className="ml-1 min-w-0 flex-1">
        <div className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1">
          <span className="truncate text-sm font-medium">{f.name}</span>
          {!f.exists && <Badge tone="amber">{t.folderMissing}</Badge>}
          {f.pinSet && (
            <Badge tone="blue">
              <Lock aria-hidden className="size-3" />
              {t.folderPINSet}
            </Badge>
          )}
        </div>
        <div title={f.path} className="truncate font-mono text-xs text-zinc-500 dark:text-zinc-400">
          {f.path}
        </div>
      </div>
      <IconButton label={`${t.folderPIN}: ${f.name}`} onClick={props.onPIN}>
        <KeyRound aria-hidden className="size-4" />
      </IconButton>
      <IconButton label={`${t.remove}: ${f.name}`} tone="danger" onClick={props.onRemove}>
        <Trash2 aria-hidden className="size-4" />
      </IconButton>
    </li>
  );
}

export function FoldersCard() {
  const { t, state, mutate } = useApp();
  const [shown, setShown] = useState<Folder[] | null>(null);
  const reordering = useRef(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [pinFor, setPinFor] = useState<Folder | null>(null);
  const [removing, setRemoving] = useState<Folder | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 5 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  // A dropped folder stays where it was dropped until the server's next state: the answer to
  // the new order, or after a refused order the state the next refresh brings.
  useEffect(() => {
    if (!reordering.current) setShown(null);
  }, [state]);

  if (!state) return null;
  const folders = shown ?? state.folders;

  const onDragEnd = async (e: DragEndEvent) => {
    if (!e.over || e.active.id === e.over.id) return;
    const from = folders.findIndex((f) => f.id === e.active.id);
    const to = folders.findIndex((f) => f.id === e.over!.id);
    if (from < 0 || to < 0) return;
    const next = arrayMove(folders, from, to);
    setShown(next);
    reordering.current = true;
    await mutate(() => api.reorderFolders(next.map((f) => f.id)));
    reordering.current = false;
  };

  const remove = async () => {
    if (!removing) return;
    setRemoveBusy(true);
    const ok = await mutate(() => api.removeFolder(removing.id), "folderRemoved");
    setRemoveBusy(false);
    if (ok) setRemoving(null);
  };

  return (
    <Card
      labelId="folders-title"
      title={t.foldersTitle}
      description={t.foldersDesc}
      action={
        <Button variant="primary" onClick={() => setPickerOpen(true)}>
          <FolderPlus aria-hidden className="size-4" />
          {t.addFolder}
        </Button>
      }
    >
      {folders.length === 0 ? (
        <div className="flex flex-col items-center rounded-xl border border-dashed border-zinc-300 px-6 py-10 text-center dark:border-zinc-700">
          <FolderOpen aria-hidden className="size-8 text-zinc-400" />
          <p className="mt-3 text-sm font-medium">{t.noFoldersTitle}</p>
          <p className="mt-1 max-w-sm text-sm text-zinc-600 dark:text-zinc-400">{t.noFoldersDesc}</p>
        </div>
      ) : (
        <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={(e) => void onDragEnd(e)}>
          <SortableContext items={folders.map((f) => f.id)} strategy={verticalListSortingStrategy}>
            <ul className="flex flex-col gap-2" aria-label={t.foldersTitle}>
              {folders.map((f) => (
                <FolderRow key={f.id} folder={f} onPIN={() => setPinFor(f)} onRemove={() => setRemoving(f)} />
              ))}
            </ul>
          </SortableContext>
        </DndContext>
      )}
      <FolderPicker open={pickerOpen} onClose={() => setPickerOpen(false)} />
      <PinDialog folder={pinFor} onClose={() => setPinFor(null)} />
      <Confirm
        open={removing !== null}
        onOpenChange={(open) => !open && setRemoving(null)}
        title={t.removeFolderTitle}
        description={fill(t.removeFolderDesc, { name: removing?.name ?? "" })}
        confirmLabel={t.unshare}
        cancelLabel={t.cancel}
        busy={removeBusy}
        onConfirm={() => void remove()}
      />
    </Card>
  );
}
