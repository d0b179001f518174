import { describe, expect, it } from "vitest";
import { fill, initialLang, langForTag } from "./lang";

describe("initialLang", () => {
  const cases: { name: string; stored: string | null; preferred?: string; list: string[]; want: string }[] = [
    { name: "Taiwan before English", stored: null, preferred: "zh-TW", list: ["zh-TW", "en"], want: "zh-Hant" },
    { name: "plain Chinese", stored: null, preferred: "zh", list: ["zh"], want: "zh-Hans" },
    { name: "Hong Kong", stored: null, preferred: "zh-HK", list: [], want: "zh-Hant" },
    { name: "Macau with underscore", stored: null, preferred: "zh_MO", list: [], want: "zh-Hant" },
    { name: "script beats region", stored: null, preferred: "zh-Hans-TW", list: [], want: "zh-Hans" },
    { name: "traditional script in China", stored: null, preferred: "zh-Hant-CN", list: [], want: "zh-Hant" },
    { name: "Singapore", stored: null, preferred: "zh-SG", list: [], want: "zh-Hans" },
    { name: "Brazilian Portuguese", stored: null, preferred: "pt-BR", list: ["pt-BR"], want: "pt" },
    { name: "first match wins", stored: null, preferred: "nl", list: ["nl", "de", "fr"], want: "de" },
    { name: "nothing we have", stored: null, preferred: "nl", list: ["nl"], want: "en" },
    { name: "upper case tag", stored: null, preferred: "JA-JP", list: [], want: "ja" },
    { name: "no languages at all", stored: null, preferred: undefined, list: [], want: "en" },
    { name: "stored choice wins", stored: "ko", preferred: "de", list: ["de"], want: "ko" },
    { name: "stored choice is exact", stored: "zh-Hant", preferred: "en", list: [], want: "zh-Hant" },
    { name: "stored unknown is ignored", stored: "nl", preferred: "fr", list: ["fr"], want: "fr" },
    { name: "stored in other case is ignored", stored: "DE", preferred: "it", list: [], want: "it" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(initialLang(c.stored, c.preferred, c.list)).toBe(c.want);
    });
  }

  it("walks the main language before the list", () => {
    expect(initialLang(null, "es-MX", ["de", "es-MX"])).toBe("es");
  });

  it("does not take a later part for the language", () => {
    expect(langForTag("x-en")).toBeNull();
    expect(langForTag("en-x-private")).toBe("en");
  });
});

describe("fill", () => {
  it("replaces every occurrence and leaves unknown placeholders", () => {
    expect(fill("{a} and {a}, not {b}", { a: "x" })).toBe("x and x, not {b}");
  });
  it("does not fill a value's own braces again", () => {
    expect(fill("{wanted} then {used}", { wanted: "{used}", used: 80 })).toBe("{used} then 80");
  });
  it("fills numbers", () => {
    expect(fill("Freed {amount}.", { amount: "1.5 KB" })).toBe("Freed 1.5 KB.");
  });
});
