// The bar on top: server status, the app's name, the setup guide, language and theme.

import { Menu } from "@base-ui/react/menu";
import { BookOpen, Check, Languages, Monitor, Moon, Sun } from "lucide-react";
import type { ReactNode } from "react";
import { guideURL, useApp } from "../context";
import { LANGS, LANG_NAMES, type Lang } from "../lib/lang";
import type { Theme } from "../theme";
import { Logo } from "./Logo";
import { cx, Tip } from "./ui";

function StatusDot() {
  const { t, state, connected } = useApp();
  const running = connected && state?.status.running === true;
  const label = !connected ? t.statusDisconnected : running ? t.statusRunning : t.statusStopped;
  return (
    <span role="status" className="inline-flex items-center gap-2 text-sm font-medium">
      <span
        aria-hidden
        className={cx(
          "size-2.5 rounded-full",
          !connected ? "bg-red-500" : running ? "animate-pulse-dot bg-emerald-500" : "bg-zinc-400",
        )}
      />
      <span
        className={cx(
          !connected ? "text-red-700 dark:text-red-400" : running ? "text-emerald-700 dark:text-emerald-400" : "text-zinc-600 dark:text-zinc-400",
        )}
      >
        {label}
      </span>
    </span>
  );
}

const MENU_POPUP =
  "min-w-44 rounded-xl border border-zinc-200 bg-white p-1 text-sm text-zinc-900 shadow-xl outline-none transition-[opacity,transform] data-[ending-style]:scale-95 data-[ending-style]:opacity-0 data-[starting-style]:scale-95 data-[starting-style]:opacity-0 dark:border-zinc-800 dark:bg-zinc-900 dark:text-zinc-100";
const MENU_ITEM =
  "flex cursor-default items-center gap-2 rounded-lg py-1.5 pr-3 pl-2 outline-none select-none data-[highlighted]:bg-zinc-100 dark:data-[highlighted]:bg-zinc-800";
const TRIGGER =
  "inline-flex size-9 items-center justify-center rounded-lg text-zinc-600 transition-colors hover:bg-zinc-100 hover:text-zinc-900 data-[popup-open]:bg-zinc-100 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100 dark:data-[popup-open]:bg-zinc-800";

function ChoiceMenu<T extends string>(props: {
  label: string;
  icon: ReactNode;
  value: T;
  options: { value: T; label: string; icon?: ReactNode; lang?: string }[];
  onChange: (value: T) => void;
}) {
  return (
    <Menu.Root>
      <Tip label={props.label}>
        <Menu.Trigger aria-label={props.label} className={TRIGGER}>
          {props.icon}
        </Menu.Trigger>
      </Tip>
      <Menu.Portal>
        <Menu.Positioner sideOffset={6} align="end" className="z-50">
          <Menu.Popup className={MENU_POPUP}>
            <Menu.RadioGroup value={props.value} onValueChange={(v) => props.onChange(v as T)}>
              {props.options.map((o) => (
                <Menu.RadioItem key={o.value} value={o.value} className={MENU_ITEM} lang={o.lang}>
                  <span className="flex size-4 items-center justify-center">
                    <Menu.RadioItemIndicator>
                      <Check aria-hidden className="size-4 text-accent-600 dark:text-accent-400" />
                    </Menu.RadioItemIndicator>
                  </span>
                  {o.icon}
                  {o.label}
                </Menu.RadioItem>
              ))}
            </Menu.RadioGroup>
          </Menu.Popup>
        </Menu.Positioner>
      </Menu.Portal>
    </Menu.Root>
  );
}

export function Header({ theme, dark, setTheme }: { theme: Theme; dark: boolean; setTheme: (t: Theme) => void }) {
  const { t, lang, setLang } = useApp();
  const themeIcon = theme === "system" ? <Monitor className="size-[18px]" /> : dark ? <Moon className="size-[18px]" /> : <Sun className="size-[18px]" />;
  return (
    <header className="sticky top-0 z-30 border-b border-zinc-200/80 bg-zinc-50/85 backdrop-blur-md dark:border-zinc-800/80 dark:bg-zinc-950/85">
      <div className="mx-auto flex max-w-3xl items-center gap-3 px-4 py-3 sm:px-6">
        <Logo className="size-8 shrink-0" />
        <div className="min-w-0 flex-1">
          <h1 className="truncate text-[15px] leading-tight font-semibold tracking-tight">
            {t.appName}
            <span className="ml-2 hidden font-normal text-zinc-500 sm:inline dark:text-zinc-400">{t.settingsSubtitle}</span>
          </h1>
          <StatusDot />
        </div>
        <a
          href={guideURL(lang)}
          target="_blank"
          rel="noopener noreferrer"
          className="inline-flex h-9 items-center gap-1.5 rounded-lg px-2.5 text-sm font-medium text-zinc-700 transition-colors hover:bg-zinc-100 hover:text-zinc-900 dark:text-zinc-300 dark:hover:bg-zinc-800 dark:hover:text-zinc-100"
        >
          <BookOpen aria-hidden className="size-4" />
          <span className="hidden sm:inline">{t.setupGuide}</span>
          <span className="sr-only sm:hidden">{t.setupGuide}</span>
        </a>
        <ChoiceMenu<Lang>
          label={t.language}
          icon={<Languages className="size-[18px]" />}
          value={lang}
          options={LANGS.map((l) => ({ value: l, label: LANG_NAMES[l], lang: l }))}
          onChange={setLang}
        />
        <ChoiceMenu<Theme>
          label={t.theme}
          icon={themeIcon}
          value={theme}
          options={[
            { value: "light", label: t.themeLight, icon: <Sun aria-hidden className="size-4 text-zinc-500" /> },
            { value: "dark", label: t.themeDark, icon: <Moon aria-hidden className="size-4 text-zinc-500" /> },
            { value: "system", label: t.themeSystem, icon: <Monitor aria-hidden className="size-4 text-zinc-500" /> },
          ]}
          onChange={setTheme}
        />
      </div>
    </header>
  );
}
