import { describe, expect, it } from "vitest";
import { en } from "../i18n/en";
import { TEXTS } from "../i18n";
import { ApiError, call, type Fetch } from "./api";
import { errorText } from "./errors";

function answer(status: number, body: string): { fetch: Fetch; seen: { path: string; init: RequestInit }[] } {
  const seen: { path: string; init: RequestInit }[] = [];
  return {
    seen,
    fetch: async (path, init) => {
      seen.push({ path, init });
      return new Response(status === 204 ? null : body, { status });
    },
  };
}

async function failure(status: number, body: string): Promise<unknown> {
  try {
    await call("GET", "/api/x", undefined, { fetch: answer(status, body).fetch });
  } catch (err) {
    return err;
  }
  throw new Error("no failure");
}

describe("call", () => {
  it("marks every request and sends bodies as JSON", async () => {
    const a = answer(200, '{"ok":true}');
    expect(await call("GET", "/api/state", undefined, { fetch: a.fetch })).toEqual({ ok: true });
    await call("PUT", "/api/folders/order", { ids: ["a"] }, { fetch: a.fetch });
    const [get, put] = a.seen.map((s) => s.init.headers as Record<string, string>);
    expect(get).toEqual({ "X-Lumadora-UI": "1" });
    expect(put).toEqual({ "X-Lumadora-UI": "1", "Content-Type": "application/json" });
    expect(a.seen[1].init.body).toBe('{"ids":["a"]}');
    expect(a.seen[1].init.method).toBe("PUT");
  });

  it("reads an empty or unparsable body as no value", async () => {
    expect(await call("GET", "/x", undefined, { fetch: answer(200, "").fetch })).toBeUndefined();
    expect(await call("GET", "/x", undefined, { fetch: answer(200, "<html>").fetch })).toBeUndefined();
  });

  const failures: { name: string; status: number; body: string; message: string; code?: string }[] = [
    { name: "coded error", status: 409, body: '{"code":"folderAlreadyShared","error":"folder already registered"}', message: "folder already registered", code: "folderAlreadyShared" },
    { name: "plain text", status: 403, body: "forbidden", message: "HTTP 403" },
    { name: "empty body", status: 502, body: "", message: "HTTP 502" },
    { name: "members of the wrong type", status: 500, body: '{"code":5,"error":["x"]}', message: "HTTP 500" },
    { name: "JSON that is not an object", status: 400, body: "null", message: "HTTP 400" },
  ];
  for (const f of failures) {
    it(`fails on ${f.name}`, async () => {
      const err = await failure(f.status, f.body);
      expect(err).toBeInstanceOf(ApiError);
      expect((err as ApiError).status).toBe(f.status);
      expect((err as ApiError).message).toBe(f.message);
      expect((err as ApiError).code).toBe(f.code);
    });
  }
});

describe("errorText", () => {
  const cases: { name: string; err: unknown; want: string }[] = [
    { name: "known code", err: new ApiError(400, "x", "invalidSharePIN"), want: en.invalidSharePIN },
    { name: "port", err: new ApiError(400, "x", "portInvalid"), want: en.portInvalid },
    { name: "store", err: new ApiError(400, "x", "storeManaged"), want: en.storeManaged },
    { name: "unknown code", err: new ApiError(404, "Folder not found.", "folderNotFound"), want: en.errorGeneric },
    { name: "a key that is not an error", err: new ApiError(500, "x", "appName"), want: en.errorGeneric },
    { name: "no code", err: new ApiError(500, "HTTP 500", undefined), want: en.errorGeneric },
    { name: "network failure", err: new TypeError("Failed to fetch"), want: en.errorGeneric },
  ];
  for (const c of cases) {
    it(c.name, () => expect(errorText(c.err, en)).toBe(c.want));
  }
  it("answers in the page's language", () => {
    expect(errorText(new ApiError(409, "x", "folderAlreadyShared"), TEXTS.de)).toBe(TEXTS.de.folderAlreadyShared);
  });
  it("has a text in every language for every code the server sends", async () => {
    const body = await failure(404, '{"code":"folderReadFailed","error":"cannot read directory"}');
    for (const texts of Object.values(TEXTS)) {
      expect(errorText(body, texts)).toBe(texts.folderReadFailed);
    }
  });
});
