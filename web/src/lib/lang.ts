// Which of the page's languages to show, and the filling of a text's placeholders.

export const LANGS = ["en", "ja", "zh-Hans", "zh-Hant", "de", "ko", "fr", "es", "pt", "it"] as const;
export type Lang = (typeof LANGS)[number];

// Each language's name in its own language, for the language menu.
export const LANG_NAMES: Record<Lang, string> = {
  en: "English",
  ja: "日本語",
  "zh-Hans": "简体中文",
  "zh-Hant": "繁體中文",
  de: "Deutsch",
  ko: "한국어",
  fr: "Français",
  es: "Español",
  pt: "Português",
  it: "Italiano",
};

export const STORAGE_KEY = "lm-lang";

export function isLang(value: unknown): value is Lang {
  return typeof value === "string" && (LANGS as readonly string[]).includes(value);
}

// The language one browser language tag chooses, or null. Chinese goes by script first, then
// by region (Taiwan, Hong Kong and Macau read Traditional), and is Simplified otherwise.
export function langForTag(tag: string): Lang | null {
  const parts = tag.toLowerCase().replaceAll("_", "-").split("-");
  const rest = parts.slice(1);
  if (parts[0] === "zh") {
    if (rest.includes("hant")) return "zh-Hant";
    if (rest.includes("hans")) return "zh-Hans";
    if (rest.some((p) => p === "tw" || p === "hk" || p === "mo")) return "zh-Hant";
    return "zh-Hans";
  }
  return isLang(parts[0]) ? parts[0] : null;
}

// The language to start with: a valid stored choice, else the first of the browser's languages
// that one of ours matches (its main language first, then its list), else English.
export function initialLang(
  stored: string | null,
  preferred: string | undefined,
  preferredList: readonly string[],
): Lang {
  if (isLang(stored)) return stored;
  const tags = [...(preferred ? [preferred] : []), ...preferredList];
  for (const tag of tags) {
    const lang = langForTag(tag);
    if (lang) return lang;
  }
  return "en";
}

// `text` with every "{name}" whose name is in `values` replaced by its value, wherever it
// occurs; other braces stay as they are. One pass, so a value that itself holds a placeholder
// is not filled again.
export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// The placeholder names in `text`, sorted, each once.
export function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
}
