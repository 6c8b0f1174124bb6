import { useState } from 'react';
import { listen } from '../ipc/bridge';
import { downloadUpdate, installUpdate } from '../ipc/commands';
import type { DownloadProgress } from '../ipc/types';
import { errorText } from '../lib/deepLink';
import { useAppStore } from '../store/appStore';

export function UpdateBanner() {
  const info = useAppStore((s) => s.updateInfo);
  const dismissed = useAppStore((s) => s.updateDismissed);
  const downloading = useAppStore((s) => s.updateDownloading);
  const progress = useAppStore((s) => s.updateProgress);
  const downloadedPath = useAppStore((s) => s.updateDownloadedPath);
  const [error, setError] = useState('');

  if (!info?.update_available || dismissed) return null;

  const download = async () => {
    const store = useAppStore.getState();
    const current = store.updateInfo;
    if (!current) return;
    setError('');
    store.setUpdateDownloading(true);
    store.setUpdateProgress({ downloaded_bytes: 0, total_bytes: current.file_size, percent: 0 });
    let unlisten: (() => void) | undefined;
    try {
      unlisten = await listen<DownloadProgress>('update-download-progress', (p) =>
        useAppStore.getState().setUpdateProgress(p),
      );
      store.setUpdateDownloadedPath(await downloadUpdate(current.download_url, current.file_name));
    } catch (e) {
      setError('Download failed: ' + errorText(e));
    }
    useAppStore.getState().setUpdateDownloading(false);
    unlisten?.();
  };

  const install = async () => {
    if (!downloadedPath) return;
    setError('');
    try {
      await installUpdate(downloadedPath);
    } catch (e) {
      setError('Install failed: ' + errorText(e));
    }
  };

  const percent = progress?.percent ?? 0;
  return (
    <div className="update-banner" role="status">
      <span className="update-banner-title">Update Available</span>
      <span className="update-banner-version">v{info.latest_version}</span>
      {error && <span className="update-banner-error">{error}</span>}
      {downloading && (
        <span className="update-banner-progress">
          <span className="update-banner-track">
            <span className="update-banner-fill" style={{ width: `${percent}%` }} />
          </span>
          <span>{Math.round(percent)}%</span>
        </span>
      )}
      {downloadedPath ? (
        <button type="button" className="update-banner-action update-banner-install" onClick={() => void install()}>
          Install &amp; Restart
        </button>
      ) : (
        <button type="button" className="update-banner-action" disabled={downloading} onClick={() => void download()}>
          {downloading ? 'Downloading...' : 'Download'}
        </button>
      )}
      <button
        type="button"
        className="update-banner-dismiss"
        title="Dismiss"
        onClick={() => useAppStore.getState().setUpdateDismissed(true)}
      >
        ×
      </button>
    </div>
  );
}
