import { useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { signOut } from '../store/actions';
import { ChevronRightIcon, LogOutIcon } from '../lib/icons';
import { useAppStore } from '../store/appStore';
import { isActivePath, NAV_ITEMS } from './navItems';

function glowColor(state: unknown): string {
  if (state === 'connected') return 'var(--color-success)';
  if (state === 'connecting') return 'var(--color-warning)';
  return 'var(--color-accent)';
}

function StatusPanel() {
  const state = useAppStore((s) => s.connectionState);
  if (state === 'connecting') return null;
  if (state !== 'connected') {
    return (
      <div className="sidebar-status sidebar-status-idle">
        <span>Disconnected</span>
      </div>
    );
  }
  return (
    <div className="sidebar-status">
      <div className="sidebar-status-row">
        <span className="sidebar-status-label">Signal Strength</span>
        <span className="signal-bars" aria-hidden="true">
          {[6, 9, 12, 15].map((h) => (
            <span key={h} style={{ height: h }} />
          ))}
        </span>
      </div>
      <div className="sidebar-status-row">
        <span className="sidebar-status-label">Latency</span>
        <span className="sidebar-status-value">24ms</span>
        <span className="sidebar-status-verdict">Excellent</span>
      </div>
    </div>
  );
}

export function Sidebar() {
  const [collapsed, setCollapsed] = useState(true);
  const [hoverSidebar, setHoverSidebar] = useState(false);
  const [hoverToggle, setHoverToggle] = useState(false);
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const user = useAppStore((s) => s.user);
  const state = useAppStore((s) => s.connectionState);
  const email = user?.email ?? '';

  const toggleLabel = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
  return (
    <aside
      className={`sidebar${collapsed ? ' collapsed' : ''}`}
      onMouseEnter={() => setHoverSidebar(true)}
      onMouseLeave={() => setHoverSidebar(false)}
    >
      <div className="sidebar-glow" style={{ background: `radial-gradient(circle at 50% 0, ${glowColor(state)}, transparent 70%)` }} />
      <button
        type="button"
        className="sidebar-toggle"
        title={toggleLabel}
        aria-label={toggleLabel}
        style={{ opacity: hoverToggle ? 1 : hoverSidebar ? 0.4 : 0 }}
        onMouseEnter={() => setHoverToggle(true)}
        onMouseLeave={() => setHoverToggle(false)}
        onClick={() => setCollapsed((v) => !v)}
      >
        <ChevronRightIcon size={14} style={{ transform: collapsed ? 'none' : 'rotate(180deg)' }} />
      </button>
      <nav className="sidebar-nav" aria-label="Main">
        {NAV_ITEMS.map(({ path, label, Icon }) => {
          const active = isActivePath(path, pathname);
          return (
            <button
              key={path}
              type="button"
              className={`sidebar-nav-item${active ? ' active' : ''}`}
              aria-current={active ? 'page' : undefined}
              title={collapsed ? label : undefined}
              onClick={() => navigate(path)}
            >
              <Icon size={18} />
              {!collapsed && <span className="sidebar-nav-label">{label}</span>}
            </button>
          );
        })}
      </nav>
      <div className="sidebar-spacer" />
      {!collapsed && <StatusPanel />}
      <div className="sidebar-profile">
        <div className="sidebar-avatar">{email ? email[0].toUpperCase() : 'U'}</div>
        {!collapsed && (
          <>
            <span className="sidebar-email">{email || 'Guest User'}</span>
            <button type="button" className="sidebar-signout" title="Sign Out" aria-label="Sign Out" onClick={() => void signOut()}>
              <LogOutIcon size={15} />
            </button>
          </>
        )}
      </div>
    </aside>
  );
}
