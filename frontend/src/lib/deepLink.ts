/** The authorization code carried by a deep link, or null when the payload holds none or is no URL. */
export function authCodeFrom(payload: unknown): string | null {
  if (typeof payload !== 'string') return null;
  try {
    return new URL(payload).searchParams.get('code') || null;
  } catch {
    return null;
  }
}

export const errorText = (error: unknown): string =>
  error instanceof Error ? error.message : String(error);
