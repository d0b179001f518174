// What every part of the page shares: the language and its texts, the last server state, the
// connection flag and the one step every change goes through.

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { TEXTS, type Key, type Texts } from "./i18n";
import { api, type State } from "./lib/api";
import { errorText } from "./lib/errors";
import { fill, initialLang, STORAGE_KEY, type Lang } from "./lib/lang";
import { browserTimers, documentVisibility, pollState } from "./lib/loops";

interface AppContext {
  lang: Lang;
  setLang: (lang: Lang) => void;
  t: Texts;
  state: State | null;
  connected: boolean;
  // Asks for the state now (after the cache was cleared, say); failures mark the page offline.
  refresh: () => Promise<void>;
  // Runs a change whose answer is the new state: on success the state is taken and the success
  // text (if any) shown; on failure the error's text is shown. Reports which it was.
  mutate: (run: () => Promise<State>, success?: Key, values?: Record<string, string | number>) => Promise<boolean>;
  // Shows the text of a failed action.
  fail: (err: unknown) => void;
}

const Ctx = createContext<AppContext | null>(null);

// The first state request leaves with the script instead of after the first render, which on a
// slow machine is a good part of the time to the first filled page.
let early: Promise<State> | null = document.visibilityState === "visible" ? api.state() : null;
early?.catch(() => {});

function fetchState(): Promise<State> {
  const first = early;
  early = null;
  return first ?? api.state();
}

export function useApp(): AppContext {
  const ctx = useContext(Ctx);
  if (!ctx) throw new Error("useApp outside AppProvider");
  return ctx;
}

function readStoredLang(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>(() =>
    initialLang(readStoredLang(), navigator.language, navigator.languages ?? []),
  );
  const [state, setState] = useState<State | null>(null);
  const [connected, setConnected] = useState(true);
  const t = TEXTS[lang];

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const setLang = useCallback((next: Lang) => {
    setLangState(next);
    try {
      localStorage.setItem(STORAGE_KEY, next);
    } catch {
      // a page without storage still switches, it just forgets the choice
    }
  }, []);

  useEffect(
    () =>
      pollState({
        fetch: fetchState,
        onState: (s) => {
          setState(s);
          setConnected(true);
        },
        onError: () => setConnected(false),
        timers: browserTimers,
        visibility: documentVisibility,
      }),
    [],
  );

  const refresh = useCallback(async () => {
    try {
      setState(await api.state());
      setConnected(true);
    } catch {
      setConnected(false);
    }
  }, []);

  const fail = useCallback((err: unknown) => toast.error(errorText(err, t)), [t]);

  const mutate = useCallback(
    async (run: () => Promise<State>, success?: Key, values?: Record<string, string | number>) => {
      try {
        const next = await run();
        setState(next);
        setConnected(true);
        if (success) toast.success(fill(t[success], values ?? {}));
        return true;
      } catch (err) {
        toast.error(errorText(err, t));
        return false;
      }
    },
    [t],
  );

  const value = useMemo(
    () => ({ lang, setLang, t, state, connected, refresh, mutate, fail }),
    [lang, setLang, t, state, connected, refresh, mutate, fail],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

// The online setup guide in the page's language.
export function guideURL(lang: Lang): string {
  return __SETUP_GUIDE_URL__.replaceAll("{lang}", lang);
}
