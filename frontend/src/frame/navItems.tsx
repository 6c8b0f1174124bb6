import type { ComponentType } from 'react';
import { DashboardIcon, ServersIcon, SettingsIcon } from '../lib/icons';

export interface NavItem {
  path: string;
  label: string;
  mobileLabel: string;
  Icon: ComponentType<{ size?: number }>;
}

export const NAV_ITEMS: NavItem[] = [
  { path: '/', label: 'Dashboard', mobileLabel: 'Home', Icon: DashboardIcon },
  { path: '/servers', label: 'Global Servers', mobileLabel: 'Servers', Icon: ServersIcon },
  { path: '/settings', label: 'Preferences', mobileLabel: 'Settings', Icon: SettingsIcon },
];

export function isActivePath(itemPath: string, currentPath: string): boolean {
  return itemPath === '/' ? currentPath === '/' : currentPath.startsWith(itemPath);
}
