import { useLocation, useNavigate } from 'react-router';
import { isActivePath, NAV_ITEMS } from './navItems';

export function MobileNav() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  return (
    <nav className="mobile-nav" aria-label="Main">
      {NAV_ITEMS.map(({ path, mobileLabel, Icon }) => {
        const active = isActivePath(path, pathname);
        return (
          <button
            key={path}
            type="button"
            className={`mobile-nav-item${active ? ' active' : ''}`}
            aria-current={active ? 'page' : undefined}
            onClick={() => navigate(path)}
          >
            <Icon size={18} />
            <span>{mobileLabel}</span>
          </button>
        );
      })}
    </nav>
  );
}
