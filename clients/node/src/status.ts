// Codes for status texts, read from the table in docs/status-codes.json (copied into the build).
import { STATUS_TABLE, type StatusTableEntry } from './generated';
import type { StatusCode, StatusState } from './protocol';

export interface StatusMeaning {
  code: StatusCode;
  /** True when this status is a failure that ended the capture. */
  fatal: boolean;
}

function matches(entry: StatusTableEntry, state: StatusState, message: string | undefined): boolean {
  if (entry.state !== state) return false;
  if (entry.text !== undefined) return message === entry.text;
  if (entry.prefix !== undefined) {
    return (
      message !== undefined &&
      message.startsWith(entry.prefix) &&
      message.length > entry.prefix.length &&
      (entry.suffix === undefined || message.endsWith(entry.suffix))
    );
  }
  return message === undefined;
}

/**
 * The code of a status line. A text the table does not know is "unknown"; an unknown "error"
 * is taken as one that ended the capture, since every refusal of a command has a known text.
 */
export function classifyStatus(state: StatusState, message?: string): StatusMeaning {
  for (const entry of STATUS_TABLE) {
    if (matches(entry, state, message)) return { code: entry.code, fatal: entry.fatal };
  }
  if (message === undefined || state !== 'error') {
    // A status of a known state without a known text still tells where the capture stands.
    const bare = STATUS_TABLE.find((e) => e.state === state && e.text === undefined && e.prefix === undefined);
    if (bare !== undefined && message === undefined) return { code: bare.code, fatal: false };
    return { code: 'unknown', fatal: false };
  }
  return { code: 'unknown', fatal: true };
}

export { STATUS_TABLE };
