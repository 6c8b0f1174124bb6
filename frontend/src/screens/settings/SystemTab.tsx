import { useEffect } from 'react';
import { applyLaunchOnStartup, loadDesktopFeatures } from '../../app/desktop';
import { savePreference } from '../../store/actions';
import { useAppStore } from '../../store/appStore';
import { Card, NOT_ON_THIS_DESKTOP_TEXT, SwitchRow } from './controls';

export function SystemTab() {
  const prefs = useAppStore((s) => s.preferences);
  const features = useAppStore((s) => s.desktopFeatures);
  // A notification service may have started since the page did.
  useEffect(() => void loadDesktopFeatures(), []);
  return (
    <>
      <Card title="Behavior">
        <SwitchRow
          label="Launch on startup"
          description="Start Pellora when you log in"
          checked={prefs.launch_on_startup ?? false}
          onChange={(v) => void savePreference('launch_on_startup', v).then(() => applyLaunchOnStartup(v))}
          unavailable={!features?.launchOnStartup}
          unavailableText={NOT_ON_THIS_DESKTOP_TEXT}
        />
        <SwitchRow
          label="Minimize to tray"
          description="Keep running in the background when closed"
          checked={prefs.minimize_to_tray_on_close ?? false}
          onChange={(v) => void savePreference('minimize_to_tray_on_close', v)}
        />
      </Card>
      <Card title="Alerts">
        <SwitchRow
          label="Notifications"
          description="Show alerts on connect and disconnect"
          checked={prefs.notifications_enabled ?? false}
          onChange={(v) => void savePreference('notifications_enabled', v)}
          unavailable={!features?.notifications}
          unavailableText={NOT_ON_THIS_DESKTOP_TEXT}
        />
      </Card>
    </>
  );
}
