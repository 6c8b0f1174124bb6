import { useEffect, useRef, useState, type FormEvent } from 'react';
import * as ipc from '../../ipc/commands';
import { errorText } from '../../lib/deepLink';
import { blockRateText, dataSavedText, liveTime } from '../../lib/settingsFormat';
import { refreshAdblock, savePreference } from '../../store/actions';
import { useAppStore } from '../../store/appStore';
import { Card, SelectRow, SettingsButton, SwitchRow } from './controls';

/** Sets a text now and puts it back after a delay, even when the tab changes in between. */
function useTransientText(initial: string) {
  const [text, setText] = useState(initial);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const show = (value: string, resetAfterMs?: number) => {
    window.clearTimeout(timer.current);
    setText(value);
    if (resetAfterMs !== undefined) timer.current = window.setTimeout(() => setText(initial), resetAfterMs);
  };
  return [text, show] as const;
}

export function useAdblockLabels() {
  const ca = useTransientText('Install Root CA');
  const filters = useTransientText('');
  return { ca, filters };
}

export function AdblockTab({ labels }: { labels: ReturnType<typeof useAdblockLabels> }) {
  const prefs = useAppStore((s) => s.preferences);
  const status = useAppStore((s) => s.adblockStatus);
  const stats = useAppStore((s) => s.adblockStats);
  const whitelist = useAppStore((s) => s.adblockWhitelist);
  const [domain, setDomain] = useState('');
  const [startError, setStartError] = useState('');
  const [caText, showCa] = labels.ca;
  const [filterText, showFilters] = labels.filters;
  // The service's own state wins once it is known: the preference alone cannot say whether it runs.
  const enabled = status ? status.enabled : (prefs.adblock_enabled ?? false);
  const debug = stats?.debug_logging_enabled ?? false;

  const toggle = async (value: boolean) => {
    setStartError('');
    await savePreference('adblock_enabled', value);
    try {
      await (value ? ipc.enableAdblock() : ipc.disableAdblock());
    } catch (e) {
      console.error('Failed to toggle adblock:', e);
      if (value) setStartError(errorText(e));
    }
    await refreshAdblock();
  };

  const installCa = async () => {
    showCa('Installing...');
    try {
      await ipc.installAdblockCa();
      showCa('Installed!', 3000);
    } catch {
      showCa('Failed', 3000);
    }
  };

  const updateFilters = async () => {
    showFilters('Updating...');
    try {
      showFilters(`Loaded ${await ipc.updateAdblockFilters()} rules`, 4000);
    } catch {
      showFilters('Failed', 4000);
    }
  };

  const addDomain = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = domain.trim();
    if (!trimmed) return;
    try {
      await ipc.addAdblockWhitelist(trimmed);
    } catch {
      return;
    }
    setDomain('');
    await refreshAdblock();
  };

  const removeDomain = async (entry: string) => {
    try {
      await ipc.removeAdblockWhitelist(entry);
    } catch {
      return;
    }
    await refreshAdblock();
  };

  const setDebug = async (value: boolean) => {
    try {
      await ipc.setAdblockDebugLogging(value);
    } catch {
      return;
    }
    await refreshAdblock();
  };

  return (
    <>
      <Card title="Ad Blocker">
        <SwitchRow label="Enable Ad Blocker" description="Block ads and trackers system-wide" checked={enabled} onChange={(v) => void toggle(v)} />
        {startError && (
          <p className="settings-error" role="alert">
            {startError}
          </p>
        )}
        {enabled && (
          <SelectRow
            label="Filter Level"
            description="How aggressively to block traffic"
            value={prefs.adblock_filter_level ?? 'Standard'}
            options={[
              ['Basic', 'Basic (Fastest)'],
              ['Standard', 'Standard (Recommended)'],
              ['Strict', 'Strict (Max privacy)'],
            ]}
            onChange={async (v) => {
              await savePreference('adblock_filter_level', v);
              await ipc.setAdblockFilterLevel(v).catch(() => undefined);
            }}
          />
        )}
      </Card>
      {enabled && (
        <>
          <Card title="Statistics">
            <div className="stats-figures">
              <div className="stats-figure">
                <span className="stats-label">Blocked</span>
                <span className="stats-value">{stats?.requests_blocked ?? 0}</span>
              </div>
              <div className="stats-figure">
                <span className="stats-label">Block Rate</span>
                <span className="stats-value">{blockRateText(stats?.block_rate_percent)}</span>
              </div>
              <div className="stats-figure">
                <span className="stats-label">Data Saved</span>
                <span className="stats-value">{dataSavedText(stats?.bytes_saved)}</span>
              </div>
            </div>
          </Card>
          <Card title="Advanced">
            <div className="settings-row">
              <div className="settings-row-text">
                <span className="settings-row-label">Cosmetic Filtering</span>
                <span className="settings-row-desc">HTTPS content filtering via root CA</span>
              </div>
              <SettingsButton onClick={() => void installCa()}>{caText}</SettingsButton>
            </div>
            <div className="settings-row">
              <div className="settings-row-text">
                <span className="settings-row-label">Filter Lists</span>
                {filterText && <span className="settings-status-line">{filterText}</span>}
              </div>
              <SettingsButton onClick={() => void updateFilters()}>Update Now</SettingsButton>
            </div>
            <SwitchRow label="Debug Live Log" description="View blocked/allowed requests in real-time" checked={debug} onChange={(v) => void setDebug(v)} />
          </Card>
          <Card title="Whitelist Domains">
            <p className="settings-note">Domains that bypass all blocking.</p>
            <form className="whitelist-form" onSubmit={(e) => void addDomain(e)}>
              <input
                className="settings-input"
                type="text"
                aria-label="Domain"
                placeholder="example.com"
                value={domain}
                onChange={(e) => setDomain(e.target.value)}
              />
              <SettingsButton type="submit">Add</SettingsButton>
            </form>
            <div className="whitelist-chips">
              {whitelist.map((entry) => (
                <span key={entry} className="whitelist-chip">
                  {entry}
                  <button type="button" aria-label={`Remove ${entry}`} onClick={() => void removeDomain(entry)}>
                    ×
                  </button>
                </span>
              ))}
            </div>
          </Card>
          {debug && (
            <Card title="Live Traffic" wide>
              <div className="live-traffic-head">
                <button type="button" className="live-refresh" onClick={() => void refreshAdblock()}>
                  Refresh
                </button>
              </div>
              <div className="live-traffic">
                {(stats?.recent_blocked.length ?? 0) === 0 ? (
                  <p className="settings-empty">No recent activity</p>
                ) : (
                  [...stats!.recent_blocked].reverse().map((entry, i) => (
                    <div key={i} className="live-entry">
                      <span className="live-time">{liveTime(entry.timestamp)}</span>
                      {entry.filter_rule ? <span className="live-block">BLOCK</span> : <span className="live-allow">ALLOW</span>}
                      <span className="live-url">{entry.url}</span>
                      {entry.filter_rule && <span className="live-rule">{entry.filter_rule}</span>}
                    </div>
                  ))
                )}
              </div>
            </Card>
          )}
        </>
      )}
    </>
  );
}
