import { useEffect } from 'react';
import { AppShell } from '../frame/AppShell';
import { LoginScreen } from '../login/LoginScreen';
import { useAppStore } from '../store/appStore';
import { applyTheme, DARK_QUERY, resolveTheme } from '../lib/theme';
import { AppRoutes } from './AppRoutes';
import { runStartup } from './startup';

function useTheme() {
  const theme = useAppStore((s) => s.preferences.theme);
  useEffect(() => {
    const media = window.matchMedia(DARK_QUERY);
    applyTheme(document.documentElement, resolveTheme(theme, media.matches));
    if (theme !== 'system') return;
    const onChange = () => applyTheme(document.documentElement, resolveTheme(theme, media.matches));
    media.addEventListener('change', onChange);
    return () => media.removeEventListener('change', onChange);
  }, [theme]);
}

export function AuthGate() {
  const authLoading = useAppStore((s) => s.authLoading);
  const signedIn = useAppStore((s) => s.user !== null);

  useEffect(() => {
    let cancelled = false;
    let teardown: (() => void) | undefined;
    void runStartup(() => cancelled).then((stop) => (teardown = stop));
    return () => {
      cancelled = true;
      teardown?.();
    };
  }, []);
  useTheme();

  if (authLoading) {
    return (
      <div className="startup-spinner-wrap">
        <div className="startup-spinner" role="status" aria-label="Loading" />
      </div>
    );
  }
  if (!signedIn) return <LoginScreen />;
  return (
    <AppShell>
      <AppRoutes />
    </AppShell>
  );
}
