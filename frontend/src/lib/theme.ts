export type AppliedTheme = 'dark' | 'light';

export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolveTheme(theme: string | undefined, systemPrefersDark: boolean): AppliedTheme {
  if (theme === 'dark') return 'dark';
  if (theme === 'light') return 'light';
  return systemPrefersDark ? 'dark' : 'light';
}

export function applyTheme(root: HTMLElement, applied: AppliedTheme): void {
  root.classList.add(applied);
  root.classList.remove(applied === 'dark' ? 'light' : 'dark');
}
