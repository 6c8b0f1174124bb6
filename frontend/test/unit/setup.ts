import { afterEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';

// The page probes outside services; tests never reach them.
vi.stubGlobal('fetch', () => Promise.reject(new TypeError('network disabled in tests')));

if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener: () => {},
      removeEventListener: () => {},
      addListener: () => {},
      removeListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

afterEach(() => {
  cleanup();
  delete window.__PELLORA_IPC__;
});
