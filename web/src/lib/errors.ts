// The text a failed action shows: the translation of the server's error code when the page has
// one for it, else the generic text (unknown codes, network failures, answers without a body).

import type { Key, Texts } from "../i18n/en";
import { ApiError } from "./api";

// The control API's error codes that the page translates.
export const ERROR_KEYS: readonly Key[] = [
  "invalidRequest",
  "portInvalid",
  "loginItemFailed",
  "saveSettingsFailed",
  "mediaStartFailed",
  "passwordTooLong",
  "cacheClearFailed",
  "updateFailed",
  "storeManaged",
  "updateApplyFailed",
  "folderPathRequired",
  "invalidFolderPath",
  "folderReadFailed",
  "folderAlreadyShared",
  "sharePINOverlap",
  "folderOrderChanged",
  "folderMissing",
  "invalidSharePIN",
];

export function errorText(err: unknown, texts: Texts): string {
  if (err instanceof ApiError && err.code !== undefined && (ERROR_KEYS as readonly string[]).includes(err.code)) {
    return texts[err.code as Key];
  }
  return texts.errorGeneric;
}
