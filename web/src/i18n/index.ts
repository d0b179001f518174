// Every language's texts, by language code.

import type { Lang } from "../lib/lang";
import { de } from "./de";
import { en, type Texts } from "./en";
import { es } from "./es";
import { fr } from "./fr";
import { it } from "./it";
import { ja } from "./ja";
import { ko } from "./ko";
import { pt } from "./pt";
import { zhHans } from "./zh-Hans";
import { zhHant } from "./zh-Hant";

export const TEXTS: Record<Lang, Texts> = {
  en,
  ja,
  "zh-Hans": zhHans,
  "zh-Hant": zhHant,
  de,
  ko,
  fr,
  es,
  pt,
  it,
};

export type { Key, Texts } from "./en";
