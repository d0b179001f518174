import { Tooltip } from "@base-ui/react/tooltip";
import { TriangleAlert, WifiOff } from "lucide-react";
import { Toaster } from "sonner";
import { CacheCard } from "./components/CacheCard";
import { FoldersCard } from "./components/FoldersCard";
import { GeneralCard } from "./components/GeneralCard";
import { Header } from "./components/Header";
import { LogsCard } from "./components/LogsCard";
import { SecurityCard } from "./components/SecurityCard";
import { ServerCard } from "./components/ServerCard";
import { Spinner } from "./components/ui";
import { AppProvider, guideURL, useApp } from "./context";
import { useTheme } from "./theme";

function MissingTools() {
  const { t, lang } = useApp();
  return (
    <div
      role="alert"
      className="flex gap-3 rounded-2xl border border-red-200 bg-red-50 p-4 text-red-900 dark:border-red-900/60 dark:bg-red-950/50 dark:text-red-100"
    >
      <TriangleAlert aria-hidden className="mt-0.5 size-5 shrink-0 text-red-600 dark:text-red-400" />
      <div className="min-w-0 text-sm">
        <p className="font-semibold">{t.ffmpegMissingTitle}</p>
        <p className="mt-1 text-red-800 dark:text-red-200">{t.ffmpegMissingDesc}</p>
        <a
          href={guideURL(lang)}
          target="_blank"
          rel="noopener noreferrer"
          className="mt-2 inline-block font-medium text-red-800 underline underline-offset-2 hover:text-red-950 dark:text-red-200 dark:hover:text-white"
        >
          {t.ffmpegMissingGuide}
        </a>
      </div>
    </div>
  );
}

function Body() {
  const { t, state, connected } = useApp();
  if (!state) {
    if (connected) return <Spinner label={t.loading} className="py-32" />;
    return (
      <div className="flex flex-col items-center px-6 py-32 text-center">
        <WifiOff aria-hidden className="size-10 text-zinc-400" />
        <h2 className="mt-4 text-lg font-semibold">{t.statusDisconnected}</h2>
        <p className="mt-1 text-sm text-zinc-600 dark:text-zinc-400">{t.connectionLost}</p>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-5">
      {!state.status.ffmpeg && <MissingTools />}
      <ServerCard />
      <FoldersCard />
      <SecurityCard />
      <GeneralCard />
      <CacheCard />
      <LogsCard />
    </div>
  );
}

export function App() {
  const { theme, setTheme, dark } = useTheme();
  return (
    <AppProvider>
      <Tooltip.Provider delay={300}>
        <Header theme={theme} dark={dark} setTheme={setTheme} />
        <main className="mx-auto max-w-3xl px-4 py-6 sm:px-6 sm:py-8">
          <Body />
        </main>
        <Toaster position="bottom-right" theme={dark ? "dark" : "light"} />
      </Tooltip.Provider>
    </AppProvider>
  );
}
