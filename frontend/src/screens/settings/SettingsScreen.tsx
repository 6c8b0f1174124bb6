import { useCallback, useEffect, useState } from 'react';
import * as ipc from '../../ipc/commands';
import type { ChannelStatus, LocalInterface, UpdateInfo } from '../../ipc/types';
import { interfaceRows } from '../../lib/settingsFormat';
import { savePreference, signOut } from '../../store/actions';
import { useAppStore, type UpdateCheckState } from '../../store/appStore';
import { runUpdateCheck } from '../../store/updateCheck';
import { AdblockTab, useAdblockLabels } from './AdblockTab';
import { ConnectionTab } from './ConnectionTab';
import { SystemTab } from './SystemTab';
import { Card, SelectRow, SettingsButton, SwitchRow, TextRow } from './controls';

export const APP_VERSION = __APP_VERSION__;
export const INTERFACE_POLL_MS = 3000;

const TABS = [
  ['connection', 'Connection'],
  ['system', 'System'],
  ['adblock', 'Ad Blocker'],
  ['appearance', 'Appearance'],
  ['security', 'Security'],
  ['account', 'Account'],
] as const;

type TabKey = (typeof TABS)[number][0];

function useInterfacePoll() {
  const [local, setLocal] = useState<LocalInterface[]>([]);
  const [live, setLive] = useState<ChannelStatus[]>([]);
  const poll = useCallback(async () => {
    if (document.visibilityState === 'hidden') return;
    ipc.getLocalInterfaces().then(setLocal, () => undefined);
    if (useAppStore.getState().connectionState === 'connected') {
      await ipc.getBondingStatus().then(setLive, () => undefined);
    } else {
      setLive([]);
    }
  }, []);
  useEffect(() => {
    void poll();
    const timer = window.setInterval(() => void poll(), INTERFACE_POLL_MS);
    return () => window.clearInterval(timer);
  }, [poll]);
  return { local, live, poll };
}

function AppearanceTab() {
  const theme = useAppStore((s) => s.preferences.theme);
  return (
    <Card title="Theme">
      <SelectRow
        label="Color Scheme"
        description="Choose the application theme"
        value={theme ?? 'system'}
        options={[
          ['system', 'System Default'],
          ['dark', 'Dark'],
          ['light', 'Light'],
        ]}
        onChange={(v) => void savePreference('theme', v)}
      />
    </Card>
  );
}

function SecurityTab() {
  const prefs = useAppStore((s) => s.preferences);
  return (
    <>
      <Card title="Protection">
        <SwitchRow
          label="Kill Switch"
          description="Block all internet if VPN connection drops"
          checked={prefs.kill_switch_enabled ?? false}
          onChange={(v) => void savePreference('kill_switch_enabled', v)}
          unavailable
        />
      </Card>
      <Card title="DNS">
        <TextRow
          label="Custom DNS Servers"
          placeholder="e.g. 1.1.1.1, 8.8.8.8"
          value={prefs.custom_dns ?? ''}
          onInput={(text) => void savePreference('custom_dns', text === '' ? null : text)}
          unavailable
        />
      </Card>
    </>
  );
}

function updateStatusLine(check: UpdateCheckState, info: UpdateInfo | null): string {
  if (check === 'checking') return 'Checking for updates...';
  if (check === 'failed') return 'Could not check for updates';
  if (info?.update_available) return `v${info.latest_version} available`;
  return check === 'done' ? "You're up to date" : 'Not checked yet';
}

function AccountTab() {
  const email = useAppStore((s) => s.user?.email ?? '');
  const updateInfo = useAppStore((s) => s.updateInfo);
  const updateCheck = useAppStore((s) => s.updateCheck);
  const checking = updateCheck === 'checking';
  return (
    <>
      <Card title="Profile">
        <div className="profile-box">
          <span className="profile-avatar">{email ? email[0].toUpperCase() : 'U'}</span>
          <span className="profile-email">{email}</span>
        </div>
        <button type="button" className="settings-signout" onClick={() => void signOut()}>
          Sign Out
        </button>
      </Card>
      <Card title="Application">
        <div className="app-version">
          <span className="app-version-name">Pellora</span>
          <span className="app-version-number">Version {APP_VERSION}</span>
        </div>
      </Card>
      <Card title="Updates">
        <div className="settings-row">
          <div className="settings-row-text">
            <span className="settings-row-label">Software Updates</span>
            <span className="settings-status-line" role="status">
              {updateStatusLine(updateCheck, updateInfo)}
            </span>
          </div>
          <SettingsButton onClick={() => void runUpdateCheck()} disabled={checking}>
            {checking ? 'Checking...' : 'Check for Updates'}
          </SettingsButton>
        </div>
      </Card>
    </>
  );
}

export function SettingsScreen() {
  const [tab, setTab] = useState<TabKey>('connection');
  const connected = useAppStore((s) => s.connectionState === 'connected');
  const { local, live, poll } = useInterfacePoll();
  const adblockLabels = useAdblockLabels();

  useEffect(() => {
    const store = useAppStore.getState;
    ipc.loadPreferences().then((p) => store().setPreferences(p), () => undefined);
    ipc.getAdblockStatus().then((s) => store().setAdblockStatus(s), () => undefined);
    ipc.getAdblockStats().then((s) => store().setAdblockStats(s), () => undefined);
    ipc.getAdblockWhitelist().then((w) => store().setAdblockWhitelist(w), () => undefined);
  }, []);

  return (
    <div className="settings-screen">
      <div className="settings-tabs" role="tablist">
        {TABS.map(([key, label]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={tab === key}
            className={`settings-tab${tab === key ? ' active' : ''}`}
            onClick={() => setTab(key)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="settings-cards" role="tabpanel" data-tab={tab}>
        {tab === 'connection' && <ConnectionTab rows={interfaceRows(connected, live, local)} onTogglePoll={() => void poll()} />}
        {tab === 'system' && <SystemTab />}
        {tab === 'adblock' && <AdblockTab labels={adblockLabels} />}
        {tab === 'appearance' && <AppearanceTab />}
        {tab === 'security' && <SecurityTab />}
        {tab === 'account' && <AccountTab />}
      </div>
    </div>
  );
}
