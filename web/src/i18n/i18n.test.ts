// Every language must carry every text of the English table, none empty, with the same
// placeholders and paragraph breaks, so that no language shows a key, a blank or a "{name}".
import { describe, expect, it } from "vitest";
import { LANGS, placeholders } from "../lib/lang";
import { en, type Key } from "./en";
import { TEXTS } from ".";

const keys = Object.keys(en) as Key[];
const paragraphs = (s: string) => s.split("\n\n").length;

describe("translations", () => {
  it("cover every language of the menu", () => {
    expect(Object.keys(TEXTS).sort()).toEqual([...LANGS].sort());
  });

  for (const lang of LANGS) {
    describe(lang, () => {
      const texts = TEXTS[lang] as Record<string, unknown>;
      it("has exactly the English keys", () => {
        expect(Object.keys(texts).sort()).toEqual([...keys].sort());
      });
      it("has no empty text", () => {
        const empty = keys.filter((k) => typeof texts[k] !== "string" || (texts[k] as string).trim() === "");
        expect(empty).toEqual([]);
      });
      it("keeps every placeholder and paragraph break", () => {
        const wrong = keys.filter(
          (k) =>
            typeof texts[k] === "string" &&
            (placeholders(texts[k] as string).join() !== placeholders(en[k]).join() ||
              paragraphs(texts[k] as string) !== paragraphs(en[k])),
        );
        expect(wrong).toEqual([]);
      });
      it("keeps the product name", () => {
        expect(texts.appName).toBe("Lumadora Server");
      });
    });
  }
});
