// The control API client. Every request carries "X-Lumadora-UI: 1", without which the server
// refuses it; an answer outside 2xx becomes an ApiError with the server's code and message.

import type { LogEntry } from "./format";

export interface Status {
  running: boolean;
  version: string;
  mediaPort: number;
  uptimeSec: number;
  lanIPs: string[];
  cacheBytes: number;
  ffmpeg: boolean;
  flavor: string;
  workQueued: number;
  workRunning: number;
  workCapacity: number;
}

export interface Settings {
  serverName: string;
  mediaPort: number;
  startAtLogin: boolean;
  passwordSet: boolean;
  autoUpdate: boolean;
}

export interface Folder {
  id: string;
  name: string;
  path: string;
  exists: boolean;
  pinSet?: boolean;
}

export interface State {
  status: Status;
  settings: Settings;
  folders: Folder[];
}

export interface DirEntry {
  name: string;
  path: string;
}

export interface DirListing {
  path: string;
  parent: string;
  dirs: DirEntry[];
}

export interface UpdateInfo {
  current: string;
  latest: string;
  available: boolean;
}

export class ApiError extends Error {
  readonly status: number;
  readonly code: string | undefined;
  constructor(status: number, message: string, code: string | undefined) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
  }
}

export type Fetch = (input: string, init: RequestInit) => Promise<Response>;

// Runs one request. A body that is empty or not JSON reads as no value.
export async function call<T>(
  method: string,
  path: string,
  body?: unknown,
  opts: { signal?: AbortSignal; fetch?: Fetch } = {},
): Promise<T> {
  const headers: Record<string, string> = { "X-Lumadora-UI": "1" };
  const init: RequestInit = { method, headers, signal: opts.signal, cache: "no-store" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await (opts.fetch ?? fetch)(path, init);
  const text = await res.text();
  let data: unknown = undefined;
  if (text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  if (res.status < 200 || res.status > 299) {
    const obj = data !== null && typeof data === "object" ? (data as Record<string, unknown>) : {};
    const message = typeof obj.error === "string" ? obj.error : `HTTP ${res.status}`;
    const code = typeof obj.code === "string" ? obj.code : undefined;
    throw new ApiError(res.status, message, code);
  }
  return data as T;
}

const enc = encodeURIComponent;

export const api = {
  state: () => call<State>("GET", "/api/state"),
  patchSettings: (patch: Partial<Pick<Settings, "serverName" | "mediaPort" | "startAtLogin" | "autoUpdate">>) =>
    call<State>("PATCH", "/api/settings", patch),
  setPassword: (password: string) => call<State>("POST", "/api/password", { password }),
  addFolder: (path: string) => call<State>("POST", "/api/folders", { path }),
  removeFolder: (id: string) => call<State>("DELETE", `/api/folders/${enc(id)}`),
  reorderFolders: (ids: string[]) => call<State>("PUT", "/api/folders/order", { ids }),
  setFolderPIN: (id: string, pin: string) => call<State>("PUT", `/api/folders/${enc(id)}/pin`, { pin }),
  listDirs: (path?: string) =>
    call<DirListing>("GET", path === undefined ? "/api/fs" : `/api/fs?path=${enc(path)}`),
  logs: (after: number, wait: boolean, signal?: AbortSignal) =>
    call<{ entries: LogEntry[] | null }>("GET", `/api/logs?after=${after}${wait ? "&wait=1" : ""}`, undefined, {
      signal,
    }),
  clearLogs: () => call<{ ok: boolean }>("DELETE", "/api/logs"),
  clearCache: () => call<{ freedBytes: number }>("DELETE", "/api/cache"),
  checkUpdate: () => call<UpdateInfo>("GET", "/api/update/check"),
  applyUpdate: () => call<{ restarting: boolean }>("POST", "/api/update/apply"),
  restart: () => call<{ restarting: boolean }>("POST", "/api/restart"),
};
