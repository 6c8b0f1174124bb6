import type { ReactNode } from 'react';
import { MobileNav } from './MobileNav';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';
import { UpdateBanner } from './UpdateBanner';

export function AppShell({ children }: { children: ReactNode }) {
  return (
    <div className="app-shell">
      <TitleBar />
      <UpdateBanner />
      <div className="app-body">
        <Sidebar />
        <main className="app-main">{children}</main>
      </div>
      <MobileNav />
    </div>
  );
}
