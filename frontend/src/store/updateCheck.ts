// The one way an update check runs, so that the start-up check and the Account tab's button both
// leave how it went in the store.
import * as ipc from '../ipc/commands';
import type { UpdateInfo } from '../ipc/types';
import { useAppStore } from './appStore';

/** Resolves with the site's answer, or null after a failure, which is logged. */
export async function runUpdateCheck(): Promise<UpdateInfo | null> {
  useAppStore.getState().setUpdateCheck('checking');
  try {
    const info = await ipc.checkForUpdates();
    useAppStore.getState().setUpdateInfo(info);
    useAppStore.getState().setUpdateCheck('done');
    return info;
  } catch (e) {
    useAppStore.getState().setUpdateCheck('failed');
    console.error('Update check failed:', e);
    return null;
  }
}
