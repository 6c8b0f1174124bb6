// Rendering the page against a fresh fake core, for the unit tests.
import { render, type RenderResult } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { vi } from 'vitest';
import { AuthGate } from '../../src/app/AuthGate';
import { useAppStore } from '../../src/store/appStore';
import { createFakeBridge, type FakeBridge } from '../fakeBridge.js';

export const USER = { id: '9a000000-0000-4000-8000-000000000001', email: 'user@example.com' };

export interface Rendered {
  fake: FakeBridge;
  unmount: RenderResult['unmount'];
}

function withFake(options: Record<string, unknown>): FakeBridge {
  const fake = createFakeBridge(options);
  window.__PELLORA_IPC__ = fake.bridge;
  return fake;
}

/** The whole page from its start-up on. */
export function renderApp(options: Record<string, unknown> = {}): Rendered {
  const fake = withFake(options);
  const { unmount } = render(
    <MemoryRouter>
      <AuthGate />
    </MemoryRouter>,
  );
  return { fake, unmount };
}

/** One screen, with USER signed in. */
export function renderScreen(element: React.ReactElement, options: Record<string, unknown> = {}): Rendered {
  const fake = withFake({ storedUser: USER, ...options });
  useAppStore.getState().setUser(USER);
  const { unmount } = render(<MemoryRouter>{element}</MemoryRouter>);
  return { fake, unmount };
}

/** The page's expected log lines stay out of the test output; tests still look at them. */
export function quietConsole(): void {
  for (const level of ['error', 'log', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => {});
}
