// The one place that touches the native bridge; the contract is written down in ./README.md.

export type Unlisten = () => void;

export interface NativeWindow {
  minimize(): void;
  maximize(): void;
  unmaximize(): void;
  close(): void;
  isMaximized(): Promise<boolean>;
  startDragging(): void;
  /** Hides the window; the tray's "Show Window" brings it back. */
  hide(): void;
}

/** What the user's desktop offers the window process. */
export interface DesktopFeatures {
  notifications: boolean;
  launchOnStartup: boolean;
}

export interface NativeDesktop {
  features(): Promise<DesktopFeatures>;
  /** Writes or removes the desktop's autostart entry; rejects with the reason. */
  setLaunchOnStartup(enabled: boolean): Promise<void>;
  notify(summary: string, body: string): void;
}

export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Unlisten;
  window: NativeWindow;
  desktop?: NativeDesktop;
}

declare global {
  interface Window {
    __PELLORA_IPC__?: NativeBridge;
  }
}

const BRIDGE_MISSING = 'IPC bridge unavailable';

function bridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PELLORA_IPC__;
}

/** Runs a core command; rejects with the core's message string. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = bridge();
  if (!native) throw BRIDGE_MISSING;
  return (await native.invoke(cmd, args)) as T;
}

/** Registers an event listener; resolves with the function that removes it. */
export async function listen<T>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  const native = bridge();
  if (!native) throw BRIDGE_MISSING;
  return native.listen(event, (payload) => cb(payload as T));
}

// Window operations are not checked for failure: a missing bridge simply does nothing.
export const appWindow = {
  minimize: () => bridge()?.window.minimize(),
  maximize: () => bridge()?.window.maximize(),
  unmaximize: () => bridge()?.window.unmaximize(),
  close: () => bridge()?.window.close(),
  startDragging: () => bridge()?.window.startDragging(),
  isMaximized: async (): Promise<boolean> => (await bridge()?.window.isMaximized()) ?? false,
  hide: () => bridge()?.window.hide(),
};

const NO_DESKTOP: DesktopFeatures = { notifications: false, launchOnStartup: false };

// A shell without desktop services offers none of them.
export const desktop = {
  features: async (): Promise<DesktopFeatures> => (await bridge()?.desktop?.features()) ?? NO_DESKTOP,
  setLaunchOnStartup: async (enabled: boolean): Promise<void> => {
    const native = bridge()?.desktop;
    if (!native) throw 'Launch on startup is not available on this desktop';
    await native.setLaunchOnStartup(enabled);
  },
  notify: (summary: string, body: string) => bridge()?.desktop?.notify(summary, body),
};
